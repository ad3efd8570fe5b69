#pragma once
// The status pill's floating window: 520 × 112 (wider when the pill needs it), frameless,
// translucent, above other windows, never focused and never hit by the mouse, at the top centre
// of the screen under the pointer. It shows HUDView over the panel's model.
//
// Without a compositing manager the X server draws transparency as black: the window is then
// just the pill, shaped to its capsule, so that no dark box covers the window below (its title
// bar). It follows a compositor coming and going. Main thread only; needs the Qt application.

#include <QPoint>
#include <QRect>
#include <QSize>

#include <memory>
#include <vector>

#include "platform/Clock.hpp"
#include "tamberlo/core/HUDPanel.hpp"
#include "tamberlo/x11/CompositorWatch.hpp"

class QWidget;

namespace tamberlo {

class HUDView;

class HUDWindow final : public HUDPanel::Window {
public:
    static constexpr int width = 520;
    static constexpr int height = 112;
    // The window's top edge stands this far above the top of the screen's free area.
    static constexpr int topOverlap = 8;

    // A screen as placement sees it: its whole frame and the part free of panels and docks.
    struct Screen {
        QRect frame;
        QRect visibleFrame;
        bool primary = false;
    };

    // The clock drives the pill's running clock. `compositor` tells whether transparency shows
    // (the session's by default; it must outlive the window).
    HUDWindow(HUDModel& model, std::shared_ptr<const platform::Clock> clock,
              CompositorWatch& compositor = CompositorWatch::shared());
    ~HUDWindow() override;

    // Makes one for HUDPanel on its first show.
    static HUDPanel::WindowFactory factory(std::shared_ptr<const platform::Clock> clock);

    // Where a window of `size` goes for the pointer at `pointer`: top centre of the first
    // screen whose frame holds the pointer, else of the primary screen, its top edge 8 above
    // the screen's free area. Without screens: (0, 0).
    static QPoint origin(const QPoint& pointer, const std::vector<Screen>& screens, const QSize& size);

    void present() override;
    void dismiss() override;

    QWidget& widget();

    // The window is only the pill, shaped to it (no compositor).
    bool isShapedToPill() const { return shapedToPill_; }

private:
    void place();
    std::unique_ptr<HUDView> view_;
    CompositorWatch& compositor_;
    CompositorWatch::Subscription compositorChanges_;
    bool shapedToPill_ = false;
};

}  // namespace tamberlo
