// The floating figure's window as the X server and a window manager see it.

#include <gtest/gtest.h>

#include <QTest>
#include <QScreen>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <vector>

#include "support/QtEventLoop.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/X11FakeCompositor.hpp"
#include "tamberlo/x11/X11TestDisplay.hpp"
#include "tamberlo/ui/Figure.hpp"

namespace tamberlo {
namespace {

// The 32-bit items of a window property (Xlib hands them over as longs).
std::vector<unsigned long> property(Display* display, Window window, const char* name, Atom type) {
    Atom actualType = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, type, &actualType,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (format == 32) {
            // Xlib widens the 32-bit items to longs, sign-extending them.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i < count; ++i) values.push_back(items[i] & 0xFFFFFFFFUL);
        }
        XFree(data);
    }
    return values;
}

TEST(FigureWindowTest, FloatsOnEveryDesktopAndNeverTakesTheFocus) {
    testsupport::TemporaryDirectory folder;
    Figure figure(UserDefaults(folder / "Tamberlo.conf"));
    figure.show();
    QWidget* panel = figure.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));

    Display* display = XOpenDisplay(testsupport::testDisplayName().c_str());
    ASSERT_NE(display, nullptr);
    const auto window = static_cast<Window>(panel->winId());

    EXPECT_EQ(property(display, window, "_NET_WM_DESKTOP", XA_CARDINAL), std::vector<unsigned long>{0xFFFFFFFFUL});
    const auto states = property(display, window, "_NET_WM_STATE", XA_ATOM);
    for (const char* state : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE"}) {
        EXPECT_NE(std::find(states.begin(), states.end(), XInternAtom(display, state, False)), states.end()) << state;
    }
    // The window manager is told not to give it the keyboard.
    XWMHints* hints = XGetWMHints(display, window);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE(hints->flags & InputHint);
    EXPECT_FALSE(hints->input);
    XFree(hints);
    XCloseDisplay(display);

    // With nothing stored, it stands 20 points in from the bottom-right corner of the screen.
    const QRect screen = panel->screen()->availableGeometry();
    EXPECT_EQ(panel->pos(), QPoint(screen.right() + 1 - 196 - 20, screen.bottom() + 1 - 216 - 20));
    figure.hide();
}

// The window's outline as the server draws it.
std::vector<QRect> boundingShape(Display* display, Window window) {
    int count = 0, ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
    std::vector<QRect> shape;
    for (int i = 0; i < count; ++i) shape.emplace_back(rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height);
    if (rectangles) XFree(rectangles);
    return shape;
}

bool covers(const std::vector<QRect>& shape, QPoint point) {
    return std::any_of(shape.begin(), shape.end(), [&](const QRect& rectangle) { return rectangle.contains(point); });
}

TEST(FigureWindowTest, WithoutACompositorTheWindowIsShapedToThePenguin) {
    testsupport::TemporaryDirectory folder;
    Figure figure(UserDefaults(folder / "Tamberlo.conf"));
    figure.show();
    QWidget* panel = figure.panel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    Display* display = XOpenDisplay(testsupport::testDisplayName().c_str());
    const auto window = static_cast<Window>(panel->winId());
    const QPoint centre = figure.penguin()->penguinRect().center();

    // Its corners are empty padding, the penguin's middle is drawn.
    ASSERT_TRUE(testsupport::spinUntil([&] { return boundingShape(display, window).size() > 1; }));
    auto shape = boundingShape(display, window);
    EXPECT_FALSE(covers(shape, QPoint(2, 2)));
    EXPECT_FALSE(covers(shape, QPoint(panel->width() - 3, panel->height() - 3)));
    EXPECT_TRUE(covers(shape, centre));

    // A compositor starts: the whole window again, transparent where nothing is drawn.
    {
        testsupport::X11FakeCompositor compositor(testsupport::testDisplayName());
        EXPECT_TRUE(testsupport::spinUntil([&] { return boundingShape(display, window).size() == 1; }));
        EXPECT_EQ(boundingShape(display, window), std::vector<QRect>{QRect(QPoint(0, 0), panel->size())});
    }
    EXPECT_TRUE(testsupport::spinUntil([&] { return boundingShape(display, window).size() > 1; }));
    XCloseDisplay(display);
    figure.hide();
}

}  // namespace
}  // namespace tamberlo
