// Demand sheet revision as a spreadsheet-friendly CSV file.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/uuid.h"
#include "internal/precon/model.h"

namespace precon {

// Writes the byte order mark, the header row and one row per line. Throws
// core::Error when the stream fails; output may then be cut short.
void WriteCSV(std::ostream& out, int32_t revision,
              const std::vector<SnapshotLine>& lines, const core::Uuid& sheet_id);

// Whether a CSV field must be enclosed in double quotes.
bool CSVFieldNeedsQuotes(std::string_view field);

}  // namespace precon
