/*
 * Moves the pill's model and window together, with one pending hide at a time: show() and hide()
 * cancel the earlier timer first, so an old deadline cannot take away a newer phase.
 */
#include "tamberlo/core/HUDPanel.hpp"

#include <utility>

namespace tamberlo {

HUDPanel::HUDPanel(std::shared_ptr<MainLoop> loop, std::shared_ptr<const platform::Clock> clock,
                   WindowFactory makeWindow)
    : loop_(std::move(loop)),
      clock_(std::move(clock)),
      makeWindow_(std::move(makeWindow)),
      model_(std::make_unique<HUDModel>(clock_->now())) {}

HUDPanel::~HUDPanel() {
    // The scheduled hide refers to this panel; once cancelled it never runs.
    hideWork_.cancel();
}

void HUDPanel::show(HUDModel::Phase phase, std::optional<Seconds> hideAfter) {
    hideWork_.cancel();
    const bool listening = std::holds_alternative<HUDModel::Listening>(phase);
    // Must run before setPhase(), because it looks at the phase being replaced. Going from held to
    // hands-free listening keeps the start time.
    if (listening && !std::holds_alternative<HUDModel::Listening>(model_->phase())) model_->setStarted(clock_->now());
    model_->setPhase(std::move(phase));
    // Made after the phase is set, so the factory receives a model that is already current.
    if (!window_ && makeWindow_) window_ = makeWindow_(*model_);
    if (window_) window_->present();
    if (hideAfter) hideWork_ = loop_->schedule(*hideAfter, [this] { hide(); });
}

void HUDPanel::hide() {
    hideWork_.cancel();
    model_->setPhase(HUDModel::Hidden{});
    model_->setLevels(std::vector<float>(model_->levels().size(), 0.0F));
    if (window_) window_->dismiss();
}

}  // namespace tamberlo
