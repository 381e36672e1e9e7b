// HTTP header fields: an ordered list whose names compare without regard to
// letter case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under the name, or the empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value under the name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace httpserver
