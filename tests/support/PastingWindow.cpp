/*
 * Plays the part of another X11 application that takes the clipboard when Ctrl+V reaches it. The
 * constructor opens its own display connection, maps and focuses a window, and then starts a
 * thread that alone uses the connection until the destructor has joined it. That thread turns key
 * presses into clipboard requests and records the results. mutex_ guards the results and the
 * freeze and stop flags; changed_ wakes a parked thread or a waiting freeze(), and wakeFd_
 * interrupts the thread's poll.
 */
#include "support/PastingWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>

#include "support/QtEventLoop.hpp"

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;
// Shared by both requests of one paste, not granted to each.
constexpr auto answerTime = std::chrono::seconds(5);
}  // namespace

PastingWindow::PastingWindow(const std::string& displayName, Options options)
    : options_(std::move(options)), display_(XOpenDisplay(displayName.c_str())) {
    if (!display_) throw std::runtime_error("PastingWindow: cannot open " + displayName);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from intercepting the map request, so the MapNotify awaited below
    // arrives without one running.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | StructureNotifyMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XClassHint hint{options_.instanceName.data(), options_.className.data()};
    XSetClassHint(display_, window_, &hint);
    XMapWindow(display_, window_);
    XEvent event;
    XWindowEvent(display_, window_, StructureNotifyMask, &event);  // MapNotify: an unmanaged window maps at once
    // Focus can only go to a viewable window, otherwise the server reports BadMatch; hence the
    // wait for MapNotify first. The XSync makes sure the server has handled the request before the
    // constructor returns.
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

// Clearing frozen_ releases a parked thread, and the eventfd write releases one blocked in poll.
// The display is closed only after the join, because the thread uses it to the end.
PastingWindow::~PastingWindow() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        frozen_ = false;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(wakeFd_);
    XCloseDisplay(display_);
}

std::vector<std::optional<std::string>> PastingWindow::pastes() {
    std::lock_guard lock(mutex_);
    return pastes_;
}

std::size_t PastingWindow::handledPastes() {
    std::lock_guard lock(mutex_);
    return handled_;
}

bool PastingWindow::awaitHandled(std::size_t count, std::chrono::milliseconds timeout) {
    return spinUntil([&] { return handledPastes() >= count; }, timeout);
}

// Returns only once the thread has parked, after finishing any paste under way. From then on key
// presses stay in the queue until thaw().
void PastingWindow::freeze() {
    std::unique_lock lock(mutex_);
    frozen_ = true;
    idle_ = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    changed_.wait(lock, [this] { return idle_ || stopping_; });
}

void PastingWindow::thaw() {
    {
        std::lock_guard lock(mutex_);
        frozen_ = false;
    }
    changed_.notify_all();
}

// Checks the flags, drains the X queue, then sleeps until the connection or wakeFd_ has something.
void PastingWindow::run() {
    const KeyCode v = XKeysymToKeycode(display_, XK_v);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (frozen_) {
                idle_ = true;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !frozen_; });
            }
            if (stopping_) return;
        }
        // XPending also flushes requests and reads events that Xlib may already hold, which poll
        // on the socket would not report.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != KeyPress || event.xkey.keycode != v || !(event.xkey.state & ControlMask)) continue;
            // The outer optional is empty when pasting is ignored, the inner one when the
            // clipboard gave no text. Both count as handled, but only the second is recorded in
            // pastes_.
            std::optional<std::optional<std::string>> pasted;
            if (!options_.ignoresPaste)
                pasted = fetch(options_.stamp == Stamp::keyTime ? event.xkey.time : CurrentTime);
            {
                std::lock_guard lock(mutex_);
                ++handled_;
                if (pasted) pastes_.push_back(*pasted);
            }
            // Called after the results are stored and the lock is released, so a waiter that wakes
            // sees the new count.
            wakeEventLoop();
            std::lock_guard lock(mutex_);
            if (frozen_) break;  // the rest waits in the queue
        }
        pollfd descriptors[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        poll(descriptors, 2, -1);
        std::uint64_t woken = 0;
        // Resets the eventfd so that the next poll can sleep. It is non-blocking, so the read
        // returns at once when only the X connection was ready.
        [[maybe_unused]] auto taken = read(wakeFd_, &woken, sizeof woken);
    }
}

// Takes only SelectionNotify out of the queue, leaving key presses that arrive meanwhile for
// run(). Returns false once the deadline has passed.
bool PastingWindow::awaitSelection(XEvent& event, Clock::time_point deadline) {
    for (;;) {
        if (XCheckTypedWindowEvent(display_, window_, SelectionNotify, &event)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
        XEventsQueued(display_, QueuedAfterReading);
    }
}

// Asks for TARGETS first and then for the text, as many applications do. A refusal or timeout at
// either step gives nullopt.
std::optional<std::string> PastingWindow::fetch(Time time) {
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom property = XInternAtom(display_, "PASTING_WINDOW", False);
    const auto deadline = Clock::now() + answerTime;
    std::optional<std::string> text;
    for (const char* target : {"TARGETS", "UTF8_STRING"}) {
        XDeleteProperty(display_, window_, property);
        XConvertSelection(display_, clipboard, XInternAtom(display_, target, False), property, window_, time);
        XFlush(display_);
        XEvent event;
        if (!awaitSelection(event, deadline) || event.xselection.property == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success)
            return std::nullopt;
        if (data) {
            // The TARGETS answer is a list of atoms in format 32, so only the text in format 8 is
            // kept.
            if (format == 8) text = std::string(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
    }
    return text;
}

}  // namespace testsupport
