#include "tamberlo/ui/HUDWindow.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include "tamberlo/ui/HUDView.hpp"
#include "tamberlo/x11/X11WindowHints.hpp"

namespace tamberlo {

HUDWindow::HUDWindow(HUDModel& model, std::shared_ptr<const platform::Clock> clock, CompositorWatch& compositor)
    : view_(std::make_unique<HUDView>(model, std::move(clock))), compositor_(compositor) {
    // Above the other windows, outside the window manager's focus and stacking, and
    // transparent to the mouse: typing and clicking go on in the window underneath.
    view_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
    view_->setAttribute(Qt::WA_TranslucentBackground);
    view_->setAttribute(Qt::WA_ShowWithoutActivating);
    view_->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    view_->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    view_->setWindowTitle("Tamberlo");
    view_->move(0, 0);
    // Made now rather than on the first show, so that showing is quick.
    view_->winId();
    // A compositor starting or quitting while the pill is up: fit the window again.
    if (X11WindowHints::onX11())
        compositorChanges_ = compositor_.watch([this](bool) {
            if (view_->isVisible()) place();
        });
}

HUDWindow::~HUDWindow() = default;

HUDPanel::WindowFactory HUDWindow::factory(std::shared_ptr<const platform::Clock> clock) {
    return [clock](HUDModel& model) -> std::unique_ptr<HUDPanel::Window> {
        return std::make_unique<HUDWindow>(model, clock);
    };
}

QPoint HUDWindow::origin(const QPoint& pointer, const std::vector<Screen>& screens, const QSize& size) {
    const Screen* chosen = nullptr;
    for (const auto& screen : screens) {
        if (screen.frame.contains(pointer)) {
            chosen = &screen;
            break;
        }
    }
    if (!chosen) {
        for (const auto& screen : screens) {
            if (screen.primary) chosen = &screen;
        }
    }
    if (!chosen) return {};
    const QRect& free = chosen->visibleFrame;
    // Centred; the top edge 8 above the free area's top, so the pill stands 16 below it.
    return {free.left() + free.width() / 2 - size.width() / 2, free.top() - topOverlap};
}

void HUDWindow::place() {
    shapedToPill_ = !X11WindowHints::showsTransparency(compositor_);
    const HUDView::Layout layout = view_->currentLayout();
    const QSize window = QRectF(QPointF(), layout.window).toAlignedRect().size();
    // The pill's box in whole pixels, around the capsule wherever it falls between them.
    const QRect pill = layout.pill.toAlignedRect();
    if (shapedToPill_ && !pill.isEmpty()) {
        view_->resize(pill.size());
        // Where the view draws the capsule: at its centre.
        const QRectF drawn = layout.pill.translated(QRectF(view_->rect()).center() - layout.pill.center());
        const QPainterPath outline = HUDView::capsule(drawn);
        view_->setMask(QRegion(outline.toFillPolygon().toPolygon()));
    } else {
        view_->resize(window);
        view_->clearMask();
    }
    std::vector<Screen> screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens.push_back({screen->geometry(), screen->availableGeometry(), screen == QGuiApplication::primaryScreen()});
    if (screens.empty()) return;
    const QPoint windowOrigin = origin(QCursor::pos(), screens, window);
    view_->move(shapedToPill_ && !pill.isEmpty() ? windowOrigin + pill.topLeft() : windowOrigin);
}

void HUDWindow::present() {
    place();
    view_->show();
    view_->raise();
    view_->update();
}

void HUDWindow::dismiss() { view_->hide(); }

QWidget& HUDWindow::widget() { return *view_; }

}  // namespace tamberlo
