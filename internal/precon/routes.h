// HTTP routes of preconstruction demand under "/api/v1/precon/".
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/httpserver/router.h"
#include "internal/precon/store.h"

namespace precon {

// Registers the routes of projects, sheets, lines, sheet revisions, transfers,
// coverage and dispositions. The receiver and the plan reader must outlive
// the router.
void Register(httpserver::Router& router, Store& store,
              transfer::Receiver& receiver, transfer::PlanReader& plans);

// Status and code of a preconstruction error; nullopt for an unexpected one.
using ErrorAnswer = httpjson::ErrorCode;
std::optional<ErrorAnswer> MapError(const core::Error& err);
// The preconstruction error table, for route areas under "/api/v1/precon/".
std::span<const httpjson::ErrorCode> ErrorTable();

// Answers an error through the table; anything unexpected is logged as
// "precon: <text>" and answered 500 "INTERNAL_ERROR".
void WriteError(httpserver::Response& w, const std::exception& err);

}  // namespace precon
