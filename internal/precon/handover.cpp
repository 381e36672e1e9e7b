// Hand-over of sheet revision lines to the RFQ side, coverage and dispositions.
#include <chrono>
#include <unordered_map>

#include "internal/platform/core/log.h"
#include "internal/platform/core/text.h"
#include "internal/platform/decimal/decimal.h"
#include "internal/precon/store.h"
#include "internal/precon/values.h"

namespace precon {
namespace {

using database::Row;
using database::Tx;

// ReadTransferRow reads these columns by index, so the two must change together. The line count is
// not stored: it is the length of the "lines" array in the stored document, so a document with 3
// lines gives 3. The trailing space lets callers append their WHERE clause directly.
constexpr std::string_view kTransferColumns =
    "SELECT id::text, sheet_revision, "
    "  json_array_length(convert_from(content, 'UTF8')::json -> 'lines'), "
    "  initiated_by, initiated_at, draft_package_id::text, last_error "
    "FROM precon.demand_transfers ";

TransferResult ReadTransferRow(const Row& r) {
  TransferResult t;
  t.transfer_id = core::Uuid::Parse(r.Text(0));
  t.sheet_revision = static_cast<int32_t>(r.Int64(1));
  t.line_count = r.Int64(2);
  t.initiated_by = r.Text(3);
  t.initiated_at = r.Time(4);
  // A null package id leaves the optional empty, and Parse is not called.
  if (auto p = r.OptText(5)) t.draft_package_id = core::Uuid::Parse(*p);
  t.last_error = r.OptText(6);
  return t;
}

// Reduces a delivery failure to the short code kept in last_error; the full error goes back to the
// caller in the Delivery instead. An error that matches neither kind counts as RECEIVE_FAILED.
std::string ReceiverErrorCode(const core::Error& err) {
  if (err.Is(transfer::ErrInvalid)) return "INVALID_TRANSFER";
  if (err.Is(transfer::ErrConflict)) return "TRANSFER_CONFLICT";
  return "RECEIVE_FAILED";
}

// Empty text stands for a missing quantity and gives a default Decimal without reaching Parse.
decimal::Decimal DecimalOrZero(std::string_view text) {
  if (text.empty()) return {};
  return decimal::Decimal::Parse(text);
}

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

// Freezes the selected lines of one sheet revision into a document, stores it, then delivers it.
// An exception before the insert leaves no transfer behind; a receiver's failure is returned in
// the Delivery, not thrown. Each call makes a new transfer id, so repeat a failed delivery through
// RetryTransfer, not by calling this again.
Delivery Store::InitiateTransfer(const core::Context& ctx,
                                 const core::Uuid& sheet_id, int64_t revision,
                                 const std::vector<Selection>& selections,
                                 std::string_view actor,
                                 transfer::Receiver& receiver) {
  std::string by = Trimmed(actor);
  // Checked after trimming, so an actor of blanks alone is refused as empty.
  if (by.empty() || !core::StorableText(by) || selections.empty()) {
    throw core::Error(ErrInvalidInput);
  }
  auto title = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow("SELECT title FROM precon.demand_sheets WHERE id = $1::uuid",
                      sheet_id);
  });
  if (!title) throw core::Error(ErrNotFound);
  std::vector<SnapshotLine> frozen = SheetRevisionLines(ctx, sheet_id, revision);
  // The map points into `frozen`, which must not be changed or moved while the selections are
  // processed.
  std::unordered_map<core::Uuid, const SnapshotLine*> by_id;
  for (const auto& l : frozen) by_id.emplace(l.line_id, &l);

