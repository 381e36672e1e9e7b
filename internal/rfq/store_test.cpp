/*
 * Exercises package create, save, list and delete, attachments and the buyer profile against a
 * migrated test database. Each test drives one Store built on a fake clock and a fake company
 * binding, then reads results back through the Store or with direct SQL. A save passes the
 * revision it expects, so successive saves in a test must count up from the 1 that create gives.
 * The content revision is tracked separately, and several tests check which changes move it.
 * Refusals are matched by error kind, usually followed by a check that the stored state did not
 * move.
 */
#include "internal/rfq/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/platform/crypto/hash.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::ContentRevision;
using testing::FakeBindings;
using testing::Group;
using testing::Line;
using testing::T0;

class StoreTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this check keeps the
    // Store from being built on a pool that may not be there.
    if (IsSkipped()) return;
    store_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
  }

  // Gives a valid two-line package with one supplier. Node ids are new on each call, so saving a
  // second Input() over a package replaces its lines, while resaving the same object keeps them.
  PackageInput Input() {
    PackageInput in;
    in.title = "Pipes";
    in.nodes = {Line(core::Uuid::New(), "Pipe", "2.5"), Line(core::Uuid::New(), "Valve", "1")};
    in.suppliers = {Party{"Acme", "12345678", "Bo", "02", "bo@acme.test"}};
    return in;
  }

  core::Context ctx_;
  // Stands still at T0 until a test advances it, which lets timestamps be compared for equality.
  core::FakeClock clock_{T0()};
  // The Store holds references to the clock and the bindings, so both are declared before store_
  // and outlive it on destruction.
  FakeBindings bindings_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, CreateTrimsAndReadsTheTreeBack) {
  core::Uuid g = core::Uuid::New(), l1 = core::Uuid::New(), empty = core::Uuid::New(),
             l2 = core::Uuid::New();
  PackageInput in;
  in.title = "  Tower  ";
  in.project_name = " P ";
  in.requested_valid_days = 30;
  in.reply_due_at = T0() + std::chrono::hours(24);
  Node line = Line(l1, " Pipe ", "1.500");
  line.item_no = " 1.1 ";
  line.item_kind = "LABOR";
  line.pcces_code = " 0311 ";
  // In pre-order the tree reads group, line, empty group, last line, giving positions 1 to 4. The
  // empty group has to survive the round trip, and the last line has no quantity at all.
  in.nodes = {Group(g, " Works ", {line, Group(empty, "Empty")}), Line(l2, "Valve", std::nullopt)};
  in.suppliers = {Party{" Acme ", " 12345678 ", "", "", ""}, Party{"Beta", "", "", "", ""}};
  core::Uuid creator = core::Uuid::New();

  core::Uuid id = store_->CreatePackage(ctx_, in, creator);
  Package p = store_->GetPackage(ctx_, id);

  // Create starts the save revision at 1 but the content revision at 0, so the first content
  // change later gives 1.
  EXPECT_EQ(p.revision, 1);
  EXPECT_EQ(p.content_revision, 0);
  EXPECT_EQ(p.input.title, "Tower");
  EXPECT_EQ(p.input.project_name, "P");
  EXPECT_EQ(p.input.requested_valid_days, 30);
  EXPECT_EQ(p.input.reply_due_at, T0() + std::chrono::hours(24));
  EXPECT_EQ(p.created_at, T0());
  ASSERT_EQ(p.input.nodes.size(), 2u);
  const Node& group = p.input.nodes[0];
  EXPECT_EQ(group.name, "Works");
  ASSERT_EQ(group.children.size(), 2u);
  EXPECT_EQ(group.children[0].id, l1);
  EXPECT_EQ(group.children[0].name, "Pipe");
  EXPECT_EQ(group.children[0].item_no, "1.1");
  EXPECT_EQ(group.children[0].pcces_code, "0311");
  EXPECT_EQ(group.children[0].quantity, "1.500");  // the stored scale is kept
  EXPECT_EQ(group.children[1].id, empty);
  EXPECT_TRUE(group.children[1].children.empty());
  EXPECT_EQ(p.input.nodes[1].quantity, std::nullopt);
  ASSERT_EQ(p.input.suppliers.size(), 2u);
  EXPECT_EQ(p.input.suppliers[0], (Party{"Acme", "12345678", "", "", ""}));
  EXPECT_EQ(p.input.suppliers[1].name, "Beta");

  // The creator is read from the row itself to show that the id passed to create reached the
  // column.
  std::string stored = DbPool().WithConn(ctx_, [&](database::Conn& c) {
    return c.QueryOne("SELECT created_by_user_id::text FROM rfq.packages WHERE id = $1::uuid", id)
        .Text(0);
  });
  EXPECT_EQ(stored, creator.String());
  // Positions follow the tree in pre-order from 1.
  auto positions = DbPool().WithConn(ctx_, [&](database::Conn& c) {
    return c.QueryOne(
                "SELECT array_agg(position ORDER BY position)::text FROM rfq.package_nodes "
                "WHERE package_id = $1::uuid",
                id)
        .Text(0);
  });
  EXPECT_EQ(positions, "{1,2,3,4}");
}

