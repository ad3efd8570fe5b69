/*
 * Wraps a SetupView in a top-level window that show() builds on its first call and reuses
 * afterwards. The model is passed on to the view and must outlive this object, which holds it by
 * reference. Every show() refreshes the model before the window appears.
 */
#include "tamberlo/ui/SetupWindow.hpp"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "tamberlo/ui/Brand.hpp"
#include "tamberlo/ui/SetupModel.hpp"
#include "tamberlo/ui/SetupView.hpp"

namespace tamberlo {

SetupWindow::SetupWindow(SetupModel& model, MainLoopTimer::Start startTimer)
    : model_(model), startTimer_(std::move(startTimer)) {}

SetupWindow::~SetupWindow() = default;

SetupWindow& SetupWindow::shared() {
    static auto* window = new SetupWindow(SetupModel::shared());
    return *window;
}

void SetupWindow::show() {
    if (!window_) {
        window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                         Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint);
        window_->setObjectName("setupWindow");
        window_->setWindowTitle("Tamberlo");
        // Closing orders the window out; it is never deleted while the program runs.
        window_->setAttribute(Qt::WA_DeleteOnClose, false);
        // Keeps the closing of this window from counting as the last window closed, which would by
        // default end the application.
        window_->setAttribute(Qt::WA_QuitOnClose, false);
        QPalette dark = window_->palette();
        dark.setColor(QPalette::Window, Brand::night());
        dark.setColor(QPalette::WindowText, Qt::white);
        window_->setPalette(dark);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // window_ owns the view as its Qt parent; view_ is only a pointer to it.
        view_ = new SetupView(model_, startTimer_, window_.get());
        layout->addWidget(view_);
        window_->setFixedSize(SetupView::side, SetupView::side);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), window_->size());
            // The available geometry leaves out panels and docks, so the window is centred in the
            // usable area.
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    // Done before showing, as the view's timer would bring the first update only an interval
    // later.
    model_.refresh();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace tamberlo
