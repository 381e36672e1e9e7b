// Test fixture of the subcontract store: the RFQ stores beneath it on a
// fresh database, a fixed clock, and readers of the `sub` tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/rfq/issued.h"
#include "internal/rfq/test_support.h"
#include "internal/subcontract/store.h"
#include "tests/dbtest/dbtest.h"

namespace subcontract::testing {

// Base of the tendering tests. The helpers that change a package go through the stores, so
// revisions move as they would for a real caller, except AddSource, which writes its row directly.
// The readers query the tables themselves and so do not depend on the store under test.
class TenderingSuite : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the stores
    // would be built and the profile saved in a skipped test.
    if (IsSkipped()) return;
    // Each store is handed the ones made before it, which fixes this order.
    store_ = std::make_unique<rfq::Store>(DbPool(), clock_, bindings_);
    issued_ = std::make_unique<rfq::IssuedStore>(DbPool(), clock_, *store_);
    sub_ = std::make_unique<Store>(DbPool(), *store_, *issued_, clock_);
    store_->SaveBuyerProfile(ctx_, rfq::Party{"Buyer Co", "01234567", "Bo", "", ""});
  }

  static rfq::Node Line(std::string item_no, std::string name, std::string quantity) {
    // Every call makes a fresh node id, so lines of different packages do not share one.
    rfq::Node n = rfq::testing::Line(core::Uuid::New(), std::move(name), std::move(quantity));
    n.item_no = std::move(item_no);
    n.item_kind = "SHIPMENT";
    return n;
  }

  // Two lines; suppliers "Sup A" (tax id 12345678) and "Sup B" (none).
  core::Uuid NewPackage() {
    rfq::PackageInput in;
    in.title = "Roof";
    in.project_name = "Tower";
    // Seven days after the fake clock's time, not the machine's, so the date does not depend on
    // when the tests run.
    in.reply_due_at = clock_.Now() + std::chrono::hours(24 * 7);
    in.requested_valid_days = 30;
    // Tests address these by position: AddSource takes index 0 for Membrane and 1 for Flashing.
    in.nodes = {Line("1", "Membrane", "10"), Line("2", "Flashing", "12.5")};
    // One supplier with a tax id and one without give both kinds of bidder key, tax:12345678 and
    // "name:Sup B".
    in.suppliers = {rfq::Party{"Sup A", "12345678", "Al", "", ""},
                    rfq::Party{"Sup B", "", "", "", ""}};
    return store_->CreatePackage(ctx_, in, core::Uuid());
  }

  core::Uuid NewSubcontract() {
    core::Uuid id = NewPackage();
    sub_->Register(ctx_, id, "MATERIAL_AND_LABOR", "Ann");
    return id;
  }

  // Saves the package with one more supplier; gives the new revision.
  int64_t AddSupplier(const core::Uuid& id, rfq::Party supplier) {
    rfq::Package p = store_->GetPackage(ctx_, id);
    // Appending keeps the earlier indexes valid; the first supplier added to a new package is at
    // index 2.
    p.input.suppliers.push_back(std::move(supplier));
    store_->SavePackage(ctx_, id, p.revision, p.input);
    // Worked out from the revision read above and not read again: a save raises it by one.
    return p.revision + 1;
  }

  // Saves the package with a changed first line; gives the new revision.
  int64_t EditLines(const core::Uuid& id) {
    rfq::Package p = store_->GetPackage(ctx_, id);
    // Appends to the current name, so repeated calls each make a real change to the content.
    p.input.nodes[0].name += " (rev)";
    store_->SavePackage(ctx_, id, p.revision, p.input);
    return p.revision + 1;
  }

  // A demand source of the package's node at `node_index`.
  void AddSource(const core::Uuid& package, size_t node_index, const core::Uuid& source_line,
                 std::string confirmed, std::string requested) {
    // Loaded for the node ids, which were generated when the package was made. An index past the
    // last line throws from at().
    rfq::Package p = store_->GetPackage(ctx_, package);
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      // Quantities are passed as text and cast to numeric, so a value such as 0.000001 reaches the
      // table exactly. The package is not saved, so a test can go on using the revision it has.
      c.Exec(
          "INSERT INTO rfq.package_line_sources (package_id, node_id, transfer_id, "
          "source_sheet_id, source_sheet_revision, source_line_id, source_line_revision, "
          "line_level, name, specification, unit, confirmed_quantity, requested_quantity, scope) "
          "VALUES ($1::uuid, $2::uuid, gen_random_uuid(), gen_random_uuid(), 1, $3::uuid, 1, "
          "'WORK_ITEM', 'Membrane', '', 'm2', $4::numeric, $5::numeric, '')",
          package, p.input.nodes.at(node_index).id, source_line, confirmed, requested);
    });
  }

  bool Registered(const core::Uuid& pkg) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryRow("SELECT 1 FROM sub.subcontracts WHERE package_id = $1::uuid", pkg)
          .has_value();
    });
  }

  // Counts the package's documents over all rounds, and those issued without a round too.
  int64_t CountIssued(const core::Uuid& pkg) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      return c.QueryOne("SELECT count(*) FROM rfq.issued_documents WHERE package_id = $1::uuid",
                        pkg)
          .Int64(0);
    });
  }

  // (round number, content revision at opening), by number.
  std::vector<std::pair<int64_t, int64_t>> Rounds(const core::Uuid& pkg) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      std::vector<std::pair<int64_t, int64_t>> out;
      for (const auto& r : c.Exec("SELECT round_no, package_revision FROM sub.rounds "
                                  "WHERE package_id = $1::uuid ORDER BY round_no",
                                  pkg)) {
        out.emplace_back(r.Int64(0), r.Int64(1));
      }
      return out;
    });
  }

  // "<round> <key> <name>" by round and key.
  std::vector<std::string> RoundDocuments(const core::Uuid& pkg) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      std::vector<std::string> out;
      for (const auto& r : c.Exec("SELECT round_no || ' ' || bidder_key || ' ' || bidder_name "
                                  "FROM sub.round_documents WHERE package_id = $1::uuid "
                                  "ORDER BY round_no, bidder_key",
                                  pkg)) {
        out.push_back(r.Text(0));
      }
      return out;
    });
  }

  // "reason|closed by|reopen reason|reopened by" by closing time.
  std::vector<std::string> Closures(const core::Uuid& pkg) {
    return DbPool().WithConn(ctx_, [&](database::Conn& c) {
      std::vector<std::string> out;
      // concat_ws drops nulls together with their separator, so coalesce is needed to keep four
      // fields. A closure that was not reopened reads "for good|Ann||". Rows with the same
      // closed_at have no fixed order.
      for (const auto& r : c.Exec(
               "SELECT concat_ws('|', reason, closed_by, coalesce(reopen_reason, ''), "
               "coalesce(reopened_by, '')) FROM sub.closures WHERE package_id = $1::uuid "
               "ORDER BY closed_at",
               pkg)) {
        out.push_back(r.Text(0));
      }
      return out;
    });
  }

  core::Context ctx_;
  // Stands still until a test calls Advance, so recorded times can be compared for equality.
  core::FakeClock clock_{rfq::testing::T0() + std::chrono::hours(12)};
  rfq::testing::FakeBindings bindings_;
  // Members are destroyed in reverse order, so sub_ goes before the two stores it was given, and
  // all three before the clock and bindings.
  std::unique_ptr<rfq::Store> store_;
  std::unique_ptr<rfq::IssuedStore> issued_;
  std::unique_ptr<Store> sub_;
};

}  // namespace subcontract::testing
