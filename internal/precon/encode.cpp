/*
 * Turns the preconstruction records into JSON objects by issuing key and value calls on a writer
 * passed by reference, so the output gathers in the caller's writer. Each Write overload opens and
 * closes its own object, while the helpers in the unnamed namespace add a bare value or a run of
 * members to an object already open. Sheet and Coverage nest their lists through the vector
 * template of the header, which calls back into the overload for the item type. Members come out
 * in call order, so moving a statement changes the output.
 */
#include "internal/precon/encode.h"

#include "internal/platform/core/rfc3339.h"

namespace precon {
namespace {

// Converts to the local zone before formatting, which changes the offset shown but not the
// instant. The key must have been written already.
void Time(json::Writer& w, core::Time t) {
  w.String(core::FormatRFC3339Nano(core::InLocalZone(t)));
}

void OptUuid(json::Writer& w, const std::optional<core::Uuid>& u) {
  w.Opt(u, [](json::Writer& out, const core::Uuid& id) { out.String(id.String()); });
}

// Shared by Line and SnapshotLine, so both carry these members in the same order. It opens no
// object: call it between BeginObject and EndObject.
void Input(json::Writer& w, const LineInput& in) {
  w.Key("level").String(in.level);
  w.Key("name").String(in.name);
  w.Key("specification").String(in.specification);
  w.Key("unit").String(in.unit);
  w.Key("quantity");
  w.OptString(in.quantity);
  w.Key("scope").String(in.scope);
}

// Adds members to the open object, as Input does. Each key is written whether or not its optional
// holds a value.
void Source(json::Writer& w, const LineSource& s) {
  w.Key("sourceWorkItemId");
  OptUuid(w, s.source_work_item_id);
  w.Key("sourceDecisionVersion");
  w.OptInt(s.source_decision_version);
  w.Key("sourceResourceId");
  OptUuid(w, s.source_resource_id);
  w.Key("sourceResourceRevision");
  w.OptInt(s.source_resource_revision);
  w.Key("sourceDocumentId");
  OptUuid(w, s.source_document_id);
  w.Key("sourceLocation");
  w.OptString(s.source_location);
}

}  // namespace

void Write(json::Writer& w, const Project& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("name").String(v.name);
  w.Key("createdAt");
  Time(w, v.created_at);
  w.EndObject();
}

void Write(json::Writer& w, const SheetSummary& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("title").String(v.title);
  w.Key("createdAt");
  Time(w, v.created_at);
  w.EndObject();
}

void Write(json::Writer& w, const Line& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("position").Int(v.position);
  w.Key("revision").Int(v.revision);
  Input(w, v.input);
  w.Key("status").String(v.status);
  w.Key("confirmedBy");
  w.OptString(v.confirmed_by);
  w.Key("confirmedAt");
  // An unconfirmed line still gets the member, as null; without this branch the key just written
  // would have no value.
  if (v.confirmed_at) Time(w, *v.confirmed_at); else w.Null();
  w.Key("lastConfirmedRevision");
  w.OptInt(v.last_confirmed_revision);
  Source(w, v.source);
  w.EndObject();
}

void Write(json::Writer& w, const SheetRevision& v) {
  w.BeginObject();
  w.Key("revision").Int(v.revision);
  w.Key("createdBy").String(v.created_by);
  w.Key("createdAt");
  Time(w, v.created_at);
  w.Key("lineCount").Int(v.line_count);
  w.EndObject();
}

void Write(json::Writer& w, const Sheet& v) {
  w.BeginObject();
  w.Key("id").String(v.id.String());
  w.Key("projectId").String(v.project_id.String());
  w.Key("title").String(v.title);
  w.Key("createdAt");
  Time(w, v.created_at);
  w.Key("lines");
  // Resolves to the vector template, so a sheet without lines gives [] here.
  Write(w, v.lines);
  w.Key("revisions");
  Write(w, v.revisions);
  w.EndObject();
}

// Unlike Line, a snapshot line has no null case for its confirmation: both members are plain
// values.
void Write(json::Writer& w, const SnapshotLine& v) {
  w.BeginObject();
  w.Key("lineId").String(v.line_id.String());
  w.Key("lineRevision").Int(v.line_revision);
  Input(w, v.input);
  w.Key("confirmedBy").String(v.confirmed_by);
  w.Key("confirmedAt");
  Time(w, v.confirmed_at);
  Source(w, v.source);
  w.EndObject();
}

void Write(json::Writer& w, const TransferResult& v) {
  w.BeginObject();
  w.Key("transferId").String(v.transfer_id.String());
  w.Key("sheetRevision").Int(v.sheet_revision);
  w.Key("lineCount").Int(v.line_count);
  w.Key("initiatedBy").String(v.initiated_by);
  w.Key("initiatedAt");
  Time(w, v.initiated_at);
  w.Key("draftPackageId");
  OptUuid(w, v.draft_package_id);
  w.Key("lastError");
  w.OptString(v.last_error);
  w.EndObject();
}

void Write(json::Writer& w, const CoverageLine& v) {
  w.BeginObject();
  w.Key("lineId").String(v.line_id.String());
  w.Key("level").String(v.level);
  w.Key("name").String(v.name);
  w.Key("specification").String(v.specification);
  w.Key("unit").String(v.unit);
  // The quantities are decimal text and stay JSON strings, so no reader has to pass them through
  // binary floating point.
  w.Key("confirmed").String(v.confirmed);
  w.Key("planned").String(v.planned);
  w.Key("awarded").String(v.awarded);
  w.Key("remaining").String(v.remaining);
  w.Key("status").String(v.status);
  w.Key("disposition");
  w.OptString(v.disposition);
  w.Key("dispositionReason");
  w.OptString(v.disposition_reason);
  w.EndObject();
}

void Write(json::Writer& w, const Coverage& v) {
  w.BeginObject();
  w.Key("revision").Int(v.revision);
  w.Key("lines");
  Write(w, v.lines);
  w.EndObject();
}

}  // namespace precon
