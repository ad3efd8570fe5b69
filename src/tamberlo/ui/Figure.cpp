/*
 * Keeps a small penguin window on the desktop and remembers where the user put it. The first
 * show() builds the window, restores its place and starts watching the screens; later screen
 * changes bring it back if it is out of sight. FigureHost sorts mouse events into click, drag and
 * menu, and make() connects these to the Figure's handlers and stored settings. A shared model
 * must be set before the first show(), since the view is bound to the model present then, whereas
 * the click and menu handlers are looked up at each use.
 */
#include "tamberlo/ui/Figure.hpp"

#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>

#include <charconv>
#include <cmath>

#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/ui/PenguinView.hpp"
#include "tamberlo/x11/X11WindowHints.hpp"

namespace tamberlo {

// The focus settings together leave the keyboard with the application in use, even when the figure
// appears or is clicked.
FigureWindow::FigureWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                          Qt::NoDropShadowWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    // Qt otherwise shows tooltips only in active windows, and this one is not meant to become
    // active.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setFocusPolicy(Qt::NoFocus);
}

FigureHost::FigureHost(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void FigureHost::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::RightButton) {
        if (onMenu) onMenu(event->globalPosition().toPoint(), this);
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (event->modifiers().testFlag(Qt::ControlModifier)) {
        if (onMenu) onMenu(event->globalPosition().toPoint(), this);
        start.reset();  // the coming release does nothing
        return;
    }
    // Global coordinates, because the window moves under the pointer during a drag and local ones
    // would shift with it.
    start = event->globalPosition();
    origin = window() != nullptr ? std::optional<QPoint>(window()->pos()) : std::nullopt;
    dragged = false;
}

void FigureHost::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!start || !origin || window() == nullptr) return;
    const QPointF p = event->globalPosition();
    const QPointF moved = p - *start;
    // Once past the threshold the press stays a drag, even if the pointer returns to where it
    // began. The place is computed from the original position, so rounding does not add up: (100,
    // 100) moved by (7, -3) gives (107, 97).
    if (dragged || std::hypot(moved.x(), moved.y()) >= dragThreshold) {
        dragged = true;
        window()->move(*origin + moved.toPoint());
    }
}

void FigureHost::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton || !start) return;
    // A press ends as a drag or a click, not both, so moving the figure does not trigger its click
    // action.
    if (dragged && window() != nullptr) {
        if (onMoved) onMoved(window()->pos());
    } else if (onClick) {
        onClick();
    }
    start.reset();
}

// Functions rather than stored rectangles, so each check sees the screens as they are then. The
// available geometry leaves out space reserved by desktop panels, where the system reports it.
Figure::Screens Figure::Screens::system() {
    Screens screens;
    screens.visibleFrames = [] {
        std::vector<QRect> frames;
        for (const QScreen* screen : QGuiApplication::screens()) frames.push_back(screen->availableGeometry());
        return frames;
    };
    screens.mainVisibleFrame = []() -> std::optional<QRect> {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) return std::nullopt;
        return screen->availableGeometry();
    };
    return screens;
}

Figure::Figure(UserDefaults defaults, Screens screens, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), screens_(std::move(screens)) {}

Figure::~Figure() {
    // The window has no parent to delete it. It must go before the members do, because its penguin
    // view uses a model that `ownModel_` may own.
    delete panel_.data();
}

Figure& Figure::shared() {
    static Figure* figure = new Figure();  // lives for the whole run, like its window
    return *figure;
}

// Does not rebind a view that already exists.
void Figure::setModel(HUDModel* model) {
    model_ = model;
}

void Figure::setOnClick(std::function<void()> onClick) {
    onClick_ = std::move(onClick);
}

void Figure::setMenuFiller(std::function<void(QMenu&)> fill) {
    fillMenu_ = std::move(fill);
}

bool Figure::isShown() const {
    // A setting that was never stored counts as shown.
    return defaults_.boolValue(shownKey).value_or(true);
}

void Figure::storeShown(bool shown) const {
    defaults_.set(shownKey, shown);
}

void Figure::show() {
    if (!panel_) make();
    // Before the window appears, since its stored place may lie on a screen that is no longer
    // connected.
    keepOnScreen();
    panel_->show();
    panel_->raise();
}

void Figure::hide() {
    if (panel_) panel_->hide();
}

QPoint Figure::defaultPlace(const QRect& visibleFrame) {
    // x plus width, not QRect::right(), which is one less: a frame of 1920 from 0 gives 1920, not
    // 1919.
    const int right = visibleFrame.x() + visibleFrame.width();
    const int bottom = visibleFrame.y() + visibleFrame.height();
    return {right - windowSize.width() - edgeInset, bottom - windowSize.height() - edgeInset};
}

