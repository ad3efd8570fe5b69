#pragma once

#include <QObject>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace tamberlo {

// The observable state of the status pill. One instance per dictation controller; the pill and
// the penguin both observe it, so the penguin's mood follows the pill. Main thread only.
class HUDModel : public QObject {
    Q_OBJECT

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

    explicit HUDModel(TimePoint now = std::chrono::system_clock::now(), QObject* parent = nullptr);

    const Phase& phase() const { return phase_; }
    const std::vector<float>& levels() const { return levels_; }
    TimePoint started() const { return started_; }

    // Every assignment notifies, even when the value is unchanged: the views redraw from the
    // current values either way.
    void setPhase(Phase phase);
    void setLevels(std::vector<float> levels);
    void setStarted(TimePoint started);

    // Appends one level and drops the oldest, keeping the window's length. The window must not
    // be empty (it never is: it starts at 32 values and nothing shortens it).
    void push(float level);

signals:
    void phaseChanged();
    void levelsChanged();
    void startedChanged();

private:
    Phase phase_ = Hidden{};
    std::vector<float> levels_ = std::vector<float>(levelCount, 0.0F);
    TimePoint started_;
};

}  // namespace tamberlo
