#pragma once
// The status pill's controller: shows a phase of the pill's model and hides it again, at once
// or after a delay.
//
//     HUDPanel hud(QtMainLoop::shared(), clock, HUDWindow::factory());
//     hud.show(HUDModel::Writing{});
//     hud.show(HUDModel::Problem{"Jag hörde inget tal"}, 2.0s);   // hides itself after 2 s
//
// The floating window is made on the first show and kept for the whole run; hide() only takes
// it off the screen. Without a window factory the panel keeps its model and timing but shows
// nothing (the controller's tests, the rendering modes). No operation fails. Main thread only;
// the automatic hide runs on the main loop and never outlives the panel.

#include <functional>
#include <memory>
#include <optional>

#include "platform/Clock.hpp"
#include "tamberlo/core/HUDModel.hpp"
#include "tamberlo/core/MainLoop.hpp"

namespace tamberlo {

class HUDPanel {
public:
    using Seconds = MainLoop::Seconds;

    // The window that carries the pill (HUDWindow in the program).
    class Window {
    public:
        virtual ~Window() = default;
        // Places the window at the top of the screen under the pointer and brings it to the
        // front without taking the focus.
        virtual void present() = 0;
        // Takes the window off the screen at once.
        virtual void dismiss() = 0;
    };
    using WindowFactory = std::function<std::unique_ptr<Window>(HUDModel& model)>;

    HUDPanel(std::shared_ptr<MainLoop> loop, std::shared_ptr<const platform::Clock> clock,
             WindowFactory makeWindow = {});
    ~HUDPanel();
    HUDPanel(const HUDPanel&) = delete;
    HUDPanel& operator=(const HUDPanel&) = delete;

    // Created with the panel and never replaced; the penguin observes the same model.
    HUDModel& model() { return *model_; }

    // Shows `phase` at once: a pending automatic hide is cancelled; a new listening period
    // (listening after anything but listening) restarts the clock at now. With `hideAfter`,
    // the pill hides that long afterwards unless another show or hide comes first.
    void show(HUDModel::Phase phase, std::optional<Seconds> hideAfter = std::nullopt);

    // Hides at once: phase `hidden`, every level back to 0 (the count is kept), the window
    // taken off the screen.
    void hide();

    bool hasWindow() const { return window_ != nullptr; }
    // An automatic hide is scheduled.
    bool isHidePending() const { return hideWork_.isPending(); }

private:
    std::shared_ptr<MainLoop> loop_;
    std::shared_ptr<const platform::Clock> clock_;
    WindowFactory makeWindow_;
    std::unique_ptr<HUDModel> model_;
    std::unique_ptr<Window> window_;
    MainLoop::DelayedTask hideWork_;
};

}  // namespace tamberlo
