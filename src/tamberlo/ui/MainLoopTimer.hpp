#pragma once
// Repeating work on the main loop, behind a function so that timed rules can be driven by hand.
//
//   auto ticker = MainLoopTimer::qt()(std::chrono::milliseconds(1500), [] { ... });
//   ticker.reset();   // stops it
//
// A started ticker runs its action every interval until its handle is destroyed. Main thread
// only.

#include <chrono>
#include <functional>
#include <memory>

namespace tamberlo {

class MainLoopTimer {
public:
    // Destroying the handle stops the ticker.
    class Handle {
    public:
        virtual ~Handle() = default;
    };

    using Start = std::function<std::unique_ptr<Handle>(std::chrono::milliseconds interval, std::function<void()> action)>;

    // Precise Qt timers on the calling thread's event loop (which keep firing while a menu is
    // open, as every Qt timer does).
    static Start qt();
};

}  // namespace tamberlo
