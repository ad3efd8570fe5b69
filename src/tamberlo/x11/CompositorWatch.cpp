/*
 * Follows the owner of one X selection and tells observers when a compositor comes or goes. The
 * first query or subscription connects, selects the owner events and reads the starting state.
 * From then on processPendingEvents(), run by the event loop hook or by a query, empties the queue
 * and updates the stored state, so observers may be called from within isCompositing().
 */
#include "tamberlo/x11/CompositorWatch.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "tamberlo/x11/X11Display.hpp"
#include "tamberlo/x11/X11EventLoopHook.hpp"

namespace tamberlo {

CompositorWatch& CompositorWatch::shared() {
    static auto* watch = new CompositorWatch();  // lives until the process ends
    return *watch;
}

CompositorWatch::CompositorWatch(std::string displayName) : displayName_(std::move(displayName)) {}

CompositorWatch::~CompositorWatch() = default;

bool CompositorWatch::connect() {
    // There is one attempt only: after a failed one, isCompositing() keeps answering true.
    if (tried_) return display_ != nullptr;
    tried_ = true;
    display_ = X11Display::open(displayName_);
    if (!display_) return false;
    Display* dpy = display_->raw();
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
    selection_ = XInternAtom(dpy, name.c_str(), False);
    int error = 0;
    if (XFixesQueryExtension(dpy, &fixesEventBase_, &error)) {
        int major = 5, minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
        XFixesSelectSelectionInput(dpy, display_->root(), selection_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        hook_ = X11EventLoopHook::create(ConnectionNumber(dpy), [this] { processPendingEvents(); });
    } else {
        fixesEventBase_ = -1;
    }
    // Read after the events are selected: a change in between still arrives as an event, where the
    // other order could miss it.
    readOwner();
    XFlush(dpy);
    return true;
}

bool CompositorWatch::readOwner() {
    const bool before = compositing_;
    compositing_ = XGetSelectionOwner(display_->raw(), selection_) != None;
    return compositing_ != before;
}

bool CompositorWatch::isCompositing() {
    if (!connect()) return true;
    processPendingEvents();
    return compositing_;
}

CompositorWatch::Subscription CompositorWatch::watch(Observer observer) {
    connect();
    auto subscription = std::make_shared<Observer>(std::move(observer));
    // The list holds a weak pointer, so the caller's copy alone keeps the observer alive.
    observers_.push_back(subscription);
    return subscription;
}

void CompositorWatch::processPendingEvents(bool roundTrip) {
    if (!display_ || !display_->alive()) {
        if (hook_) hook_->stop();  // a closed connection stays readable
        return;
    }
    Display* dpy = display_->raw();
    if (roundTrip) XSync(dpy, False);
    bool selectionEvent = false;
    while (display_->alive() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (fixesEventBase_ >= 0 && event.type == fixesEventBase_ + XFixesSelectionNotify) selectionEvent = true;
    }
    // The owner is read again rather than taken from the events: only the state now counts.
    if (!selectionEvent || !display_->alive() || !readOwner()) return;
    std::erase_if(observers_, [](const auto& observer) { return observer.expired(); });
    // Observers are called from a copy, since one that calls watch() would change the list during
    // the loop.
    const auto observers = observers_;
    for (const auto& weak : observers)
        if (auto observer = weak.lock()) (*observer)(compositing_);
}

}  // namespace tamberlo
