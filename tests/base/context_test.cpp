/*
 * Exercises Context as a tree: values, cancellation and deadlines pass from a context to those
 * derived from it, and nothing flows back up. The tests build small families with WithValue,
 * WithCancel and WithTimeout, then look at each member separately. Where time matters, they wait
 * in WaitFor, which reports whether the context ended within the given limit.
 */
#include "sdk/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace rowcast {
namespace {

constexpr ContextKey kName{"name"};
constexpr ContextKey kOther{"other"};

TEST(ContextTest, ValuesAreTypedAndHiddenByLaterOnes) {
  Context root;
  Context a = root.WithValue(kName, std::string("first"));
  Context b = a.WithValue(kName, std::string("second")).WithValue(kOther, 5);
  EXPECT_EQ(*a.Value<std::string>(kName), "first");
  EXPECT_EQ(*b.Value<std::string>(kName), "second");
  // The nearest kName holds the string "second"; asking for an int neither converts it nor
  // searches on.
  EXPECT_EQ(b.Value<int>(kName), nullptr);  // wrong type reads as absent
  EXPECT_EQ(*b.Value<int>(kOther), 5);
  EXPECT_EQ(root.Value<std::string>(kName), nullptr);
  EXPECT_EQ(a.Value<int>(kOther), nullptr);
}

TEST(ContextTest, CancelReachesDescendantsButNotParents) {
  auto [parent, cancel_parent] = Context().WithCancel();
  auto [child, cancel_child] = parent.WithValue(kName, 1).WithCancel();
  auto [sibling, cancel_sibling] = parent.WithCancel();
  // The child goes first, while its parent is still live; after cancel_parent the two could no
  // longer be told apart.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().error().text(), "context canceled");
  // A context derived from a cancelled one starts done.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineEndsTheContextAndIsInherited) {
  auto [ctx, cancel] = Context().WithTimeout(std::chrono::milliseconds(20));
  auto [longer, cancel_longer] = ctx.WithTimeout(std::chrono::hours(1));
  // One hour would outlast the parent, so the child takes over the parent's 20 ms deadline.
  EXPECT_EQ(longer.Deadline(), ctx.Deadline());
  EXPECT_FALSE(ctx.Done());
  // The ten seconds are only an upper bound: the inherited deadline ends this wait after about 20
  // ms.
  EXPECT_TRUE(longer.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(ctx.Err().error().text(), "context deadline exceeded");
  EXPECT_EQ(longer.Err().error().text(), "context deadline exceeded");
  cancel();
  cancel_longer();
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  auto [child, cancel_child] = ctx.WithCancel();
  // The thread keeps its own copy of the cancel function, and jthread joins at the end of the
  // scope, before ctx is destroyed.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(Context().WaitFor(std::chrono::milliseconds(1)));
  cancel_child();
}

}  // namespace
}  // namespace rowcast