TEST_F(StoreTest, RevisionAndContentRevisionRules) {
  PackageInput in = Input();
  core::Uuid id = store_->CreatePackage(ctx_, in, core::Uuid());

  // The same input twice: two saves, no content change.
  store_->SavePackage(ctx_, id, 1, in);
  store_->SavePackage(ctx_, id, 2, in);
  // Create gave 1 and the two saves raised it to 3; a save counts even when nothing differs.
  EXPECT_EQ(store_->GetPackage(ctx_, id).revision, 3);
  EXPECT_EQ(ContentRevision(DbPool(), id), 0);

  // Suppliers only: what suppliers see did not change.
  in.suppliers.push_back(Party{"Beta", "", "", "", ""});
  store_->SavePackage(ctx_, id, 3, in);
  EXPECT_EQ(ContentRevision(DbPool(), id), 0);

  // Two lines swapped.
  std::swap(in.nodes[0], in.nodes[1]);
  // Ids and texts are the same as before, so only the order differs; order therefore counts as
  // content.
  store_->SavePackage(ctx_, id, 4, in);
  EXPECT_EQ(ContentRevision(DbPool(), id), 1);

  // A header change.
  in.note = "bring samples";
  store_->SavePackage(ctx_, id, 5, in);
  EXPECT_EQ(ContentRevision(DbPool(), id), 2);
  Package p = store_->GetPackage(ctx_, id);
  // One create and five saves give 6, while only the swap and the note raised the content revision
  // to 2.
  EXPECT_EQ(p.revision, 6);
  EXPECT_EQ(p.input.nodes[0].name, "Valve");
  EXPECT_EQ(p.input.suppliers.size(), 2u);
}

TEST_F(StoreTest, AttachmentsRaiseOnlyTheContentRevision) {
  core::Uuid id = store_->CreatePackage(ctx_, Input(), core::Uuid());
  Attachment a = store_->AddAttachment(ctx_, id, " drawings.pdf ", "application/pdf", "%PDF-1");
  store_->AddAttachment(ctx_, id, "b.txt", "text/plain", "b");
  store_->DeleteAttachment(ctx_, id, a.id);
  EXPECT_KIND(store_->DeleteAttachment(ctx_, id, a.id), ErrNotFound);

  Package p = store_->GetPackage(ctx_, id);
  EXPECT_EQ(p.revision, 1);
  // Two adds and one successful delete make 3. The repeated delete failed with ErrNotFound and
  // added nothing, and the save revision stayed at 1, so an editor's pending save is not made
  // stale by attachments.
  EXPECT_EQ(p.content_revision, 3);
  ASSERT_EQ(p.attachments.size(), 1u);
  EXPECT_EQ(p.attachments[0].name, "b.txt");
  EXPECT_EQ(a.name, "drawings.pdf");
  EXPECT_EQ(a.size, 6);
  EXPECT_EQ(a.sha256, crypto::Sha256Hex("%PDF-1"));
}

