#include "tamberlo/core/MainLoop.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <cmath>

namespace tamberlo {

std::shared_ptr<QtMainLoop> QtMainLoop::shared() {
    static const auto loop = std::make_shared<QtMainLoop>();
    return loop;
}

void QtMainLoop::post(std::function<void()> work) {
    auto* application = QCoreApplication::instance();
    if (!application) return;
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void QtMainLoop::postAfter(Seconds delay, std::function<void()> work) {
    auto* application = QCoreApplication::instance();
    if (!application) return;
    const auto milliseconds = static_cast<int>(std::ceil(std::max(0.0, delay.count()) * 1000.0));
    // A precise timer: the pill's timed hides and the tap window are short and visible.
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, application, std::move(work));
}

}  // namespace tamberlo
