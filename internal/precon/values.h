// Fixed preconstruction value sets: units, the quantity pattern, dispositions,
// document kinds, level labels and the AI task contracts. Built once, read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace precon {

// A unit's dimension and the exact factor to the dimension's base unit
// (metre, square metre, cubic metre, kilogram): coefficient × 10^-scale.
struct UnitFactor {
  std::string_view dimension;  // "LENGTH", "AREA", "VOLUME", "WEIGHT"
  int64_t coefficient;
  int32_t scale;
  std::string_view text;  // the factor as plain decimal text
};

// The unit's record; keys compare exactly (case and superscripts matter).
const UnitFactor* LookupUnit(std::string_view unit);

// Full match of the typed-quantity pattern ^(0|[1-9][0-9]*)(\.[0-9]+)?$.
bool QuantityMatches(std::string_view text);

// "SELF_PERFORMED" or "NOT_SUBCONTRACTED", compared exactly.
bool IsDisposition(std::string_view value);

// Accepted file extensions of a document kind ("LIST", "DOCX", "SPEC");
// empty for an unknown kind.
const std::vector<std::string_view>& DocumentExtensions(std::string_view kind);
// Reader command word of a document kind; empty for an unknown kind.
std::string_view ReaderCommand(std::string_view kind);

// Traditional Chinese label of a line level; empty for any other value.
std::string_view LevelLabel(std::string_view level);

// Contract versions of this component's AI tasks (schema → version).
const std::map<std::string, std::string, std::less<>>& TaskContracts();

}  // namespace precon
