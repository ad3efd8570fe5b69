#pragma once
// The floating figure: a small frameless window with the penguin that stays above other windows
// on every desktop and never takes the keyboard focus, so that the text field the user types in
// keeps it. A click starts a hands-free dictation or finishes the running one, a right-click (or
// Control-click) opens the program's menu, and dragging moves the window.
//
// Settings (UserDefaults): "visaFiguren" (Bool, shown when missing or not a Bool) and
// "figurensPosition", the window's top-left corner in screen coordinates written "{x, y}".
// The window is created on the first show() and kept for the rest of the run; hide() only
// orders it out. When the screens change, a window no longer visible enough goes back to its
// default place, 20 points in from the bottom-right corner of the main screen's free area.
// Without a compositing manager the window is shaped to the penguin, so that it does not stand
// on a black rectangle; it follows a compositor coming and going.
//
// The dictation controller and the menu are reached through callbacks, set by whoever starts
// the program. Main thread only.

#include <QPointF>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/core/UserDefaults.hpp"
#include "tamberlo/ui/PenguinView.hpp"
#include "tamberlo/x11/CompositorWatch.hpp"

class QMenu;

namespace tamberlo {

// The window class: frameless, on top, never focused or activated by a click.
class FigureWindow : public QWidget {
    Q_OBJECT

public:
    explicit FigureWindow(QWidget* parent = nullptr);
};

// The view inside the window: hosts the penguin and turns mouse input into click, drag, move
// and menu callbacks. Positions are screen coordinates of the pointer.
class FigureHost : public QWidget {
    Q_OBJECT

public:
    // Movements shorter than this from the press never move the window.
    static constexpr double dragThreshold = 4;

    explicit FigureHost(QWidget* parent = nullptr);

    std::function<void()> onClick;                     // a press and release without a drag
    std::function<void(QPoint)> onMoved;               // the window's new top-left after a drag
    std::function<void(QPoint, QWidget*)> onMenu;      // pointer position and the view

    std::optional<QPointF> start;  // pointer at the press; none when no press is tracked
    std::optional<QPoint> origin;  // the window's top-left at the press
    bool dragged = false;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class Figure : public QObject {
    Q_OBJECT

public:
    static constexpr const char* key = "figurensPosition";
    static constexpr const char* shownKey = "visaFiguren";
    static constexpr int padding = 30;  // around the 136 × 156 penguin
    static constexpr QSize windowSize{136 + 2 * padding, 156 + 2 * padding};
    static constexpr int edgeInset = 20;    // of the default place from the screen's edges
    static constexpr int visibleInset = 40;  // how far in from its edges the window must be seen

    // Where the screens are: the free area (without panels) of each screen in the system's
    // order, and that of the main screen.
    struct Screens {
        std::function<std::vector<QRect>()> visibleFrames;
        std::function<std::optional<QRect>()> mainVisibleFrame;
        static Screens system();
    };

    explicit Figure(UserDefaults defaults = UserDefaults::standard(), Screens screens = Screens::system(),
                    QObject* parent = nullptr);
    ~Figure() override;

    // The one figure of the program, created on first use.
    static Figure& shared();

    // The pill's model the penguin follows; used when the window is made (a figure without one
    // shows a penguin at rest). Must outlive the figure.
    void setModel(HUDModel* model);
    // What a click does: start or finish a dictation.
    void setOnClick(std::function<void()> onClick);
    // Fills the menu of a right-click (the menu-bar menu's items); without it there is no menu.
    void setMenuFiller(std::function<void(QMenu&)> fill);

    // The "visaFiguren" setting, read afresh.
    bool isShown() const;
    // Stores the "visaFiguren" setting (the menu's show/hide toggle); the window is left as it is.
    void storeShown(bool shown) const;
    // Creates the window on first use, keeps it on screen and brings it up without taking focus.
    void show();
    // Orders the window out; a later show() brings the same window back.
    void hide();
    // Moves the window back to the default place (and stores it) when no screen shows enough of it.
    void keepOnScreen();

    // The window, once made.
    QWidget* panel() const { return panel_; }
    FigureHost* host() const { return host_; }
    PenguinView* penguin() const { return penguin_; }

    // The default place for a window of `windowSize` on a screen with free area `visibleFrame`.
    static QPoint defaultPlace(const QRect& visibleFrame);
    // "{x, y}" and back; text that does not parse gives (0, 0), a missing second number 0.
    static std::string pointString(QPoint point);
    static QPoint pointFromString(const std::string& text);

private:
    void make();
    void watchScreens();
    void showMenu(QPoint at, QWidget* view);

    UserDefaults defaults_;
    Screens screens_;
    HUDModel* model_ = nullptr;
    std::unique_ptr<HUDModel> ownModel_;
    std::function<void()> onClick_;
    std::function<void(QMenu&)> fillMenu_;
    QPointer<FigureWindow> panel_;
    QPointer<FigureHost> host_;
    QPointer<PenguinView> penguin_;
    CompositorWatch::Subscription compositorChanges_;
};

}  // namespace tamberlo