  transfer::Transfer doc;
  doc.transfer_id = core::Uuid::New();
  doc.source_sheet_id = sheet_id;
  doc.source_sheet_title = title->Text(0);
  doc.source_sheet_revision = revision;
  doc.initiated_at = Now();  // as stored, so the row and the document agree
  // The size is counted line by line before the document is built, so that
  // repeated large lines cannot make an oversized one.
  size_t size = transfer::Encode(doc).bytes.size();
  // Each selection makes its own document line, even when the same line is selected twice. A line
  // outside this revision fails the whole call. The requested quantity is checked only as storable
  // text, not parsed as a number.
  for (const auto& sel : selections) {
    auto it = by_id.find(sel.line_id);
    if (it == by_id.end() || !core::StorableText(sel.requested_quantity)) {
      throw core::Error(ErrInvalidInput);
    }
    const SnapshotLine& l = *it->second;
    transfer::Line line;
    line.source_line_id = l.line_id;
    line.source_line_revision = l.line_revision;
    line.level = l.input.level;
    line.name = l.input.name;
    line.specification = l.input.specification;
    line.unit = l.input.unit;
    line.confirmed_quantity = l.input.quantity.value_or("");
    line.requested_quantity = Trimmed(sel.requested_quantity);
    line.scope = l.input.scope;
    line.confirmed_by = l.confirmed_by;
    line.confirmed_at = l.confirmed_at;
    line.work_item_ref = l.source.source_work_item_id;
    // The extra byte is the comma between array elements. With an empty document of 300 bytes and
    // lines of 200 and 250, the size goes to 500, then to 751.
    size += transfer::EncodedLineSize(line) + (doc.lines.empty() ? 0 : 1);
    // Tested before the line is added, so the document never grows past the limit; a size exactly
    // at the limit passes.
    if (size > transfer::kMaxEncodedSize) {
      throw core::Error(ErrInvalidInput, "transfer document over 16 MiB");
    }
    doc.lines.push_back(std::move(line));
  }
  transfer::Encoded enc = transfer::Encode(doc);

  // Stored and committed before delivery: a failed delivery can be retried
  // with exactly these bytes.
  pool_.WithConn(ctx, [&](database::Conn& c) {
    c.Exec(
        "INSERT INTO precon.demand_transfers (id, sheet_id, sheet_revision, "
        "  content, content_sha256, initiated_by, initiated_at) "
        "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7)",
        doc.transfer_id, sheet_id, revision, database::Bytes(enc.bytes),
        enc.digest, by, doc.initiated_at);
  });
  return Deliver(ctx, enc.bytes, doc.transfer_id, receiver);
}

// Sends the stored bytes again without rebuilding them, so later edits to the sheet have no
// effect. Earlier success is not checked: a delivered transfer is sent once more.
Delivery Store::RetryTransfer(const core::Context& ctx,
                              const core::Uuid& transfer_id,
                              transfer::Receiver& receiver) {
  auto row = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.QueryRow(
        "SELECT content FROM precon.demand_transfers WHERE id = $1::uuid",
        transfer_id);
  });
  if (!row) throw core::Error(ErrNotFound);
  std::vector<uint8_t> bytes = row->Bytes(0);
  return Deliver(ctx, std::string(bytes.begin(), bytes.end()), transfer_id,
                 receiver);
}

