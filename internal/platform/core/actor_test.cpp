#include "internal/platform/core/actor.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ActorIDTest, NilOrMissingMeansNoUser) {
  Context root;
  EXPECT_FALSE(ActorID(root).has_value());
  EXPECT_FALSE(ActorID(WithActorID(root, Uuid())).has_value());

  Uuid id = Uuid::New();
  Context signed_in = WithActorID(root, id);
  ASSERT_TRUE(ActorID(signed_in).has_value());
  EXPECT_EQ(*ActorID(signed_in), id);
  // Children see it; the parent does not.
  auto [child, cancel] = signed_in.WithCancel();
  EXPECT_EQ(ActorID(child), id);
  EXPECT_FALSE(ActorID(root).has_value());
  // A later nil entry hides an earlier id.
  EXPECT_FALSE(ActorID(WithActorID(signed_in, Uuid())).has_value());
}

}  // namespace
}  // namespace core
