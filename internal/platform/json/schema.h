// A JSON Schema 2020-12 validator for the keywords our own schemas use.
// Compiling refuses any other keyword, so a schema never silently means less
// than it says. Evaluation depth is bounded.
//
// `pattern` is RE2 syntax over UTF-8, not ECMA-262, and is searched for
// anywhere in the string (unanchored), in linear time. Where they differ:
// `\s` is only tab, line feed, form feed, carriage return and space (not
// U+000B, U+00A0, U+FEFF nor the other Unicode blanks); `.` matches a
// carriage return, U+2028 and U+2029; there are no lookarounds and no
// backreferences (a pattern with them does not compile).
//
// `$ref` is a local reference: "#" and a JSON Pointer, percent-decoded
// first as a URI fragment ("#/$defs/a%25b" names the definition "a%b"); a
// bad "%" or "~" escape leaves the reference unresolved.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/json/value.h"

namespace json {

// A schema text that cannot be compiled (unknown keyword, bad value, bad
// reference, bad pattern).
inline const core::ErrorKind ErrSchema{"invalid JSON schema"};
// Evaluation went deeper than the bound (deep instance or a reference loop).
inline const core::ErrorKind ErrSchemaTooDeep{
    "JSON schema evaluation nested too deeply"};

inline constexpr std::string_view kDraft202012 =
    "https://json-schema.org/draft/2020-12/schema";

struct SchemaOptions {
  // Assert format uuid, date and date-time (other formats are annotations).
  bool assert_formats = true;
  // Deepest nesting of schema evaluations (references and applicators).
  size_t max_depth = 2000;
};

// One failing leaf of the evaluation.
struct SchemaError {
  std::string instance_location;  // JSON Pointer; the whole document is "/"
  std::string keyword_location;   // JSON Pointer into the schema
  std::string message;
};

class Schema {
 public:
  // Throws core::Error with ErrSchema.
  static Schema Compile(const Value& document,
                        const SchemaOptions& options = {});
  static Schema Compile(std::string_view text,
                        const SchemaOptions& options = {});

  // Every failing leaf in evaluation order; empty when the instance is valid.
  // Throws core::Error with ErrSchemaTooDeep past the depth bound.
  std::vector<SchemaError> Validate(const Value& instance) const;
  bool IsValid(const Value& instance) const;

  // The root `$id`, empty when none.
  const std::string& id() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// A JSON Pointer of the segments: "/" when there are none, else each segment
// after "/" with "~" written "~0" and "/" written "~1".
std::string JsonPointer(const std::vector<std::string>& segments);

}  // namespace json
