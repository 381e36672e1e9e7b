// JSON forms of the preconstruction records, members in their fixed order.
#pragma once

#include <vector>

#include "internal/platform/json/writer.h"
#include "internal/precon/model.h"

namespace precon {

void Write(json::Writer& w, const Project& v);
void Write(json::Writer& w, const SheetSummary& v);
void Write(json::Writer& w, const Line& v);
void Write(json::Writer& w, const SheetRevision& v);
void Write(json::Writer& w, const Sheet& v);
void Write(json::Writer& w, const SnapshotLine& v);
void Write(json::Writer& w, const TransferResult& v);
void Write(json::Writer& w, const CoverageLine& v);
void Write(json::Writer& w, const Coverage& v);

// A list, written as an empty array when empty.
template <class T>
void Write(json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) Write(w, item);
  w.EndArray();
}

}  // namespace precon
