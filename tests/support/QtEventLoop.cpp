/*
 * Waits by letting Qt sleep until an event arrives and testing the condition after each round; the
 * deadline is a timer, so its expiry is itself an event that ends the sleep.
 */
#include "support/QtEventLoop.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

namespace testsupport {

bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeout);
    while (!condition() && deadline.isActive()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Asked once more, since the round in which the deadline expired may also have fulfilled the
    // condition.
    return condition();
}

void wakeEventLoop() {
    // The queued call does nothing itself; its delivery is what ends the sleep in spinUntil().
    if (auto* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, [] {}, Qt::QueuedConnection);
}

void spinOnce() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

}  // namespace testsupport