TEST_F(StoreTest, AttachmentLimitsAndReadBack) {
  core::Uuid id = store_->CreatePackage(ctx_, Input(), core::Uuid());
  // Exactly 26,214,400 bytes is still accepted; `over` below is one byte longer and is refused.
  std::string max(kMaxAttachmentBytes, 'x');
  Attachment a = store_->AddAttachment(ctx_, id, "max.bin", "text/plain", max);
  AttachmentFile f = store_->AttachmentContent(ctx_, id, a.id);
  EXPECT_EQ(f.content.size(), kMaxAttachmentBytes);
  EXPECT_EQ(f.attachment.sha256, a.sha256);
  EXPECT_EQ(f.attachment.created_at, a.created_at);

  std::string over = max + "x";
  EXPECT_KIND(store_->AddAttachment(ctx_, id, "big", "x", over), ErrTooLarge);
  EXPECT_KIND(store_->AddAttachment(ctx_, id, "empty", "x", ""), ErrInvalidInput);
  // The name is checked before the size.
  EXPECT_KIND(store_->AddAttachment(ctx_, id, "  ", "x", over), ErrInvalidInput);
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end after
  // "a".
  EXPECT_KIND(store_->AddAttachment(ctx_, id, std::string("a\0b", 3), "x", "1"),
              ErrInvalidInput);
  EXPECT_KIND(store_->AddAttachment(ctx_, core::Uuid::New(), "a", "x", "1"), ErrNotFound);
  // The attachment exists, but under another package, so the lookup must match both ids.
  EXPECT_KIND(store_->AttachmentContent(ctx_, core::Uuid::New(), a.id), ErrNotFound);
  // Only the first add counted; none of the refused calls raised the content revision.
  EXPECT_EQ(ContentRevision(DbPool(), id), 1);
}

