// A JSON Schema 2020-12 validator for the keywords our own schemas use.
// Compiling refuses any other keyword, so a schema never silently means less
// than it says. Evaluation depth is bounded.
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
