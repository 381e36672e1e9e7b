// JSON forms of the RFQ records: writers with members in the order clients
// see them, and readers of request bodies (member names match without regard
// to case, unknown members are refused, null leaves the zero value).
#pragma once

#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/model.h"

namespace rfq {

// Times as RFC 3339 in the server's local zone, fraction when present.
void WriteTime(json::Writer& w, core::Time t);

void Write(json::Writer& w, const Party& p);
void Write(json::Writer& w, const Node& n);
void Write(json::Writer& w, const Attachment& a);
void Write(json::Writer& w, const Package& p);
void Write(json::Writer& w, const PackageSummary& s);
void Write(json::Writer& w, const SourcePlan& s);
void Write(json::Writer& w, const BuyerProfileView& b);

template <class T>
void Write(json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) Write(w, item);
  w.EndArray();
}

// The value with object members in ascending byte order of their names at
// every level; a repeated name keeps its last value.
void WriteSorted(json::Writer& w, const json::Value& v);

// Throw core::Error (json::ErrDecode) for a wrong type or unknown member.
Party ReadParty(const json::Value& v);
PackageInput ReadPackageInput(const json::Value& v);

}  // namespace rfq
