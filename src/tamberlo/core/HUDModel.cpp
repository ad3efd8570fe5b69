#include "tamberlo/core/HUDModel.hpp"

#include <cassert>
#include <utility>

namespace tamberlo {

HUDModel::HUDModel(TimePoint now, QObject* parent) : QObject(parent), started_(now) {}

void HUDModel::setPhase(Phase phase) {
    phase_ = std::move(phase);
    emit phaseChanged();
}

void HUDModel::setLevels(std::vector<float> levels) {
    levels_ = std::move(levels);
    emit levelsChanged();
}

void HUDModel::setStarted(TimePoint started) {
    started_ = started;
    emit startedChanged();
}

void HUDModel::push(float level) {
    assert(!levels_.empty());
    if (levels_.empty()) {
        return;
    }
    levels_.erase(levels_.begin());
    levels_.push_back(level);
    emit levelsChanged();
}

}  // namespace tamberlo
