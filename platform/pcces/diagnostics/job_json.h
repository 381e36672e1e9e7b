// The JSON form of the diagnostics report, the form it is stored and served
// in: members in field order, lists always arrays.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "platform/pcces/diagnostics/analysis.h"

namespace pcces::diagnostics {

void WriteJob(json::Writer& w, const Job& job);
std::string JobJSON(const Job& job);

// Empty candidate id and note and false flags are left out.
void WriteDecision(json::Writer& w, const Decision& decision);

// Reads a stored report back; unknown members are refused. Throws
// core::Error (json::ErrDecode, json::ErrInvalidJson, core::ErrInvalidUuid,
// core::ErrInvalidTime).
Job ReadJob(const json::Value& v);
Job ParseJob(std::string_view text);

// Reads one decision with only the members of its JSON form, their names
// matched as `match` says.
Decision ReadDecision(const json::Value& v,
                      json::ObjectReader::Match match = json::ObjectReader::Match::kExact);

}  // namespace pcces::diagnostics
