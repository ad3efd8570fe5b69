// The pill's window on a real X server: where it appears, and that it takes no input.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "support/ManualClock.hpp"
#include "support/QtEventLoop.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/MainLoop.hpp"
#include "tamberlo/ui/HUDWindow.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

using tamberlo::HUDModel;
using tamberlo::HUDPanel;
using tamberlo::HUDWindow;

namespace {

// An ordinary window that counts the clicks it receives.
class ClickTarget : public QWidget {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class HUDWindowOnScreenTest : public testing::Test {
protected:
    HUDWindowOnScreenTest() : display(XOpenDisplay(testsupport::testDisplayName().c_str())) {}
    ~HUDWindowOnScreenTest() override {
        if (display) XCloseDisplay(display);
    }

    void movePointer(int x, int y) {
        XTestFakeMotionEvent(display, 0, x, y, CurrentTime);
        XSync(display, False);
    }

    // The window's position on the root window, as the server has it.
    QPoint serverPosition(WId window) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, static_cast<Window>(window), DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return {x, y};
    }

    bool isViewable(WId window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, static_cast<Window>(window), &attributes);
        return attributes.map_state == IsViewable;
    }

    Display* display;
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    HUDWindow* window = nullptr;
    HUDPanel panel{tamberlo::QtMainLoop::shared(), clock, [this](HUDModel& model) {
                       auto made = std::make_unique<HUDWindow>(model, clock);
                       window = made.get();
                       return made;
                   }};
};

}  // namespace

TEST_F(HUDWindowOnScreenTest, AppearsAtTheTopCentreOfTheScreenUnderThePointer) {
    ASSERT_NE(display, nullptr);
    movePointer(700, 400);
    panel.show(HUDModel::Writing{});
    ASSERT_NE(window, nullptr);
    const WId id = window->widget().winId();
    ASSERT_TRUE(testsupport::spinUntil([&] { return isViewable(id); }));
    QScreen* screen = QGuiApplication::screenAt(QPoint(700, 400));
    ASSERT_NE(screen, nullptr);
    const QRect free = screen->availableGeometry();
    EXPECT_EQ(serverPosition(id), QPoint(free.left() + free.width() / 2 - 260, free.top() - 8));

    // Outside the window manager's care, so it is never focused, moved or decorated.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, static_cast<Window>(id), &attributes);
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_EQ(QSize(attributes.width, attributes.height), QSize(520, 112));

    panel.hide();
    EXPECT_TRUE(testsupport::spinUntil([&] { return !isViewable(id); }));
}

TEST_F(HUDWindowOnScreenTest, ClicksGoThroughToTheWindowBelowAndTheFocusStays) {
    ASSERT_NE(display, nullptr);
    ClickTarget below;
    below.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    below.setGeometry(0, 0, 1024, 300);
    below.show();
    ASSERT_TRUE(testsupport::spinUntil([&] { return isViewable(below.winId()); }));

    movePointer(512, 400);
    panel.show(HUDModel::Done{"3 ord inklistrade"});
    const WId id = window->widget().winId();
    ASSERT_TRUE(testsupport::spinUntil([&] { return isViewable(id); }));
    // The server knows no input region for the pill: nothing of it can be hit.
    int count = -1, ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, static_cast<Window>(id), ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0);
    if (rectangles) XFree(rectangles);

    // A click in the middle of the pill lands in the window underneath.
    const QPoint centre = window->widget().geometry().center();
    movePointer(centre.x(), centre.y());
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(testsupport::spinUntil([&] { return below.presses == 1; }));
    EXPECT_FALSE(window->widget().isActiveWindow());
    EXPECT_NE(QGuiApplication::focusWindow(), window->widget().windowHandle());
    panel.hide();
}
