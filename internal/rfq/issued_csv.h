// An issued RFQ document as a CSV file a supplier fills in with a
// spreadsheet: labelled header values, empty reply fields, one row per node
// with three empty reply columns, then the attachment names.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/json/value.h"

namespace rfq {

// The file's bytes from the parsed document (attachment contents are not
// read). Throws core::Error when the document does not have the RFQ form.
std::string WriteIssuedCSV(const json::Value& document);

// Text a spreadsheet would take for a formula gets an apostrophe in front.
std::string CSVText(std::string_view s);
// Eight digits become ="digits" so leading zeros survive; anything else is
// guarded text.
std::string CSVTaxID(std::string_view s);

}  // namespace rfq
