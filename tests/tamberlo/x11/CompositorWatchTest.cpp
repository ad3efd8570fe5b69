/*
 * Runs a watch against a fake compositor on the test display, checking that the state it reports
 * and the values its callback receives stay in step, then checks the answer given when the display
 * is absent.
 */
#include "tamberlo/x11/CompositorWatch.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/QtEventLoop.hpp"
#include "support/X11FakeCompositor.hpp"
#include "support/XvfbServer.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

namespace tamberlo {
namespace {

using FakeCompositor = testsupport::X11FakeCompositor;

TEST(CompositorWatch, FollowsACompositorComingAndGoing) {
    CompositorWatch watch(testsupport::testDisplayName());
    std::vector<bool> seen;
    auto subscription = watch.watch([&](bool compositing) { seen.push_back(compositing); });
    EXPECT_FALSE(watch.isCompositing());

    auto compositor = std::make_unique<FakeCompositor>(testsupport::testDisplayName());
    watch.processPendingEvents(true);
    EXPECT_TRUE(watch.isCompositing());
    // A single entry also shows that subscribing did not report the false state that held at the
    // time.
    EXPECT_EQ(seen, std::vector<bool>{true});

    compositor.reset();  // it quits: its selection goes with its connection
    // No processPendingEvents call here: the change has to arrive through the event loop while
    // spinUntil waits.
    EXPECT_TRUE(testsupport::spinUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    EXPECT_FALSE(watch.isCompositing());

    // Ends the callback only; the watch keeps tracking, so isCompositing still turns true below.
    subscription.reset();
    compositor = std::make_unique<FakeCompositor>(testsupport::testDisplayName());
    watch.processPendingEvents(true);
    EXPECT_TRUE(watch.isCompositing());
    EXPECT_EQ(seen.size(), 2U);  // no longer called
}

TEST(CompositorWatch, WithoutADisplayThereIsNothingToWorkAround) {
    CompositorWatch watch(testsupport::XvfbServer::absentDisplayName());
    // Unlike a reachable display with no compositor, which gives false above.
    EXPECT_TRUE(watch.isCompositing());
    auto subscription = watch.watch([](bool) {});
    watch.processPendingEvents(true);
    EXPECT_TRUE(watch.isCompositing());
}

}  // namespace
}  // namespace tamberlo
