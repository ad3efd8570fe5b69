#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tamberlo {

// The observable state of the status pill. One instance per dictation controller; the pill and
// the penguin both observe it, so the penguin's mood follows the pill. Main thread only.
class HUDModel {
public:
    static constexpr std::size_t levelCount = 32;

    struct Listening {
        bool handsfree = false;
        bool operator==(const Listening&) const = default;
    };
    struct Done {
        std::string text;
        bool operator==(const Done&) const = default;
    };
    struct Problem {
        std::string text;
        bool operator==(const Problem&) const = default;
    };
    struct Hidden {
        bool operator==(const Hidden&) const = default;
    };
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    struct Writing {
        bool operator==(const Writing&) const = default;
    };
    // The cases in their fixed order (the variant index is the case's index).
    using Phase = std::variant<Listening, Done, Problem, Hidden, Waiting, Writing>;
    using TimePoint = std::chrono::system_clock::time_point;

    // Which field an assignment changed, for observers.
    enum class Change { phase, levels, started };
    using Observer = std::function<void(Change change)>;

    // Keeps an observer called until it is destroyed. It may outlive the model.
    class Observation {
    public:
        Observation() = default;
        // The model still exists and the observer is still called.
        bool isActive() const { return observer_ && !model_.expired(); }

    private:
        friend class HUDModel;
        std::shared_ptr<Observer> observer_;  // the model holds it weakly
        std::weak_ptr<int> model_;
    };

    explicit HUDModel(TimePoint now = std::chrono::system_clock::now());
    HUDModel(const HUDModel&) = delete;
    HUDModel& operator=(const HUDModel&) = delete;

    const Phase& phase() const { return phase_; }
    const std::vector<float>& levels() const { return levels_; }
    TimePoint started() const { return started_; }

    // Every assignment notifies the observers, even when the value is unchanged: the views
    // redraw from the current values either way.
    void setPhase(Phase phase);
    void setLevels(std::vector<float> levels);
    void setStarted(TimePoint started);

    // Appends one level and drops the oldest, keeping the window's length. The window must not
    // be empty (it never is: it starts at 32 values and nothing shortens it).
    void push(float level);

    // Calls `observer` after every assignment, in the order of observation, until the returned
    // observation is destroyed. An observer may start or end observations while it runs.
    [[nodiscard]] Observation observe(Observer observer);

private:
    void notify(Change change) const;

    Phase phase_ = Hidden{};
    std::vector<float> levels_ = std::vector<float>(levelCount, 0.0F);
    TimePoint started_;
    std::vector<std::weak_ptr<Observer>> observers_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tamberlo
