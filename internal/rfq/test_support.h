// Test helpers: a fixed start time, a company
// binding stand-in and rows of the neighbouring tables (issued documents,
// subcontract awards and closures) written directly.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/database/database.h"
#include "internal/rfq/store.h"


#include "tests/matchers/error_kind.h"

namespace rfq::testing {

// 2026-01-01T00:00:00Z.
inline core::Time T0() { return core::Time(std::chrono::seconds(1767225600)); }

// A binding loader whose answer the test sets through its two fields. Changes take effect at the
// next Load, so one Store can be taken from unbound to bound and back.
class FakeBindings : public BindingLoader {
 public:
  std::optional<companyconnection::CompanyBinding> binding;
  // When set, Load throws this even if a binding is present.
  std::optional<core::Error> fail;

  companyconnection::CompanyBinding Load(const core::Context&) override {
    if (fail) throw *fail;
    // Unbound is reported by this error kind and not by an empty binding, as the Store expects
    // from a real loader.
    if (!binding) throw core::Error(companyconnection::ErrCompanyBindingNotFound);
    return *binding;
  }
};

// Builds a line with unit "m" and the other fields at their defaults. Passing nullopt leaves the
// line without a quantity, which is different from "0".
inline Node Line(core::Uuid id, std::string name, std::optional<std::string> quantity) {
  Node n;
  n.id = id;
  n.node_type = "LINE";
  n.name = std::move(name);
  n.unit = "m";
  n.quantity = std::move(quantity);
  return n;
}

// Children keep the given order, which becomes their stored order; with none given the group is
// empty, which is valid too.
inline Node Group(core::Uuid id, std::string name, std::vector<Node> children = {}) {
  Node n;
  n.id = id;
  n.node_type = "GROUP";
  n.name = std::move(name);
  n.children = std::move(children);
  return n;
}

// A confirmed work-item line of a demand transfer.
inline transfer::Line DemandLine(std::string name, std::string confirmed,
                                 std::string requested) {
  transfer::Line l;
  l.source_line_id = core::Uuid::New();
  l.source_line_revision = 1;
  l.level = "WORK_ITEM";
  l.name = std::move(name);
  l.specification = "DN50";
  l.unit = "m";
  l.confirmed_quantity = std::move(confirmed);
  l.requested_quantity = std::move(requested);
  // The blanks around the text let a test see whether the receiver trims it.
  l.scope = " supply ";
  l.confirmed_by = "Ann";
  l.confirmed_at = T0();
  return l;
}

// A demand transfer of the lines from a new sheet.
inline transfer::Transfer TransferOf(std::vector<transfer::Line> lines) {
  transfer::Transfer t;
  // Each call makes a new transfer id. As receiving is idempotent per transfer id, a test of a
  // repeated delivery must reuse one object instead of calling this twice.
  t.transfer_id = core::Uuid::New();
  t.source_sheet_id = core::Uuid::New();
  t.source_sheet_title = "  Sheet A ";
  t.source_sheet_revision = 3;
  t.initiated_at = T0();
  t.lines = std::move(lines);
  return t;
}

// An issued document of the package; gives its id.
inline core::Uuid InsertIssued(database::Pool& pool, const core::Uuid& package) {
  core::Uuid id = core::Uuid::New();
  pool.WithConn(core::Context(), [&](database::Conn& c) {
    // The document number is built from the new id, so several documents can be inserted for one
    // package without sharing a number.
    c.Exec(
        "INSERT INTO rfq.issued_documents (document_id, document_no, package_id, "
        "supplier_name, supplier_tax_id, content, content_sha256, issued_by, issued_at) "
        "VALUES ($1::uuid, $2, $3::uuid, 'S', '', '\\x7b7d', '', 'Ann', now())",
        id, "RFQ-" + id.String(), package);
  });
  return id;
}

// Makes the package a subcontract with an active award.
inline core::Uuid InsertAward(database::Pool& pool, const core::Uuid& package) {
  // The rows are written in the order they refer to each other: issued document, subcontract,
  // round, reply to that document, then the award naming the round and the reply.
  core::Uuid doc = InsertIssued(pool, package);
  core::Uuid award = core::Uuid::New();
  pool.WithConn(core::Context(), [&](database::Conn& c) {
    // An existing subcontract row is kept, so this also works on a package that InsertClosure has
    // already handled.
    c.Exec(
        "INSERT INTO sub.subcontracts (package_id, kind, created_by, created_at) "
        "VALUES ($1::uuid, 'LABOR_ONLY', 'Ann', now()) ON CONFLICT DO NOTHING",
        package);
    c.Exec(
        "INSERT INTO sub.rounds (package_id, round_no, package_revision, opened_by, opened_at) "
        "VALUES ($1::uuid, 1, 0, 'Ann', now()) ON CONFLICT DO NOTHING",
        package);
    core::Uuid reply = core::Uuid::New();
    c.Exec(
        "INSERT INTO rfq.replies (document_id, rfq_document_id, channel, sender_confirmed_by, "
        "content, content_sha256, received_by, received_at) "
        "VALUES ($1::uuid, $2::uuid, 'FILE', 'Ann', '\\x7b7d', '', 'Ann', now())",
        reply, doc);
    c.Exec(
        "INSERT INTO sub.awards (id, package_id, round_no, bidder_key, bidder_name, "
        "reply_document_id, net_total, lowest_comparable, reason, decided_by, decided_at) "
        "VALUES ($1::uuid, $2::uuid, 1, 'name:S', 'S', $3::uuid, 0, true, 'best', 'Ann', now())",
        award, package, reply);
  });
  return award;
}

// Takes the id InsertAward returned. The award row stays and only gains its revocation fields;
// from then on saves of the package are no longer refused with ErrAwarded.
inline void RevokeAward(database::Pool& pool, const core::Uuid& award) {
  pool.WithConn(core::Context(), [&](database::Conn& c) {
    c.Exec(
        "UPDATE sub.awards SET revoke_reason = 'x', revoked_by = 'Ann', revoked_at = now() "
        "WHERE id = $1::uuid",
        award);
  });
}

// Makes the package a subcontract with an open closure.
inline void InsertClosure(database::Pool& pool, const core::Uuid& package) {
  pool.WithConn(core::Context(), [&](database::Conn& c) {
    // After InsertAward the subcontract row is already there, and the conflict clause lets the
    // closure be added to it.
    c.Exec(
        "INSERT INTO sub.subcontracts (package_id, kind, created_by, created_at) "
        "VALUES ($1::uuid, 'LABOR_ONLY', 'Ann', now()) ON CONFLICT DO NOTHING",
        package);
    c.Exec(
        "INSERT INTO sub.closures (id, package_id, reason, closed_at, closed_by) "
        "VALUES ($1::uuid, $2::uuid, 'done', now(), 'Ann')",
        core::Uuid::New(), package);
  });
}

// Reads the column directly, so a test can check the counter without loading the whole package
// through the Store.
inline int64_t ContentRevision(database::Pool& pool, const core::Uuid& package) {
  return pool.WithConn(core::Context(), [&](database::Conn& c) {
    return c.QueryOne("SELECT content_revision FROM rfq.packages WHERE id = $1::uuid", package)
        .Int64(0);
  });
}

}  // namespace rfq::testing
