// Issued RFQ documents: the issue of a package as one numbered, hashed
// exchange document per chosen supplier, the listing, JSON and CSV exports,
// issued attachments, and the supplier contact log with due follow-ups.
//
// Lock order of an issue: the package row (FOR UPDATE), then the day's
// numbering lock; the hook runs after both and may take the subcontract row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/context.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/database/database.h"
#include "internal/platform/json/writer.h"
#include "internal/rfq/store.h"

namespace rfq {

// Summary of one issued document.
struct IssuedDocument {
  core::Uuid document_id;
  std::string document_no;
  std::string supplier_name;
  std::string supplier_tax_id;
  std::string sha256;
  std::string issued_by;
  core::Time issued_at;
  std::optional<core::Time> exported_at;
  std::optional<core::Time> gateway_sent_at;
  int64_t reply_count = 0;
  std::optional<std::string> next_follow_up_on;  // YYYY-MM-DD
  std::optional<std::string> last_contact_kind;
};

// Runs inside the issue's transaction once every document is stored; a throw
// rolls the whole issue back and reaches the caller unchanged.
using IssueHook = std::function<void(const core::Context& ctx, database::Tx& tx,
                                     const std::vector<IssuedDocument>& issued)>;

struct DocumentFile {
  std::string document_no;
  std::string content;
};

struct IssuedAttachmentFile {
  std::string name;
  std::string media_type;
  std::string content;
};

struct ContactEventInput {
  std::string kind;
  std::string channel;
  std::string contact_name;
  std::string note;
  std::optional<core::ZonedTime> occurred_at;
  std::optional<std::string> next_follow_up_on;  // YYYY-MM-DD
  bool update_follow_up = false;
};

struct ContactEvent {
  core::Uuid id;
  core::Uuid document_id;
  std::string kind;
  std::string channel;
  std::string contact_name;
  std::string note;
  core::ZonedTime occurred_at;
  std::optional<std::string> next_follow_up_on;
  bool update_follow_up = false;
  core::Time recorded_at;
  std::string recorded_by;
};

struct DueFollowUp {
  core::Uuid document_id;
  core::Uuid package_id;
  std::string package_title;
  std::string supplier_name;
  std::string document_no;
  std::string next_follow_up_on;
  bool subcontract = false;
};

// The issued-document half of the RFQ store. Reads packages and the buyer
// through the package store.
class IssuedStore {
 public:
  IssuedStore(database::Pool& pool, const core::Clock& clock, Store& packages)
      : pool_(pool), clock_(clock), packages_(packages) {}

  // The plain issue; ErrSubcontractPackage for a subcontract package.
  std::vector<IssuedDocument> Issue(const core::Context& ctx, const core::Uuid& package_id,
                                    int64_t expected_revision,
                                    const std::vector<int64_t>& supplier_indexes,
                                    const std::string& actor);
  std::vector<IssuedDocument> IssueWith(const core::Context& ctx, const core::Uuid& package_id,
                                        int64_t expected_revision,
                                        const std::vector<int64_t>& supplier_indexes,
                                        const std::string& actor, const IssueHook& hook);

  // By issue time, then number; empty for an unknown package.
  std::vector<IssuedDocument> IssuedDocuments(const core::Context& ctx,
                                              const core::Uuid& package_id);
  // The stored bytes; records the first export.
  DocumentFile ExportDocument(const core::Context& ctx, const core::Uuid& document_id);
  // The stored document with members in name order and attachment contents
  // left out.
  std::string IssuedContent(const core::Context& ctx, const core::Uuid& document_id);
  IssuedAttachmentFile IssuedAttachment(const core::Context& ctx, const core::Uuid& document_id,
                                        int64_t index);
  // The supplier-fillable CSV; not an export.
  DocumentFile IssuedCSV(const core::Context& ctx, const core::Uuid& document_id);

  ContactEvent AddContactEvent(const core::Context& ctx, const std::string& actor,
                               const core::Uuid& document_id, const ContactEventInput& in);
  std::vector<ContactEvent> ContactEvents(const core::Context& ctx,
                                          const core::Uuid& document_id);
  std::vector<DueFollowUp> DueFollowUps(const core::Context& ctx);

 private:
  database::Pool& pool_;
  const core::Clock& clock_;
  Store& packages_;
};

// A calendar date written YYYY-MM-DD with month and day in range.
bool ValidDate(std::string_view s);

void Write(json::Writer& w, const IssuedDocument& d);
void Write(json::Writer& w, const ContactEvent& e);
void Write(json::Writer& w, const DueFollowUp& d);

}  // namespace rfq
