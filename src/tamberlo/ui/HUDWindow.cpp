#include "tamberlo/ui/HUDWindow.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "tamberlo/ui/HUDView.hpp"

namespace tamberlo {

HUDWindow::HUDWindow(HUDModel& model, std::shared_ptr<const platform::Clock> clock)
    : widget_(std::make_unique<HUDView>(model, std::move(clock))) {
    // Above the other windows, outside the window manager's focus and stacking, and
    // transparent to the mouse: typing and clicking go on in the window underneath.
    widget_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint |
                            Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
    widget_->setAttribute(Qt::WA_TranslucentBackground);
    widget_->setAttribute(Qt::WA_ShowWithoutActivating);
    widget_->setAttribute(Qt::WA_X11DoNotAcceptFocus);
    widget_->setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    widget_->setWindowTitle("Tamberlo");
    widget_->move(0, 0);
    // Made now rather than on the first show, so that showing is quick.
    widget_->winId();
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
    std::vector<Screen> screens;
    for (QScreen* screen : QGuiApplication::screens())
        screens.push_back({screen->geometry(), screen->availableGeometry(), screen == QGuiApplication::primaryScreen()});
    if (screens.empty()) return;
    widget_->move(origin(QCursor::pos(), screens, widget_->size()));
}

void HUDWindow::present() {
    place();
    widget_->show();
    widget_->raise();
    widget_->update();
}

void HUDWindow::dismiss() { widget_->hide(); }

QWidget& HUDWindow::widget() { return *widget_; }

}  // namespace tamberlo
