/*
 * Records contact events against issued documents and lists the documents whose follow-up date has
 * come. An event is trimmed and checked in memory first, then stored in one transaction that may
 * also move the follow-up date kept on the document row. The due list reads that date from the
 * document, not from the events, which keep their own copy as history. The two JSON writers at the
 * end render what the reads and the insert return.
 */
#include <chrono>

#include <fmt/format.h>

#include "internal/platform/core/text.h"
#include "internal/rfq/encode.h"
#include "internal/rfq/issued.h"
#include "internal/rfq/values.h"

namespace rfq {
namespace {

// Due dates are taken in UTC+8 (Asia/Taipei, no daylight saving).
constexpr std::chrono::hours kFollowUpZone{8};

std::string Trim(std::string_view s) { return std::string(core::TrimSpace(s)); }

// Zero-padded so the text casts cleanly to a date in SQL: 5 March 2024 gives "2024-03-05".
std::string DateText(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// Columns are read by position, so these indexes must follow the SELECT list in ContactEvents. A
// column added in the middle there shifts the numbers after it here.
ContactEvent ReadEvent(const database::Row& row) {
  ContactEvent e;
  e.id = row.Uuid(0);
  e.document_id = row.Uuid(1);
  e.kind = row.Text(2);
  e.channel = row.Text(3);
  e.contact_name = row.Text(4);
  e.note = row.Text(5);
  e.occurred_at = core::InLocalZone(row.Time(6));
  e.recorded_at = row.Time(7);
  e.recorded_by = row.Text(8);
  e.update_follow_up = row.Bool(9);
  e.next_follow_up_on = row.OptText(10);
  return e;
}

}  // namespace

// Accepts exactly the form YYYY-MM-DD and a day that exists. "2023-02-29" has the right shape but
// fails the calendar test, and "2023-2-9" fails on length.
bool ValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // Relies on the digit check above; at most four digits are read, so the int cannot overflow. For
  // "2024-03-09", num(5, 2) gives 3.
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // Year 0 has no date in the database's calendar.
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                  std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                  std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  return num(0, 4) >= 1 && ymd.ok();
}

// Bad input throws ErrInvalidInput before the database is touched; an unknown document throws
// ErrNotFound inside the transaction. The returned event is the one built here, not a row read
// back.
ContactEvent IssuedStore::AddContactEvent(const core::Context& ctx, const std::string& actor,
                                          const core::Uuid& document_id,
                                          const ContactEventInput& in) {
  ContactEvent e;
  e.document_id = document_id;
  // Trimming comes before the checks, so a name or note of blanks counts as empty and is refused.
  e.kind = Trim(in.kind);
  e.channel = Trim(in.channel);
  e.contact_name = Trim(in.contact_name);
  e.note = Trim(in.note);
  e.recorded_by = Trim(actor);
  e.update_follow_up = in.update_follow_up;
  e.next_follow_up_on = in.next_follow_up_on;
  // The order matters: has_value() is tested before occurred_at is dereferenced.
  bool ok = IsContactKind(e.kind) && IsContactChannel(e.channel) && !e.contact_name.empty() &&
            !e.note.empty() && !e.recorded_by.empty() && in.occurred_at.has_value() &&
            in.occurred_at->instant != core::kZeroTime;  // the zero time is no time
  // NUL never reaches a text column.
  for (const std::string* s : {&e.contact_name, &e.note, &e.recorded_by}) {
    ok = ok && s->find('\0') == std::string::npos && core::ValidUTF8(*s);
  }
  // A date without the update flag is refused. The flag without a date is allowed and clears the
  // document's follow-up.
  if (e.next_follow_up_on) {
    ok = ok && e.update_follow_up && ValidDate(*e.next_follow_up_on);
  }
  if (!ok) throw core::Error(ErrInvalidInput);
  // The columns keep microseconds; answer the times as later reads give them.
  e.occurred_at = *in.occurred_at;
  // Floor drops the finer digits: a time ending in .1234567 seconds becomes .123456.
  e.occurred_at.instant = std::chrono::floor<std::chrono::microseconds>(e.occurred_at.instant);
  e.id = core::Uuid::New();
  e.recorded_at = std::chrono::floor<std::chrono::microseconds>(clock_.Now());

  // The lock, the date change and the event insert stand or fall together, so a failed insert
  // leaves the document's follow-up date as it was.
  pool_.InTx(ctx, [&](database::Tx& tx) {
    // The row lock makes two events on the same document wait for each other, so their date
    // changes and inserts do not interleave. It also proves that the document exists.
    if (!tx.QueryRow(
            "SELECT 1 FROM rfq.issued_documents WHERE document_id = $1::uuid FOR UPDATE",
            document_id)) {
      throw core::Error(ErrNotFound);
    }
    // Without the flag the document keeps its current date. With it, an absent date is stored as
    // NULL, which takes the document out of DueFollowUps.
    if (e.update_follow_up) {
      tx.Exec(
          "UPDATE rfq.issued_documents SET next_follow_up_on = $2::date "
          "WHERE document_id = $1::uuid",
          document_id, e.next_follow_up_on);
    }
    // The event stores the flag and date too, so the history still shows what it changed after a
    // later event overwrites the document's date.
    tx.Exec(
        "INSERT INTO rfq.contact_events (id, document_id, kind, channel, contact_name, note, "
        "occurred_at, recorded_at, recorded_by, follow_up_changed, next_follow_up_on) "
        "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9, $10, $11::date)",
        e.id, document_id, e.kind, e.channel, e.contact_name, e.note, e.occurred_at.instant,
        e.recorded_at, e.recorded_by, e.update_follow_up, e.next_follow_up_on);
  });
  return e;
}

// An unknown document gives an empty list here, not ErrNotFound. The id ends the sort so that
// events with equal times keep a stable order.
std::vector<ContactEvent> IssuedStore::ContactEvents(const core::Context& ctx,
                                                     const core::Uuid& document_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<ContactEvent> out;
    for (const auto& row : c.Exec(
             "SELECT id, document_id, kind, channel, contact_name, note, occurred_at, "
             "recorded_at, recorded_by, follow_up_changed, "
             "to_char(next_follow_up_on, 'YYYY-MM-DD') "
             "FROM rfq.contact_events WHERE document_id = $1::uuid "
             "ORDER BY occurred_at, recorded_at, id",
             document_id)) {
      out.push_back(ReadEvent(row));
    }
    return out;
  });
}

