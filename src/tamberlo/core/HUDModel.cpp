/*
 * Each setter stores its value before calling notify(), so an observer that reads the model back
 * sees the new state. The observer list is weak: an Observation owns its callback, and destroying
 * it ends the calls.
 */
#include "tamberlo/core/HUDModel.hpp"

#include <cassert>
#include <utility>

namespace tamberlo {

HUDModel::HUDModel(TimePoint now) : started_(now) {}

void HUDModel::setPhase(Phase phase) {
    phase_ = std::move(phase);
    notify(Change::phase);
}

void HUDModel::setLevels(std::vector<float> levels) {
    levels_ = std::move(levels);
    notify(Change::levels);
}

void HUDModel::setStarted(TimePoint started) {
    started_ = started;
    notify(Change::started);
}

void HUDModel::push(float level) {
    assert(!levels_.empty());
    if (levels_.empty()) {
        return;
    }
    levels_.erase(levels_.begin());
    levels_.push_back(level);
    notify(Change::levels);
}

HUDModel::Observation HUDModel::observe(Observer observer) {
    // Ended observations leave dead entries behind, which notify() merely skips; they are swept
    // out here.
    std::erase_if(observers_, [](const std::weak_ptr<Observer>& entry) { return entry.expired(); });
    Observation observation;
    observation.observer_ = std::make_shared<Observer>(std::move(observer));
    observation.model_ = lifetime_;
    observers_.push_back(observation.observer_);
    return observation;
}

void HUDModel::notify(Change change) const {
    // A copy, so that observations started or ended by an observer do not disturb the loop.
    const auto observers = observers_;
    for (const auto& entry : observers) {
        // The locked pointer keeps the callback alive during the call, even if it destroys its own
        // Observation.
        if (const auto observer = entry.lock()) (*observer)(change);
    }
}

}  // namespace tamberlo