// Calls the receiver and records the outcome on the transfer's row, which must be committed
// already. Standard exceptions from the receiver become the returned failure, while a database
// error during the recording still reaches the caller.
Delivery Store::Deliver(const core::Context& ctx, const std::string& content,
                        const core::Uuid& transfer_id,
                        transfer::Receiver& receiver) {
  std::optional<core::Uuid> package;
  std::optional<core::Error> failure;
  try {
    package = receiver.ReceiveTransfer(ctx, content);
  } catch (const core::Error& e) {
    // Caught ahead of std::exception so that the error keeps its kind, which ReceiverErrorCode
    // needs to choose a code.
    failure = e;
  } catch (const std::exception& e) {
    failure = core::Error::Wrap("receive transfer", e);
  }
  // The outcome is recorded even when the request was cancelled meanwhile,
  // so the transfer list never misses a delivered package.
  core::Context record = core::Context::Background().WithTimeout(std::chrono::seconds(30));
  pool_.WithConn(record, [&](database::Conn& c) {
    if (failure) {
      // Leaves draft_package_id alone, so a failed retry does not erase the package of an earlier
      // success.
      c.Exec("UPDATE precon.demand_transfers SET last_error = $2 "
             "WHERE id = $1::uuid",
             transfer_id, ReceiverErrorCode(*failure));
    } else {
      // Also clears the code of an earlier failed attempt. The package is dereferenced only here,
      // where the receiver returned without throwing.
      c.Exec("UPDATE precon.demand_transfers "
             "SET draft_package_id = $2::uuid, last_error = NULL "
             "WHERE id = $1::uuid",
             transfer_id, *package);
    }
  });
  // Reads back under the recording context, since the caller's may be cancelled by now; the update
  // and this read share its 30 seconds.
  return {ReadTransfer(record, transfer_id), std::move(failure)};
}

TransferResult Store::ReadTransfer(const core::Context& ctx,
                                   const core::Uuid& id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    auto row = c.QueryRow(std::string(kTransferColumns) + "WHERE id = $1::uuid", id);
    if (!row) throw core::Error(ErrNotFound);
    return ReadTransferRow(*row);
  });
}

// Newest first. An unknown sheet gives an empty list, not ErrNotFound.
std::vector<TransferResult> Store::ListTransfers(const core::Context& ctx,
                                                 const core::Uuid& sheet_id) {
  return pool_.WithConn(ctx, [&](database::Conn& c) {
    std::vector<TransferResult> out;
    for (const Row& r : c.Exec(std::string(kTransferColumns) +
                                   "WHERE sheet_id = $1::uuid "
                                   "ORDER BY initiated_at DESC",
                               sheet_id)) {
      out.push_back(ReadTransferRow(r));
    }
    return out;
  });
}

// Compares the confirmed quantities of the sheet's latest revision with what the plan reader
// reports for the same lines, and lets a recorded disposition override the computed status.
Coverage Store::SheetCoverage(const core::Context& ctx,
                              const core::Uuid& sheet_id,
                              transfer::PlanReader& plans) {
  auto latest = pool_.WithConn(ctx, [&](database::Conn& c) {
    // max over no rows is null, which coalesce turns into 0, so 0 means that no revision exists.
    return c.QueryOne(
                "SELECT coalesce(max(revision), 0) "
                "FROM precon.demand_sheet_revisions WHERE sheet_id = $1::uuid",
                sheet_id)
        .Int64(0);
  });
  Coverage out;
  if (latest == 0) {
    // Only tells an unknown sheet apart from one without revisions.
    bool exists = pool_.WithConn(ctx, [&](database::Conn& c) {
      return c.QueryRow("SELECT 1 FROM precon.demand_sheets WHERE id = $1::uuid",
                        sheet_id)
          .has_value();
    });
    if (!exists) throw core::Error(ErrNotFound);
    return out;
  }
  out.revision = static_cast<int32_t>(latest);
  std::vector<SnapshotLine> lines = SheetRevisionLines(ctx, sheet_id, latest);

  // The same ids in the same order, once typed for the plan reader and once as text for the SQL
  // array.
  std::vector<core::Uuid> ids;
  std::vector<std::string> id_texts;
  for (const auto& l : lines) {
    ids.push_back(l.line_id);
    id_texts.push_back(l.line_id.String());
  }
  auto line_plans = plans.LinePlans(ctx, ids);

  struct Disp {
    std::string disposition, reason;
  };
  // Dispositions are looked up by line id alone, so a decision carries over to later revisions
  // that hold the line.
  std::unordered_map<core::Uuid, Disp> dispositions;
  pool_.WithConn(ctx, [&](database::Conn& c) {
    for (const Row& r : c.Exec(
             "SELECT line_id::text, disposition, reason "
             "FROM precon.line_dispositions WHERE line_id = ANY($1::uuid[])",
             database::TextArray(id_texts))) {
      dispositions[core::Uuid::Parse(r.Text(0))] = {r.Text(1), r.Text(2)};
    }
  });

  for (const auto& l : lines) {
    decimal::Decimal confirmed = DecimalOrZero(l.input.quantity.value_or(""));
    // Both stay at their default when the plan reader has no entry for the line, which then counts
    // as unplanned.
    decimal::Decimal planned, awarded;
    if (auto it = line_plans.find(l.line_id); it != line_plans.end()) {
      planned = DecimalOrZero(it->second.planned);
      awarded = DecimalOrZero(it->second.awarded);
    }
    CoverageLine c;
    c.line_id = l.line_id;
    c.level = l.input.level;
    c.name = l.input.name;
    c.specification = l.input.specification;
    c.unit = l.input.unit;
    c.confirmed = confirmed.String();
    c.planned = planned.String();
    c.awarded = awarded.String();
    // Not cut off at zero: 100 confirmed and 120 planned give -20.
    c.remaining = (confirmed - planned).String();
    // A disposition wins over any quantities. Otherwise, with 100 confirmed, a plan of 0 is
    // UNASSIGNED, 60 is PARTIAL, 120 is OVER and 100 is PLANNED. Zero is tested first, so a line
    // with nothing confirmed and nothing planned is UNASSIGNED, not PLANNED. The awarded quantity
    // plays no part.
    if (auto d = dispositions.find(l.line_id); d != dispositions.end()) {
      c.status = d->second.disposition;
      c.disposition = d->second.disposition;
      c.disposition_reason = d->second.reason;
    } else if (planned.IsZero()) {
      c.status = "UNASSIGNED";
    } else if (planned < confirmed) {
      c.status = "PARTIAL";
    } else if (planned > confirmed) {
      c.status = "OVER";
    } else {
      c.status = "PLANNED";
    }
    out.lines.push_back(std::move(c));
  }
  return out;
}

