#pragma once
// Serves one of the program's own X connections from the Qt event loop: the handler runs
// whenever the connection's socket has data to read. Main thread only.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tamberlo {

class X11EventLoopHook {
public:
    // Null without a Qt application: the connection's owner then handles its events when asked.
    static std::unique_ptr<X11EventLoopHook> create(int socket, std::function<void()> handler);
    ~X11EventLoopHook();
    X11EventLoopHook(const X11EventLoopHook&) = delete;
    X11EventLoopHook& operator=(const X11EventLoopHook&) = delete;

    // Stops watching: a closed connection stays readable and would call the handler forever.
    void stop();

private:
    X11EventLoopHook(int socket, std::function<void()> handler);
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tamberlo
