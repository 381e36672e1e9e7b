// HTTP routes of subcontract tendering under "/api/v1/sub/subcontracts".
// Path ids are UUIDs (else 400 "INVALID_REQUEST"); bodies are JSON objects
// with exactly the route's members (else 400, 415 for another media type),
// missing members taking their zero values for the store to refuse. Errors
// answer through the subcontract table, then the RFQ table.
#pragma once

#include <span>

#include "internal/platform/httpjson/httpjson.h"
#include "internal/platform/httpserver/router.h"
#include "internal/subcontract/store.h"

namespace subcontract {

// Registers the routes; the store must outlive the router.
void Register(httpserver::Router& router, Store& store);

// The subcontract kinds' rows followed by the RFQ area's table.
std::span<const httpjson::ErrorCode> ErrorTable();

}  // namespace subcontract
