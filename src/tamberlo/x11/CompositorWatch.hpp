#pragma once
// Whether a compositing manager runs on the display, and when it comes or goes.
//
// Without a compositor the X server ignores the transparency of a window: what the program
// draws half or fully transparent shows as black, so the round pill and the penguin stand on
// dark rectangles. Their windows then shape themselves to what they draw. A compositor
// announces itself by owning the selection "_NET_WM_CM_S<screen>"; the watch follows that
// selection's owner (XFixes) on a connection of its own.
//
//     auto subscription = CompositorWatch::shared().watch([](bool compositing) { ... });
//     if (!CompositorWatch::shared().isCompositing()) shape();
//
// Without a display (offscreen drawing) it reports a compositor: nothing needs working
// around there. Without XFixes it keeps the state it found first. Main thread only; with a Qt
// application the connection is served by its event loop.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tamberlo {

class X11Display;
class X11EventLoopHook;

class CompositorWatch {
public:
    using Observer = std::function<void(bool compositing)>;
    // Keeps an observer called until it is dropped.
    using Subscription = std::shared_ptr<Observer>;

    // The watch of the session's display, created on first use; it lives until the process ends.
    static CompositorWatch& shared();

    // A watch of the named display (empty: the session's). Connects on first use.
    explicit CompositorWatch(std::string displayName = {});
    ~CompositorWatch();
    CompositorWatch(const CompositorWatch&) = delete;
    CompositorWatch& operator=(const CompositorWatch&) = delete;

    bool isCompositing();

    // Calls `observer` with the new state after every change, until the subscription is dropped.
    [[nodiscard]] Subscription watch(Observer observer);

    // Handles what the connection has received; with `roundTrip`, everything the server sent
    // for requests made before the call (another client's change of owner included).
    void processPendingEvents(bool roundTrip = false);

private:
    bool connect();
    bool readOwner();

    std::string displayName_;
    std::unique_ptr<X11Display> display_;
    bool tried_ = false;
    bool compositing_ = true;
    int fixesEventBase_ = -1;
    unsigned long selection_ = 0;
    std::unique_ptr<X11EventLoopHook> hook_;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace tamberlo
