/*
 * Holds the fixed tables and word lists that the rest of the component looks values up in. Lookups
 * compare text exactly and answer an unknown key with null or an empty result instead of throwing.
 * Returned pointers and references lead to static storage, so callers may keep them.
 */
#include "internal/precon/values.h"

#include <re2/re2.h>

#include <array>
#include <utility>

namespace precon {
namespace {

// Each row states its factor twice, as coefficient × 10^-scale and as text, and the two must
// agree: mm³ is 1 × 10^-9 and 0.000000001. Factor in units.cpp reads only the text.
constexpr std::array<std::pair<std::string_view, UnitFactor>, 16> kUnits{{
    {"m", {"LENGTH", 1, 0, "1"}},
    {"cm", {"LENGTH", 1, 2, "0.01"}},
    {"mm", {"LENGTH", 1, 3, "0.001"}},
    {"km", {"LENGTH", 1000, 0, "1000"}},
    {"M", {"LENGTH", 1, 0, "1"}},
    {"m\u00b2", {"AREA", 1, 0, "1"}},
    {"cm\u00b2", {"AREA", 1, 4, "0.0001"}},
    {"mm\u00b2", {"AREA", 1, 6, "0.000001"}},
    {"M\u00b2", {"AREA", 1, 0, "1"}},
    {"m\u00b3", {"VOLUME", 1, 0, "1"}},
    {"cm\u00b3", {"VOLUME", 1, 6, "0.000001"}},
    {"mm\u00b3", {"VOLUME", 1, 9, "0.000000001"}},
    {"M\u00b3", {"VOLUME", 1, 0, "1"}},
    {"kg", {"WEIGHT", 1, 0, "1"}},
    {"g", {"WEIGHT", 1, 3, "0.001"}},
    {"t", {"WEIGHT", 1000, 0, "1000"}},
}};

const RE2& QuantityPattern() {
  // Anchored by FullMatch; RE2 runs in linear time on any input length.
  static const RE2 re("(0|[1-9][0-9]*)(\\.[0-9]+)?");
  return re;
}

}  // namespace

const UnitFactor* LookupUnit(std::string_view unit) {
  // The binding refers to the array element itself, so the address returned points into kUnits and
  // not at a copy.
  for (const auto& [key, factor] : kUnits) {
    if (key == unit) return &factor;
  }
  return nullptr;
}

bool QuantityMatches(std::string_view text) {
  // Passing the length keeps an embedded NUL in the text to be matched, so "1" followed by NUL is
  // refused.
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()),
                        QuantityPattern());
}

bool IsDisposition(std::string_view value) {
  return value == "SELF_PERFORMED" || value == "NOT_SUBCONTRACTED";
}

const std::vector<std::string_view>& DocumentExtensions(std::string_view kind) {
  // Static because the function returns a reference; the unknown kind likewise needs a lasting
  // empty list.
  static const std::vector<std::string_view> list{".csv", ".xlsx"};
  static const std::vector<std::string_view> docx{".docx"};
  static const std::vector<std::string_view> none;
  if (kind == "LIST") return list;
  if (kind == "DOCX" || kind == "SPEC") return docx;
  return none;
}

std::string_view ReaderCommand(std::string_view kind) {
  if (kind == "LIST") return "list";
  if (kind == "DOCX") return "docx";
  if (kind == "SPEC") return "spec";
  return {};
}

std::string_view LevelLabel(std::string_view level) {
  if (level == "WORK_ITEM") return "\u5de5\u9805";  // 工項
  if (level == "RESOURCE") return "\u8cc7\u6e90";   // 資源
  return {};
}

const std::map<std::string, std::string, std::less<>>& TaskContracts() {
  static const std::map<std::string, std::string, std::less<>> contracts{
      {"document_suggestions", "document-suggestions-v1"}};
  return contracts;
}

}  // namespace precon
