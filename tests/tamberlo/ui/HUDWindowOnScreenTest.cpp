// The pill's window on a real X server: where it appears, and that it takes no input.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <cmath>
#include <vector>

#include "support/ManualClock.hpp"
#include "support/QtEventLoop.hpp"
#include "support/X11FakeCompositor.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/core/MainLoop.hpp"
#include "tamberlo/ui/HUDView.hpp"
#include "tamberlo/ui/HUDWindow.hpp"
#include "tamberlo/x11/CompositorWatch.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"

using tamberlo::HUDModel;
using tamberlo::HUDPanel;
using tamberlo::HUDView;
using tamberlo::HUDWindow;

namespace {

// An ordinary window that counts the clicks it receives.
class ClickTarget : public QWidget {
public:
    int presses = 0;

protected:
    // Without a call to the base handler the event stays accepted, and one press with its release
    // counts as 1.
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// The fixture opens its own X connection beside Qt's, so position, size, shape and map state are
// read from the server and not from what Qt believes. The panel makes the window through a factory
// that also leaves a pointer to it here.
class HUDWindowOnScreenTest : public testing::Test {
protected:
    // XOpenDisplay gives null when no server answers, so each test asserts display before it uses
    // any helper.
    HUDWindowOnScreenTest() : display(XOpenDisplay(testsupport::testDisplayName().c_str())) {}
    ~HUDWindowOnScreenTest() override {
        if (display) XCloseDisplay(display);
    }

    void movePointer(int x, int y) {
        XTestFakeMotionEvent(display, 0, x, y, CurrentTime);
        // Xlib only queues the motion request. XSync sends it and waits until the server has
        // handled it, so the pointer is in place before the next call looks for it.
        XSync(display, False);
    }

    // The window's position on the root window, as the server has it.
    QPoint serverPosition(WId window) {
        int x = 0, y = 0;
        Window child = 0;
        // Translating the window's own (0, 0) gives root coordinates whatever parents lie between
        // the window and the root.
        XTranslateCoordinates(display, static_cast<Window>(window), DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return {x, y};
    }

    bool isViewable(WId window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, static_cast<Window>(window), &attributes);
        // IsViewable needs the window and all its ancestors to be mapped; being mapped itself is
        // not enough.
        return attributes.map_state == IsViewable;
    }

    QSize serverSize(WId window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, static_cast<Window>(window), &attributes);
        return {attributes.width, attributes.height};
    }

