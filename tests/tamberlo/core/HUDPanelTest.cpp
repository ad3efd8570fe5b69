/*
 * Drives a panel by hand through a manual main loop, whose clock moves only on advance(), and a
 * window that records calls instead of drawing. Each show() sets the model's phase and may
 * schedule a hide, so the tests advance the loop and then compare the model with the window
 * counts.
 */
#include "tamberlo/core/HUDPanel.hpp"

#include <gtest/gtest.h>

#include "support/ManualMainLoop.hpp"

using namespace std::chrono_literals;
using tamberlo::HUDModel;
using tamberlo::HUDPanel;

namespace {

// A window that only counts what it was asked to do.
struct WindowLog {
    int made = 0;
    int presented = 0;
    int dismissed = 0;
    bool onScreen = false;
};

// Writes into a log owned by the test, so the counts can still be read after the panel has
// destroyed its window. The log must outlive the window.
class CountingWindow final : public HUDPanel::Window {
public:
    explicit CountingWindow(WindowLog& log) : log_(log) { ++log_.made; }
    void present() override {
        ++log_.presented;
        log_.onScreen = true;
    }
    void dismiss() override {
        ++log_.dismissed;
        log_.onScreen = false;
    }

private:
    WindowLog& log_;
};

class HUDPanelTest : public testing::Test {
protected:
    std::shared_ptr<testsupport::ManualMainLoop> loop = std::make_shared<testsupport::ManualMainLoop>();
    WindowLog windows;
    // Declared after `loop` and `windows` because it is built from them and must be destroyed
    // before them.
    HUDPanel panel{loop, loop->clock(), [this](HUDModel&) { return std::make_unique<CountingWindow>(windows); }};
    HUDModel& model = panel.model();
};

}  // namespace

TEST_F(HUDPanelTest, HideBeforeAnyShowZeroesTheLevelsAndMakesNoWindow) {
    // Without a level above zero here, the all-zero check below would pass even if hide() cleared
    // nothing.
    model.push(0.7f);
    panel.hide();
    EXPECT_EQ(model.phase(), HUDModel::Phase(HUDModel::Hidden{}));
    EXPECT_EQ(model.levels(), std::vector<float>(32, 0.0f));
    EXPECT_FALSE(panel.hasWindow());
    EXPECT_EQ(windows.made, 0);
}

TEST_F(HUDPanelTest, TheWindowIsMadeOnceAndOnlyOrderedOut) {
    panel.show(HUDModel::Writing{});
    panel.hide();
    panel.show(HUDModel::Done{"klart"});
    EXPECT_EQ(windows.made, 1);
    EXPECT_EQ(windows.presented, 2);
    EXPECT_EQ(windows.dismissed, 1);
    EXPECT_TRUE(windows.onScreen);
}

TEST_F(HUDPanelTest, TheClockRestartsOnlyWhenListeningBegins) {
    const auto t0 = loop->clock()->now();
    loop->advance(2s);
    panel.show(HUDModel::Listening{false});
    EXPECT_EQ(model.started(), t0 + 2s);
    loop->advance(1s);
    panel.show(HUDModel::Listening{true});  // hands-free switch keeps the clock
    EXPECT_EQ(model.started(), t0 + 2s);
    panel.show(HUDModel::Waiting{});
    loop->advance(1s);
    panel.show(HUDModel::Listening{true});  // listening again after waiting: a new period
    // The advances so far are 2 s, 1 s and 1 s, so the new period starts at t0 + 4 s.
    EXPECT_EQ(model.started(), t0 + 4s);
    panel.show(HUDModel::Writing{});
    loop->advance(1s);
    panel.show(HUDModel::Listening{false});
    EXPECT_EQ(model.started(), t0 + 5s);
}

TEST_F(HUDPanelTest, AShowWithoutDelayCancelsAPendingHide) {
    panel.show(HUDModel::Problem{"fel"}, 4s);
    loop->advance(1s);
    panel.show(HUDModel::Writing{});
    EXPECT_FALSE(panel.isHidePending());
    // The cancelled hide had 3 s left, so 10 s would certainly have reached it.
    loop->advance(10s);
    EXPECT_EQ(model.phase(), HUDModel::Phase(HUDModel::Writing{}));
    EXPECT_TRUE(windows.onScreen);
}

TEST_F(HUDPanelTest, OnlyTheLatestDelayHides) {
    panel.show(HUDModel::Problem{"Avbrutet – inget skrevs"}, 1.2s);
    panel.show(HUDModel::Problem{"Mikrofonen startade inte."}, 4s);
    // Both delays count from the same instant, as the loop has not moved between the calls. Still
    // being visible at 3999 ms shows that the 1.2 s hide was dropped, and one more millisecond
    // reaches the 4 s one.
    loop->advance(3999ms);
    EXPECT_EQ(model.phase(), HUDModel::Phase(HUDModel::Problem{"Mikrofonen startade inte."}));
    EXPECT_TRUE(windows.onScreen);
    loop->advance(1ms);
    EXPECT_EQ(model.phase(), HUDModel::Phase(HUDModel::Hidden{}));
    EXPECT_FALSE(windows.onScreen);
}

TEST_F(HUDPanelTest, HidingKeepsTheNumberOfLevels) {
    // Five levels instead of the usual 32 expose a hide that resets to a fixed size.
    model.setLevels(std::vector<float>(5, 0.5f));
    panel.show(HUDModel::Listening{false});
    panel.hide();
    EXPECT_EQ(model.levels(), std::vector<float>(5, 0.0f));
}

TEST_F(HUDPanelTest, APendingHideNeverOutlivesThePanel) {
    // Has its own log, declared before the panel so that it is destroyed after it.
    WindowLog log;
    auto shortLived = std::make_unique<HUDPanel>(loop, loop->clock(),
                                                 [&log](HUDModel&) { return std::make_unique<CountingWindow>(log); });
    shortLived->show(HUDModel::Done{"klart"}, 1s);
    shortLived.reset();
    loop->advance(2s);  // the hide would reach the freed panel if it ran
    EXPECT_EQ(log.dismissed, 0);
}
