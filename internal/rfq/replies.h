// Reply records: quotations taken in from a file, from the B2B gateway or
// typed in by hand, the evidence files a manual reply may cite, and their
// JSON forms. The store operations live in the reply block of rfq::Store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/clock.h"
#include "internal/platform/core/rfc3339.h"
#include "internal/platform/core/uuid.h"
#include "internal/platform/json/value.h"
#include "internal/platform/json/writer.h"

namespace rfq {

// Largest stored evidence file (25 MiB); exactly this size is accepted.
inline constexpr size_t kMaxEvidenceBytes = 26'214'400;

inline constexpr std::string_view kChannelFile = "FILE";
inline constexpr std::string_view kChannelGateway = "GATEWAY";
inline constexpr std::string_view kChannelManual = "MANUAL";

// Who takes in gateway replies.
inline constexpr std::string_view kGatewayReceiver = "B2B Gateway";

// One stored reply as clients see it. `duplicate` tells that the import found
// these bytes already stored; the manual members are set for manual replies.
struct ReplySummary {
  core::Uuid document_id;
  core::Uuid rfq_document_id;
  std::string channel;
  std::optional<std::string> sender_confirmed_by;
  std::string received_by;
  core::Time received_at;
  bool duplicate = false;
  std::string content;  // the stored quotation document, as received
  std::optional<std::string> manual_channel;
  std::optional<std::string> source_note;
  std::optional<core::Uuid> evidence_id;
};

// A quotation document the gateway client opened: the envelope header's
// document type, document id and sender, and the decrypted bytes.
struct GatewayQuotation {
  std::string document_type;
  std::string document_id;
  std::string sender_organization_id;
  std::string sender_installation_id;
  std::string document;
};

struct ManualLineInput {
  std::string rfq_line_id;
  std::string status;      // "QUOTED" or "DECLINED"
  std::string unit_price;  // decimal text, as typed
  std::string lead_time;
  std::string note;
};

// A reply typed in by hand against one issued document.
struct ManualReplyInput {
  std::string channel;  // a contact channel
  std::string contact_name;
  std::string source_note;
  std::optional<core::ZonedTime> received_at;
  std::optional<core::Uuid> evidence_id;
  std::string price_basis;  // "TAX_EXCLUSIVE" or "TAX_INCLUSIVE"
  std::string valid_until;  // empty or YYYY-MM-DD
  std::string payment_terms;
  std::string delivery_terms;
  std::string note;
  std::vector<ManualLineInput> lines;
};

// A stored evidence file, without its content.
struct Evidence {
  core::Uuid id;
  core::Uuid document_id;
  std::string name;
  std::string media_type;
  int64_t size = 0;
  std::string sha256;
  core::Time uploaded_at;
  std::string uploaded_by;
};

struct EvidenceFile {
  Evidence evidence;
  std::string content;
};

// The quotation document a manual entry stands for, written with members in
// name order at every level. `rfq_content` is the issued document's stored
// bytes; the entry's texts are taken as checked by the caller except the line
// rules, which throw ErrInvalidInput.
std::string BuildManualQuotation(const ManualReplyInput& in, std::string_view rfq_content,
                                 const core::Uuid& reply_id);

// The same calendar day one month later, moved back to that month's last day
// when it has fewer days (31 January gives 28 or 29 February).
std::chrono::year_month_day OneCalendarMonthAfter(std::chrono::year_month_day day);

void Write(json::Writer& w, const ReplySummary& s);
void Write(json::Writer& w, const Evidence& e);

// Reads a manual reply body (member names in any letter case, unknown members
// refused); throws core::Error (json::ErrDecode) for a wrong type. The zero
// time reads as no time.
ManualReplyInput ReadManualReplyInput(const json::Value& v);

}  // namespace rfq
