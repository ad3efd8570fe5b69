/*
 * Follows one SetupWindow through show, move, close and show again, and requires the same widget
 * to return where it was left.
 */
#include "tamberlo/ui/SetupWindow.hpp"

#include <gtest/gtest.h>

#include <QWidget>

#include "FakeSetupSystem.hpp"
#include "ManualTimers.hpp"
#include "tamberlo/ui/SetupModel.hpp"
#include "tamberlo/ui/SetupView.hpp"

namespace tamberlo {
namespace {

TEST(SetupWindowTest, ShowMakesOneFixedWindowAndKeepsItWhereTheUserLeftIt) {
    testsupport::FakeSetupSystem fake;
    testsupport::ManualTimers timers;
    SetupModel model(fake.system());
    SetupWindow window(model, timers.start());
    // The widget is created by the first show(), not by the constructor.
    EXPECT_EQ(window.window(), nullptr);

    window.show();
    QWidget* first = window.window();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->size(), QSize(560, 560));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(first->minimumSize(), first->maximumSize());
    EXPECT_EQ(first->windowTitle(), "Tamberlo");
    EXPECT_EQ(window.view()->window(), first);

    first->move(first->pos() + QPoint(40, 30));
    const QPoint moved = first->pos();
    // Closing must only hide the widget: the raw pointer is used again below, and the next show()
    // has to return the same object with its position.
    first->close();
    EXPECT_FALSE(first->isVisible());
    fake.state->microphone = true;
    window.show();
    EXPECT_EQ(window.window(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->pos(), moved);
    EXPECT_TRUE(model.micReady()) << "show() refreshes the model";
}

}  // namespace
}  // namespace tamberlo