// Shifting the clock by eight hours before flooring to days gives the Taipei date: 17:00 UTC on 1
// May is 01:00 on 2 May, so follow-ups set for 2 May are already due.
std::vector<DueFollowUp> IssuedStore::DueFollowUps(const core::Context& ctx) {
  std::string today =
      DateText(std::chrono::floor<std::chrono::days>(clock_.Now() + kFollowUpZone));
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<DueFollowUp> out;
    // A past date alone is not enough. A document drops out once it has a reply, once its package
    // has a later round than the document's, or while the package has a closure not reopened or an
    // award not revoked. The subcontract test filters nothing; it is returned as a flag.
    for (const auto& row : c.Exec(
             "SELECT d.document_id, d.package_id, p.title, d.supplier_name, d.document_no, "
             "to_char(d.next_follow_up_on, 'YYYY-MM-DD'), "
             "EXISTS (SELECT 1 FROM sub.subcontracts s WHERE s.package_id = d.package_id) "
             "FROM rfq.issued_documents d JOIN rfq.packages p ON p.id = d.package_id "
             "WHERE d.next_follow_up_on IS NOT NULL AND d.next_follow_up_on <= $1::date "
             "AND NOT EXISTS (SELECT 1 FROM rfq.replies r "
             "  WHERE r.rfq_document_id = d.document_id) "
             "AND NOT EXISTS (SELECT 1 FROM sub.round_documents rd JOIN sub.rounds n "
             "  ON n.package_id = rd.package_id AND n.round_no > rd.round_no "
             "  WHERE rd.document_id = d.document_id) "
             "AND NOT EXISTS (SELECT 1 FROM sub.closures cl "
             "  WHERE cl.package_id = d.package_id AND cl.reopened_at IS NULL) "
             "AND NOT EXISTS (SELECT 1 FROM sub.awards a "
             "  WHERE a.package_id = d.package_id AND a.revoked_at IS NULL) "
             "ORDER BY d.next_follow_up_on, p.title, d.supplier_name, d.document_no",
             today)) {
      // Filled by position, so the SELECT list and the field order of DueFollowUp must change
      // together.
      out.push_back(DueFollowUp{row.Uuid(0), row.Uuid(1), row.Text(2), row.Text(3),
                                row.Text(4), row.Text(5), row.Bool(6)});
    }
    return out;
  });
}

void Write(json::Writer& w, const ContactEvent& e) {
  w.BeginObject()
      .Key("id").String(e.id.String())
      .Key("documentId").String(e.document_id.String())
      .Key("kind").String(e.kind)
      .Key("channel").String(e.channel)
      .Key("contactName").String(e.contact_name)
      .Key("note").String(e.note)
      .Key("occurredAt").String(core::FormatRFC3339Nano(e.occurred_at))
      .Key("nextFollowUpOn");
  // The key is written even without a date. Null beside a true updateFollowUp means the event
  // cleared the date; beside false it means the event left it alone.
  if (e.next_follow_up_on) {
    w.String(*e.next_follow_up_on);
  } else {
    w.Null();
  }
  w.Key("updateFollowUp").Bool(e.update_follow_up).Key("recordedAt");
  WriteTime(w, e.recorded_at);
  w.Key("recordedBy").String(e.recorded_by).EndObject();
}

// No null case is needed for nextFollowUpOn, since the due query leaves out documents without a
// date.
void Write(json::Writer& w, const DueFollowUp& d) {
  w.BeginObject()
      .Key("documentId").String(d.document_id.String())
      .Key("packageId").String(d.package_id.String())
      .Key("packageTitle").String(d.package_title)
      .Key("supplierName").String(d.supplier_name)
      .Key("documentNo").String(d.document_no)
      .Key("nextFollowUpOn").String(d.next_follow_up_on)
      .Key("subcontract").Bool(d.subcontract)
      .EndObject();
}

}  // namespace rfq
