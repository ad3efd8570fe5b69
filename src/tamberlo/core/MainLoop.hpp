#pragma once
// The program's main thread as the controller and the pill see it: run work there soon, or
// after a delay unless cancelled first.
//
//     auto tapCheck = loop.schedule(0.5s, [] { ... });   // main thread
//     tapCheck.cancel();                                 // the work will not run
//     loop.post([] { ... });                             // any thread
//
// QtMainLoop serves a Qt application's event loop; tests drive a manual one, together with a
// manual clock, so that every timing rule is tested without sleeping. Work runs in the order
// it falls due; work posted for "now" runs before any delayed work that falls due later.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tamberlo {

class MainLoop {
public:
    using Seconds = std::chrono::duration<double>;

    // Work scheduled with schedule(). cancel() keeps the work from running if it has not run
    // yet; dropping the handle does not cancel. Main thread only.
    class DelayedTask {
    public:
        DelayedTask() = default;
        void cancel() {
            if (cancelled_) cancelled_->store(true);
        }
        // True while the work is scheduled and neither ran nor was cancelled.
        bool isPending() const { return cancelled_ && !cancelled_->load() && !*ran_; }

    private:
        friend class MainLoop;
        std::shared_ptr<std::atomic<bool>> cancelled_;
        std::shared_ptr<bool> ran_;
    };

    virtual ~MainLoop() = default;

    // Runs `work` on the main thread after what is already queued. Any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on the main thread once `delay` has passed. Main thread only.
    virtual void postAfter(Seconds delay, std::function<void()> work) = 0;

    // postAfter() with a handle that cancels the work. Main thread only.
    DelayedTask schedule(Seconds delay, std::function<void()> work) {
        DelayedTask task;
        task.cancelled_ = std::make_shared<std::atomic<bool>>(false);
        task.ran_ = std::make_shared<bool>(false);
        postAfter(delay, [cancelled = task.cancelled_, ran = task.ran_, work = std::move(work)] {
            if (cancelled->load()) return;
            *ran = true;
            work();
        });
        return task;
    }
};

// The main loop of the Qt application on this process's main thread (the application object
// must exist when work is posted; work posted after it ended is dropped).
class QtMainLoop final : public MainLoop {
public:
    static std::shared_ptr<QtMainLoop> shared();
    void post(std::function<void()> work) override;
    void postAfter(Seconds delay, std::function<void()> work) override;
};

}  // namespace tamberlo