void Store::SetDisposition(const core::Context& ctx, const core::Uuid& line_id,
                           std::string_view disposition,
                           std::string_view reason, std::string_view actor) {
  std::string why = Trimmed(reason);
  std::string by = Trimmed(actor);
  // The disposition is tested as given, without trimming, unlike the reason and the actor.
  if (!IsDisposition(disposition) || why.empty() || by.empty() ||
      !core::StorableText(why) || !core::StorableText(by)) {
    throw core::Error(ErrInvalidInput);
  }
  try {
    pool_.WithConn(ctx, [&](database::Conn& c) {
      // A line has at most one disposition: a second decision replaces the first together with its
      // reason, actor and time.
      c.Exec(
          "INSERT INTO precon.line_dispositions (line_id, disposition, reason, "
          "  decided_by, decided_at) VALUES ($1::uuid, $2, $3, $4, $5) "
          "ON CONFLICT (line_id) DO UPDATE SET disposition = excluded.disposition, "
          "  reason = excluded.reason, decided_by = excluded.decided_by, "
          "  decided_at = excluded.decided_at",
          line_id, std::string(disposition), why, by, Now());
    });
  } catch (const core::Error& e) {
    // The foreign key serves as the existence check for the line, which saves a separate query.
    // Other errors pass on unchanged.
    if (e.Is(database::ErrForeignKeyViolation)) throw core::Error(ErrNotFound);
    throw;
  }
}

void Store::ClearDisposition(const core::Context& ctx,
                             const core::Uuid& line_id) {
  auto res = pool_.WithConn(ctx, [&](database::Conn& c) {
    return c.Exec("DELETE FROM precon.line_dispositions WHERE line_id = $1::uuid",
                  line_id);
  });
  // No deleted row means either an unknown line or one without a disposition, so clearing twice
  // throws the second time.
  if (res.AffectedRows() == 0) throw core::Error(ErrNotFound);
}

}  // namespace precon
