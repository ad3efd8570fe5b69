#pragma once
// The content of the setup window: a title, a one-line promise, the three steps (the model,
// the microphone, access to keys and pasting), each with its state and, while it is not done,
// the one button that moves it forward; a note once all three are done, and the credits. A
// settings command that did not open its settings says so below the steps.
//
// The view follows its SetupModel (it redraws on every change) and refreshes the model every
// 1.5 seconds once it has been shown, so a microphone plugged in or a session fixed elsewhere
// shows up without any action in the window. Fixed at 560 × 560. Main thread only.

#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tamberlo/ui/MainLoopTimer.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tamberlo {

class SetupModel;

class SetupView : public QWidget {
    Q_OBJECT

public:
    static constexpr int side = 560;
    static constexpr std::chrono::milliseconds refreshInterval{1500};

    explicit SetupView(SetupModel& model, MainLoopTimer::Start startTimer = MainLoopTimer::qt(),
                       QWidget* parent = nullptr);
    ~SetupView() override;

    SetupModel& model() const { return model_; }

    // The texts the model step shows for these values (first rule that applies). While this
    // build cannot install the model, `unavailable` says why, up front, in place of the offer.
    static std::string modelDetail(bool modelReady, bool downloading, double progress,
                                   const std::optional<std::string>& unavailable = std::nullopt);
    // The access step's text: what the step is for and, while it is not done, what is missing.
    static std::string accessDetail(bool accessReady, const std::string& problem);

    // The attribution line at the bottom.
    static const char* attribution();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Step;
    void sync();

    SetupModel& model_;
    MainLoopTimer::Start startTimer_;
    std::unique_ptr<MainLoopTimer::Handle> refresher_;
    std::array<std::unique_ptr<Step>, 3> steps_;
    QLabel* error_ = nullptr;
    QLabel* commandError_ = nullptr;
    QWidget* ready_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* download_ = nullptr;
    QPushButton* allowMic_ = nullptr;
    QPushButton* openAccess_ = nullptr;
};

}  // namespace tamberlo