void Figure::keepOnScreen() {
    if (!panel_) return;
    // Shrunk on all sides so that a sliver at the window's edge does not count as visible; some of
    // the middle must lie on a screen.
    const QRect centre =
        QRect(panel_->pos(), windowSize).adjusted(visibleInset, visibleInset, -visibleInset, -visibleInset);
    for (const QRect& frame : screens_.visibleFrames()) {
        if (centre.intersects(frame)) return;
    }
    const auto main = screens_.mainVisibleFrame();
    // With no main screen to move to, the window and its stored place are left alone.
    if (!main) return;
    const QPoint place = defaultPlace(*main);
    panel_->move(place);
    // Unlike the first default place in make(), this one is stored and replaces the place that was
    // out of sight.
    defaults_.set(key, pointString(place));
}

void Figure::make() {
    auto* window = new FigureWindow();
    window->resize(windowSize);
    window->setFixedSize(windowSize);

    // A model of its own lets the figure be drawn when none was set.
    if (!model_) {
        ownModel_ = std::make_unique<HUDModel>();
        model_ = ownModel_.get();
    }
    auto* host = new FigureHost(window);
    host->setGeometry(0, 0, windowSize.width(), windowSize.height());
    auto* penguin = new PenguinView(*model_, PenguinView::Variant::headphones, false, padding, host);
    penguin->move(0, 0);

    host->onClick = [this] {
        if (onClick_) onClick_();
    };
    host->onMenu = [this](QPoint at, QWidget* view) { showMenu(at, view); };
    host->onMoved = [this](QPoint origin) { defaults_.set(key, pointString(origin)); };

    // Every desktop, like a sticker on the screen; set before the window is first mapped.
    X11WindowHints::showOnAllDesktops(window->winId());

    panel_ = window;
    host_ = host;
    penguin_ = penguin;
    watchScreens();
    if (X11WindowHints::onX11()) {
        auto& compositor = CompositorWatch::shared();
        // Without a compositor the translucent background cannot show the desktop, so the window
        // is cut to the drawing instead. The watch below switches this when compositing starts or
        // stops.
        penguin->setShapedToDrawing(!compositor.isCompositing());
        compositorChanges_ = compositor.watch([this](bool compositing) {
            if (penguin_) penguin_->setShapedToDrawing(!compositing);
        });
    }

    if (const auto stored = defaults_.stringValue(key)) {
        // Not checked here: show() calls keepOnScreen() right after make().
        window->move(pointFromString(*stored));
    } else if (const auto main = screens_.mainVisibleFrame()) {
        window->move(defaultPlace(*main));  // not stored: the user has not chosen it
    } else {
        window->move(0, 0);
    }
}

void Figure::watchScreens() {
    // Queued: while a screen is being removed the list of screens may still hold it.
    const auto check = [this] { QMetaObject::invokeMethod(this, &Figure::keepOnScreen, Qt::QueuedConnection); };
    const auto watch = [this, check](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, check);
        connect(screen, &QScreen::availableGeometryChanged, this, check);
    };
    auto* application = qGuiApp;
    if (application == nullptr) return;
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    // A screen connected later needs its own watch, or changes to its size would go unnoticed.
    connect(application, &QGuiApplication::screenAdded, this, [watch, check](QScreen* screen) {
        watch(screen);
        check();
    });
    connect(application, &QGuiApplication::screenRemoved, this, check);
    connect(application, &QGuiApplication::primaryScreenChanged, this, check);
}

void Figure::showMenu(QPoint at, QWidget* view) {
    if (!fillMenu_) return;
    // Allocated and filled anew each time because popup() returns at once while the menu stays
    // open; closing it deletes it.
    auto* menu = new QMenu(view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillMenu_(*menu);
    if (menu->isEmpty()) {  // nobody to fill it: no menu
        // Never opened, so it would never close and delete itself.
        delete menu;
        return;
    }
    menu->popup(at);
}

std::string Figure::pointString(QPoint point) {
    return "{" + std::to_string(point.x()) + ", " + std::to_string(point.y()) + "}";
}

QPoint Figure::pointFromString(const std::string& text) {
    // Reads the first two numbers, as the point form's reader does; anything else gives 0.
    double values[2] = {0, 0};
    int found = 0;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end && found < 2) {
        if ((*at >= '0' && *at <= '9') || *at == '-' || *at == '+' || *at == '.') {
            // from_chars accepts a minus sign but no plus, so the plus is stepped over. It also
            // ignores the locale, so a decimal point is read the same everywhere.
            if (*at == '+') ++at;
            double value = 0;
            const auto [next, error] = std::from_chars(at, end, value);
            if (error == std::errc() && next != at) {
                // "-inf" is accepted by from_chars, so it has to be turned away here.
                if (!std::isfinite(value)) return {0, 0};
                values[found++] = value;
                at = next;
                continue;
            }
        }
        ++at;
    }
    // Keeps the rounded values well within int. "{12, -5}" gives (12, -5), and a lone "12" gives
    // (12, 0).
    constexpr double limit = 1e7;
    if (std::abs(values[0]) > limit || std::abs(values[1]) > limit) return {0, 0};
    return {int(std::lround(values[0])), int(std::lround(values[1]))};
}

}  // namespace tamberlo
