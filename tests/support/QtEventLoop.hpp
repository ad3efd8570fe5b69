#pragma once
// Waiting in tests that run a Qt event loop on their main thread.

#include <chrono>
#include <functional>

namespace testsupport {

// Serves the Qt event loop until `condition` holds or `timeout` has passed; returns the
// condition's last value. Wakes on every event, never on a fixed beat.
bool spinUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Handles the events that are ready now, without waiting.
void spinOnce();

// Wakes a spinUntil() on the main thread, from any thread, so that it checks again.
void wakeEventLoop();

}  // namespace testsupport