    // The window's outline as the server draws it: its rectangles, in window coordinates.
    std::vector<QRect> boundingShape(WId window) {
        int count = 0, ordering = 0;
        // An unshaped window is reported as one rectangle of its full size, so a single rectangle
        // means no shape and several mean a cut outline.
        XRectangle* rectangles = XShapeGetRectangles(display, static_cast<Window>(window), ShapeBounding, &count, &ordering);
        std::vector<QRect> shape;
        for (int i = 0; i < count; ++i)
            shape.emplace_back(rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
        if (rectangles) XFree(rectangles);
        return shape;
    }

    static bool covers(const std::vector<QRect>& shape, QPoint point) {
        for (const QRect& rectangle : shape)
            if (rectangle.contains(point)) return true;
        return false;
    }

    Display* display;
    std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
    tamberlo::CompositorWatch compositor{testsupport::testDisplayName()};
    // Borrowed: ownership leaves the factory in the returned pointer. It is declared before panel
    // so that its null initialiser runs first and cannot wipe out a value the factory has stored.
    HUDWindow* window = nullptr;
    // Declared last because the factory uses clock, compositor and window. Members are destroyed
    // in reverse order, so the panel goes while these still exist.
    HUDPanel panel{tamberlo::QtMainLoop::shared(), clock, [this](HUDModel& model) {
                       auto made = std::make_unique<HUDWindow>(model, clock, compositor);
                       window = made.get();
                       return made;
                   }};
};

}  // namespace

TEST_F(HUDWindowOnScreenTest, AppearsAtTheTopCentreOfTheScreenUnderThePointer) {
    ASSERT_NE(display, nullptr);
    // The compositor runs before the pill is shown, so the window is expected at its full 520 ×
    // 112.
    testsupport::X11FakeCompositor running(testsupport::testDisplayName());
    movePointer(700, 400);
    panel.show(HUDModel::Writing{});
    ASSERT_NE(window, nullptr);
    const WId id = window->widget().winId();
    // Mapping is asynchronous; geometry is read only after the server reports the window viewable.
    ASSERT_TRUE(testsupport::spinUntil([&] { return isViewable(id); }));
    QScreen* screen = QGuiApplication::screenAt(QPoint(700, 400));
    ASSERT_NE(screen, nullptr);
    const QRect free = screen->availableGeometry();
    // 260 is half of the width 520. A free area 1024 wide starting at 0 gives x = 512 - 260 = 252,
    // and the window starts 8 above the free area's top.
    EXPECT_EQ(serverPosition(id), QPoint(free.left() + free.width() / 2 - 260, free.top() - 8));

    // Outside the window manager's care, so it is never focused, moved or decorated.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, static_cast<Window>(id), &attributes);
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_EQ(QSize(attributes.width, attributes.height), QSize(520, 112));

    EXPECT_EQ(boundingShape(id), std::vector<QRect>{QRect(0, 0, 520, 112)});  // not shaped

    // A pill wider than the window's 520 gets a wider window, not a cut one.
    panel.show(HUDModel::Listening{true});
    const double wide = HUDView::layout(HUDModel::Listening{true}, std::chrono::seconds(0)).window.width();
    // Were the pill no wider than 520, the two checks below would say nothing about growing.
    ASSERT_GT(wide, 520);
    EXPECT_TRUE(testsupport::spinUntil([&] { return serverSize(id).width() == static_cast<int>(std::ceil(wide)); }));
    // The width is rounded up to whole pixels and then halved as an integer: a width of 601 would
    // move the left edge 300 from the centre.
    EXPECT_EQ(serverPosition(id).x(), free.left() + free.width() / 2 - static_cast<int>(std::ceil(wide)) / 2);

    panel.hide();
    EXPECT_TRUE(testsupport::spinUntil([&] { return !isViewable(id); }));
}

TEST_F(HUDWindowOnScreenTest, WithoutACompositorTheWindowIsJustThePillShapedToIt) {
    ASSERT_NE(display, nullptr);
    movePointer(512, 400);
    panel.show(HUDModel::Done{"3 ord inklistrade"});
    const WId id = window->widget().winId();
    ASSERT_TRUE(testsupport::spinUntil([&] { return isViewable(id); }));
    const auto layout = HUDView::layout(HUDModel::Done{"3 ord inklistrade"}, std::chrono::seconds(0));
    // toAlignedRect gives the smallest whole-pixel rectangle that contains the pill, so fractional
    // edges are not cut off.
    const QRect pill = layout.pill.toAlignedRect();
    EXPECT_TRUE(window->isShapedToPill());
    EXPECT_EQ(serverSize(id), pill.size());  // no box around it to cover a title bar below
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    // Adding the pill's offset inside the full window keeps the pill at the same place on the
    // screen in both modes.
    EXPECT_EQ(serverPosition(id), QPoint(free.left() + free.width() / 2 - 260, free.top() - 8) + pill.topLeft());
    auto shape = boundingShape(id);
    // A rounded outline cannot be described by one rectangle.
    EXPECT_GT(shape.size(), 1U);
    EXPECT_FALSE(covers(shape, QPoint(1, 1)));  // the rounded end leaves the corner out
    EXPECT_FALSE(covers(shape, QPoint(pill.width() - 2, pill.height() - 2)));
    EXPECT_TRUE(covers(shape, QPoint(pill.width() / 2, pill.height() / 2)));
    EXPECT_TRUE(covers(shape, QPoint(pill.width() / 2, 1)));

    // A compositor starts while the pill is up: the whole window again, unshaped; and back.
    auto running = std::make_unique<testsupport::X11FakeCompositor>(testsupport::testDisplayName());
    EXPECT_TRUE(testsupport::spinUntil([&] { return serverSize(id) == QSize(520, 112); }));
    EXPECT_EQ(boundingShape(id), std::vector<QRect>{QRect(0, 0, 520, 112)});
    // Destroying the compositor must bring back the small shaped window without another call to
    // show.
    running.reset();
    EXPECT_TRUE(testsupport::spinUntil([&] { return serverSize(id) == pill.size(); }));
    EXPECT_GT(boundingShape(id).size(), 1U);
    panel.hide();
}

TEST_F(HUDWindowOnScreenTest, ClicksGoThroughToTheWindowBelowAndTheFocusStays) {
    ASSERT_NE(display, nullptr);
    ClickTarget below;
    // Bypassing the window manager puts this window exactly where setGeometry says, across the top
    // of the screen where the pill will appear.
    below.setWindowFlags(Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    below.setGeometry(0, 0, 1024, 300);
    below.show();
    // It must be up before the pill is shown, so that the pill is stacked above it.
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
    // A top-level widget's geometry is in screen coordinates, so its centre can be used directly
    // as a pointer position.
    movePointer(centre.x(), centre.y());
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    // The click goes from the server back to Qt as an event, so the loop has to run before it is
    // counted.
    EXPECT_TRUE(testsupport::spinUntil([&] { return below.presses == 1; }));
    EXPECT_FALSE(window->widget().isActiveWindow());
    EXPECT_NE(QGuiApplication::focusWindow(), window->widget().windowHandle());
    panel.hide();
}
