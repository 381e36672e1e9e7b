// Preconstruction's hand-over delivered to the real receiver.
#include <gtest/gtest.h>

#include "internal/precon/store.h"
#include "internal/rfq/store.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

class HandoverTest : public dbtest::MigratedSuite {};

// Follows the order a hand-over needs: lines are confirmed, the sheet is frozen as revision 1, and
// quantities of that revision are then transferred.
TEST_F(HandoverTest, HandedOverLinesBecomeADraftPackage) {
  core::Context ctx;
  core::FakeClock clock(testing::T0() + std::chrono::microseconds(1500));
  testing::FakeBindings bindings;
  Store rfq(DbPool(), clock, bindings);
  precon::Store precon(DbPool(), clock);

  precon::Project project = precon.CreateProject(ctx, "P");
  // The name ends in a space, yet the package title is expected to have a single space before
  // "r1".
  core::Uuid sheet = precon.CreateSheet(ctx, project.id, "Level 3 ").id;
  core::Uuid pipe = precon.AddLine(ctx, sheet, {"WORK_ITEM", "Pipe", "DN50", "m", "12.50", "s"});
  core::Uuid valve = precon.AddLine(ctx, sheet, {"RESOURCE", "Valve", "", "pc", "3", "fit"});
  precon.ConfirmLine(ctx, "Ann", pipe);
  precon.ConfirmLine(ctx, "Ann", valve);
  precon.CreateSheetRevision(ctx, "Ann", sheet);

  precon::Delivery d =
      precon.InitiateTransfer(ctx, sheet, 1, {{pipe, "10"}, {valve, "3"}}, "Ann", rfq);
  // A receiver's failure comes back in the delivery instead of being thrown, so it is checked
  // before the package id is used.
  ASSERT_FALSE(d.receiver_error) << d.receiver_error->Text();
  ASSERT_TRUE(d.result.draft_package_id);

  Package p = rfq.GetPackage(ctx, *d.result.draft_package_id);
  EXPECT_EQ(p.input.title, "Level 3 r1");
  ASSERT_EQ(p.input.nodes.size(), 2u);
  EXPECT_EQ(p.input.nodes[0].name, "Pipe");
  EXPECT_EQ(p.input.nodes[0].quantity, "10");
  EXPECT_EQ(p.input.nodes[1].name, "Valve");

  auto plan = rfq.PackagePlanning(ctx, p.id);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].source_line_id, pipe);
  EXPECT_EQ(plan[0].confirmed_quantity, "12.50");
  // Of the confirmed 12.50 the transfer took 10, which leaves 2.5. The confirmed quantity keeps
  // its written form, while the computed one drops the trailing zero.
  EXPECT_EQ(plan[0].remaining, "2.5");

  // Delivering the stored bytes again answers the same package.
  precon::Delivery again = precon.RetryTransfer(ctx, d.result.transfer_id, rfq);
  EXPECT_EQ(again.result.draft_package_id, d.result.draft_package_id);
}

}  // namespace
}  // namespace rfq
