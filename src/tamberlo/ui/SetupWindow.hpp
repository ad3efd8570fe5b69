#pragma once
// The setup window: a fixed, dark 560 × 560 window around the setup view.
//
//   SetupWindow::shared().show();
//
// The window is made on the first show(), centred on the screen that once, and kept for the
// rest of the run: closing it only hides it, and a later show() brings back the same window
// where the user left it. Main thread only.

#include <QObject>

#include <memory>

#include "tamberlo/ui/MainLoopTimer.hpp"

class QWidget;

namespace tamberlo {

class SetupModel;
class SetupView;

class SetupWindow {
public:
    explicit SetupWindow(SetupModel& model, MainLoopTimer::Start startTimer = MainLoopTimer::qt());
    ~SetupWindow();
    SetupWindow(const SetupWindow&) = delete;
    SetupWindow& operator=(const SetupWindow&) = delete;

    // The window of SetupModel::shared(), created on first use.
    static SetupWindow& shared();

    // Creates the window once, refreshes the model, and brings the window to the front with
    // the keyboard focus.
    void show();

    // Null until the first show().
    QWidget* window() const { return window_.get(); }
    SetupView* view() const { return view_; }

private:
    SetupModel& model_;
    MainLoopTimer::Start startTimer_;
    std::unique_ptr<QWidget> window_;
    SetupView* view_ = nullptr;
};

}  // namespace tamberlo