TEST_F(StoreTest, InvalidInputIsRefusedAndChangesNothing) {
  core::Uuid id = store_->CreatePackage(ctx_, Input(), core::Uuid());
  core::Uuid own = store_->GetPackage(ctx_, id).input.nodes[0].id;
  core::Uuid other = store_->CreatePackage(ctx_, Input(), core::Uuid());
  // This id is in use by a second package, for the case showing that a node id cannot be shared
  // between packages.
  core::Uuid taken = store_->GetPackage(ctx_, other).input.nodes[0].id;
  core::Uuid same = core::Uuid::New();

  // One way to spoil an otherwise valid Input(), with the label that SCOPED_TRACE prints on
  // failure.
  struct Case {
    const char* what;
    std::function<void(PackageInput&)> change;
  };
  // The inner lambda captures `q` by value because it runs after this call has returned.
  auto quantity = [](std::string q) {
    return [q](PackageInput& in) { in.nodes[0].quantity = q; };
  };
  const Case cases[] = {
      {"blank title", [](PackageInput& in) { in.title = " \t "; }},
      {"validity 0", [](PackageInput& in) { in.requested_valid_days = 0; }},
      {"validity past 32 bits", [](PackageInput& in) { in.requested_valid_days = 1LL << 31; }},
      {"nil id", [](PackageInput& in) { in.nodes[0].id = core::Uuid(); }},
      {"repeated id deep in the tree",
       [&](PackageInput& in) {
         // The same id sits on a top-level line and on a line inside a group, so uniqueness has to
         // be checked over the whole tree and not per sibling list.
         in.nodes[0].id = same;
         in.nodes.push_back(Group(core::Uuid::New(), "G", {Line(same, "x", "1")}));
       }},
      {"line with children",
       [](PackageInput& in) { in.nodes[0].children = {Line(core::Uuid::New(), "c", "1")}; }},
      {"lower-case type", [](PackageInput& in) { in.nodes[0].node_type = "line"; }},
      {"unknown item kind", [](PackageInput& in) { in.nodes[0].item_kind = "MATERIAL"; }},
      {"quantity 01", quantity("01")},
      {"quantity -1", quantity("-1")},
      {"quantity .5", quantity(".5")},
      {"quantity 1.1234567", quantity("1.1234567")},
      {"group quantity not a number",
       [](PackageInput& in) {
         // Groups have their quantity checked too, though the helper leaves it unset.
         Node g = Group(core::Uuid::New(), "G");
         g.quantity = "abc";
         in.nodes.push_back(g);
       }},
      {"NUL in a supplier", [](PackageInput& in) { in.suppliers[0].email = std::string("a\0", 2); }},
      {"NUL in a node", [](PackageInput& in) { in.nodes[1].note = std::string("\0", 1); }},
      {"NUL in the title", [](PackageInput& in) { in.title = std::string("T\0", 2); }},
      {"node id of another package", [&](PackageInput& in) { in.nodes[0].id = taken; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackageInput in = Input();
    c.change(in);
    EXPECT_KIND(store_->CreatePackage(ctx_, in, core::Uuid()), ErrInvalidInput);
    // The expected revision can stay 1 through the loop because no refused save raises it.
    EXPECT_KIND(store_->SavePackage(ctx_, id, 1, in), ErrInvalidInput);
  }
  Package p = store_->GetPackage(ctx_, id);
  EXPECT_EQ(p.revision, 1);
  // A save replaces the node rows, so finding the original id shows that the refused saves left
  // the old tree in place.
  EXPECT_EQ(p.input.nodes[0].id, own);

  // The accepted edges beside the refused cases: a lone zero passes where "01" fails, and six
  // decimals pass where seven fail.
  for (std::string q : {"0", "1.123456"}) {
    PackageInput in = Input();
    in.nodes[0].quantity = q;
    EXPECT_NO_THROW(store_->CreatePackage(ctx_, in, core::Uuid())) << q;
  }
}

TEST_F(StoreTest, SaveChecksExistenceThenRevisionThenAward) {
  PackageInput in = Input();
  EXPECT_KIND(store_->SavePackage(ctx_, core::Uuid::New(), 1, in), ErrNotFound);

  core::Uuid id = store_->CreatePackage(ctx_, in, core::Uuid());
  EXPECT_KIND(store_->SavePackage(ctx_, id, 0, in), ErrStaleRevision);

  core::Uuid award = testing::InsertAward(DbPool(), id);
  // The package is now awarded and the revision is also wrong; the stale revision is reported
  // first, and only the matching revision below reaches ErrAwarded.
  EXPECT_KIND(store_->SavePackage(ctx_, id, 0, in), ErrStaleRevision);
  EXPECT_KIND(store_->SavePackage(ctx_, id, 1, in), ErrAwarded);
  testing::RevokeAward(DbPool(), award);
  // With the award revoked the same call succeeds and takes the package to revision 2, which the
  // closure check then expects.
  store_->SavePackage(ctx_, id, 1, in);

  testing::InsertClosure(DbPool(), id);
  EXPECT_KIND(store_->SavePackage(ctx_, id, 2, in), ErrClosed);
  EXPECT_EQ(store_->GetPackage(ctx_, id).revision, 2);
  // Attachments stay possible on a closed subcontract.
  store_->AddAttachment(ctx_, id, "a", "text/plain", "a");
}

// Four threads save against revision 1. The package row lock lets one through at a time, so the
// first raises the revision to 2 and the other three find theirs stale.
TEST_F(StoreTest, ConcurrentSavesOfOneRevision) {
  PackageInput in = Input();
  core::Uuid id = store_->CreatePackage(ctx_, in, core::Uuid());
  std::atomic<int> stale = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes a different note, so whichever wins changes the content exactly once.
      PackageInput mine = in;
      mine.note = std::to_string(i);
      try {
        store_->SavePackage(core::Context(), id, 1, mine);
      } catch (const core::Error& e) {
        // Other error kinds are not counted, so they would show up as a total below 3.
        if (e.Is(ErrStaleRevision)) ++stale;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 3);
  EXPECT_EQ(store_->GetPackage(ctx_, id).revision, 2);
  EXPECT_EQ(ContentRevision(DbPool(), id), 1);
}

TEST_F(StoreTest, DeleteAndList) {
  core::Uuid first = store_->CreatePackage(ctx_, Input(), core::Uuid());
  clock_.Advance(std::chrono::seconds(1));
  core::Uuid second = store_->CreatePackage(ctx_, Input(), core::Uuid());
  clock_.Advance(std::chrono::seconds(1));
  // Times are T0 for the first package, T0+1s for the second and T0+2s for this save, which moves
  // the older package ahead in the newest-first list.
  store_->SavePackage(ctx_, first, 1, Input());

  auto list = store_->ListPackages(ctx_);
  // An id not in the list gives list.size(), so the strict comparison below also proves that
  // `first` is present before it is used as an index.
  auto pos = [&](const core::Uuid& id) {
    return std::find_if(list.begin(), list.end(), [&](auto& s) { return s.id == id; }) -
           list.begin();
  };
  EXPECT_LT(pos(first), pos(second));
  EXPECT_EQ(list[pos(first)].updated_at, T0() + std::chrono::seconds(2));

  // An attachment does not block deletion; an issued document, inserted further down, does.
  store_->AddAttachment(ctx_, second, "a", "text/plain", "a");
  store_->DeletePackage(ctx_, second);
  EXPECT_KIND(store_->GetPackage(ctx_, second), ErrNotFound);
  EXPECT_KIND(store_->DeletePackage(ctx_, second), ErrNotFound);

  testing::InsertIssued(DbPool(), first);
  EXPECT_KIND(store_->DeletePackage(ctx_, first), ErrHasIssuedDocuments);
  EXPECT_EQ(store_->GetPackage(ctx_, first).input.nodes.size(), 2u);
}

TEST_F(StoreTest, BuyerProfileWithAndWithoutCompany) {
  // Expects that no profile has been stored yet; the result is then an empty party and not an
  // error.
  BuyerProfileView empty = store_->BuyerProfileWithSource(ctx_);
  EXPECT_EQ(empty.party, Party{});
  EXPECT_FALSE(empty.name_from_company);
  EXPECT_FALSE(empty.tax_id_from_company);

  store_->SaveBuyerProfile(ctx_, Party{" Own Co ", " 87654321 ", " Ann ", " 02 ", " a@b "});
  EXPECT_EQ(store_->BuyerProfile(ctx_), (Party{"Own Co", "87654321", "Ann", "02", "a@b"}));

  companyconnection::CompanyBinding b;
  b.InstallationID = core::Uuid::New().String();
  // TaxID is left unset, so the company supplies the name while the stored tax id still shows
  // through, and the two source flags differ.
  b.OrganizationName = "Bound Org";
  bindings_.binding = b;
  BuyerProfileView bound = store_->BuyerProfileWithSource(ctx_);
  EXPECT_EQ(bound.party, (Party{"Bound Org", "87654321", "Ann", "02", "a@b"}));
  EXPECT_TRUE(bound.name_from_company);
  EXPECT_FALSE(bound.tax_id_from_company);

  // While bound the stored row carries the company's values.
  bindings_.binding->TaxID = "11112222";
  store_->SaveBuyerProfile(ctx_, Party{"Typed", "99999999", "Bo", "", ""});
  // With the binding gone, the profile shows what was stored: the company's name and tax id
  // replaced the typed ones, while contact "Bo" was kept.
  bindings_.binding.reset();
  EXPECT_EQ(store_->BuyerProfile(ctx_), (Party{"Bound Org", "11112222", "Bo", "", ""}));

  // Only ErrCompanyBindingNotFound means unbound. Any other load failure must reach the caller, in
  // reading and in saving, and the stored row stays as it was.
  bindings_.fail = core::Error("binding table unreadable");
  EXPECT_THROW(store_->BuyerProfile(ctx_), core::Error);
  EXPECT_THROW(store_->SaveBuyerProfile(ctx_, Party{}), core::Error);
  bindings_.fail.reset();
  EXPECT_EQ(store_->BuyerProfile(ctx_).name, "Bound Org");

  EXPECT_KIND(store_->SaveBuyerProfile(ctx_, Party{std::string("\0", 1), "", "", "", ""}),
              ErrInvalidInput);
  // An empty party is valid input and clears the profile, unlike a name holding a NUL.
  store_->SaveBuyerProfile(ctx_, Party{});
  EXPECT_EQ(store_->BuyerProfile(ctx_), Party{});
}

}  // namespace
}  // namespace rfq
