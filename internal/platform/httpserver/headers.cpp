/*
 * Keeps header fields in a vector in the order added, repeats included, and finds them by a linear
 * scan that ignores ASCII letter case. Lookups hand out copies.
 */
#include "internal/platform/httpserver/headers.h"

#include <algorithm>

#include "internal/platform/core/text.h"

namespace httpserver {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  // A field with an empty value gives the same result; Has tells the two apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (core::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Removing first means a replaced field moves to the end of the list.
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

}  // namespace httpserver
