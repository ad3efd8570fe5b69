#include "tamberlo/ui/MainLoopTimer.hpp"

#include <QTimer>

namespace tamberlo {
namespace {

class QtHandle final : public MainLoopTimer::Handle {
public:
    QtHandle(std::chrono::milliseconds interval, std::function<void()> action) : timer_(new QTimer) {
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(interval);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(action));
        timer_->start();
    }
    // The handle may be dropped by the timer's own action: the timer stops at once and is
    // deleted once that action has returned.
    ~QtHandle() override {
        timer_->stop();
        timer_->deleteLater();
    }
    QtHandle(const QtHandle&) = delete;
    QtHandle& operator=(const QtHandle&) = delete;

private:
    QTimer* timer_;
};

}  // namespace

MainLoopTimer::Start MainLoopTimer::qt() {
    return [](std::chrono::milliseconds interval, std::function<void()> action) -> std::unique_ptr<Handle> {
        return std::make_unique<QtHandle>(interval, std::move(action));
    };
}

}  // namespace tamberlo
