// The three built-in exchange-document schemas, compiled once and shared.
#pragma once

#include <string_view>

#include "internal/platform/json/schema.h"

namespace exchange {

inline constexpr std::string_view kRFQSchemaID =
    "https://schemas.orvaling.example/rfq/1.0/rfq.schema.json";
inline constexpr std::string_view kQuotationSchemaID =
    "https://schemas.orvaling.example/rfq/1.0/quotation.schema.json";
inline constexpr std::string_view kManualQuotationSchemaID =
    "https://schemas.orvaling.example/rfq/1.0/manual-quotation.schema.json";

extern const std::string_view rfqSchemaSource;
extern const std::string_view quotationSchemaSource;

struct Schemas {
  json::Schema rfq;
  json::Schema quotation;
  json::Schema manual_quotation;
};

// Compiles the three schemas on first use and hands out the shared, immutable
// result. Start-up calls it before serving so that a broken built-in text
// ends the program there ("compile embedded schema %s: ..." and the like).
const Schemas& MustCompileSchemas();

// The manual variant's text: the quotation schema without "validUntil" in its
// top-level required list and with its own identifier.
std::string ManualQuotationSchemaSource();

}  // namespace exchange
