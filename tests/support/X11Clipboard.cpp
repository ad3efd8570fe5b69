/*
 * Plays both sides of an X selection for tests. ClipboardOwner takes a selection and answers
 * requests from its own thread, at once or in pieces, and can be told to be slow, silent or
 * selective. The read functions act as the requestor on a separate connection: they ask for the
 * list of targets, then convert each target in turn against one common deadline. New contents and
 * the order to stop reach the owner's thread through shared members and an eventfd that wakes its
 * poll. The variants named WhileServing read on a helper thread while the caller keeps its event
 * loop turning.
 */
#include "support/X11Clipboard.hpp"

#include "support/QtEventLoop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Targets that describe or steer a transfer instead of holding content; readClipboard leaves them
// out of its result.
const std::set<std::string> bookkeepingTargets{"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS"};

// Waits for the SelectionNotify answering a conversion on `window`.
bool awaitNotify(Display* display, Window window, XEvent& event, Clock::time_point deadline) {
    // Events that don't match are taken off the queue and dropped. That matters for incremental
    // transfers: the property change made by the INCR announcement itself arrives before the
    // SelectionNotify and is gone by the time awaitNewValue looks for the first piece.
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == SelectionNotify && event.xselection.requestor == window) return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Sleeps until the server sends something or the remaining time is over; the loop then
        // looks again, so unrelated events don't extend the deadline.
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

// Waits for the next new value of `property` on `window` (a piece of an incremental transfer).
bool awaitNewValue(Display* display, Window window, Atom property, Clock::time_point deadline) {
    // Takes only property events of this window from the queue. Deletions, which take causes
    // itself with each read, show up here too and are passed over by the check for a new value.
    for (;;) {
        XEvent event;
        while (XCheckTypedWindowEvent(display, window, PropertyNotify, &event))
            if (event.xproperty.atom == property && event.xproperty.state == PropertyNewValue) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
        // Moves what has arrived on the socket into Xlib's queue without blocking.
        XEventsQueued(display, QueuedAfterReading);
    }
}

// Reads and deletes the property: its bytes and type; nullopt when it is not there.
std::optional<std::string> take(Display* display, Window window, Atom property, Atom* type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts units of four bytes, so 1 << 24 asks for up to 64 MiB in one call. A
    // missing property still returns Success, with the type None, hence the second condition.
    if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &actualType, &format,
                           &count, &after, &data) != Success || actualType == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands out items of format 32 as an array of long, whatever the size of long. Where that
    // is 8 bytes, a list of three atoms yields 24 bytes here, not 12.
    size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    std::string bytes(reinterpret_cast<char*>(data), data ? count * unit : 0);
    if (data) XFree(data);
    if (type) *type = actualType;
    return bytes;
}

// The target's data, read whole also when the owner sends it in pieces (INCR); `window`
// selects property changes.
std::optional<std::string> convert(Display* display, Window window, Atom selection, Atom target,
                                   Clock::time_point deadline, Atom* type = nullptr) {
    Atom property = XInternAtom(display, "TEST_CLIPBOARD_READ", False);
    // The same property serves every conversion, so a value left from an earlier one must not be
    // mistaken for this answer.
    XDeleteProperty(display, window, property);
    XConvertSelection(display, selection, target, property, window, CurrentTime);
    XFlush(display);
    XEvent event;
    // A notice whose property is None is the owner's refusal, and ends the read at once instead of
    // at the deadline.
    if (!awaitNotify(display, window, event, deadline) || event.xselection.property == None) return std::nullopt;
    Atom actualType = None;
    auto bytes = take(display, window, property, &actualType);
    if (!bytes) return std::nullopt;
    if (actualType == XInternAtom(display, "INCR", False)) {
        // Deleting the announcement (done by take) asks for the first piece; an empty one ends it.
        bytes->clear();
        for (;;) {
            if (!awaitNewValue(display, window, property, deadline)) return std::nullopt;
            Atom pieceType = None;
            auto piece = take(display, window, property, &pieceType);
            // The change was reported but its value is already gone, for instance taken together
            // with an earlier notice, so the wait goes on.
            if (!piece) continue;
            if (piece->empty()) break;
            *bytes += *piece;
            // The announcement has the type INCR; the type of the data itself comes only with the
            // pieces.
            actualType = pieceType;
        }
    }
    if (type) *type = actualType;
    return bytes;
}

}  // namespace

// The owner's X connection with its window and selection atom. The constructor uses it before the
// thread starts, then only serve() does until the destructor has joined the thread, so Xlib is not
// called on it from two threads at once.
struct ClipboardOwner::Connection {
    Display* display = nullptr;
    Window window = 0;
    Atom clipboard = 0;
};

// Takes the selection before it starts the thread, so a constructed owner already holds it.
// Requests that arrive in between wait in the connection until serve() reads them.
ClipboardOwner::ClipboardOwner(const std::string& displayName, ClipboardTargets targets, Options options)
    : displayName_(displayName), targets_(std::move(targets)), options_(std::move(options)),
      connection_(new Connection) {
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) throw std::runtime_error("ClipboardOwner: cannot open " + displayName);
    connection_->display = display;
    connection_->window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    connection_->clipboard = XInternAtom(display, options_.selection.c_str(), False);
    XSetSelectionOwner(display, connection_->clipboard, connection_->window, CurrentTime);
    // XSetSelectionOwner reports no failure, so the server is asked who owns the selection now.
    // The destructor doesn't run after a throw from here, so the display and the connection are
    // released by hand.
    if (XGetSelectionOwner(display, connection_->clipboard) != connection_->window) {
        XCloseDisplay(display);
        delete connection_;
        throw std::runtime_error("ClipboardOwner: could not take the clipboard");
    }
    // A write to this descriptor ends the poll in serve(). It has to exist before the thread
    // starts, as does the connection.
    wakeFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

ClipboardOwner::~ClipboardOwner() {
    // Set before the wake-up, so that the woken thread finds it. The descriptor and the display
    // are closed only after the join, as the thread uses both until then.
    stopping_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    thread_.join();
    close(wakeFd_);
    XCloseDisplay(connection_->display);
    delete connection_;
}

// Hands the new contents to the owner's thread, which alone talks to the display, and returns once
// that thread has claimed the selection again.
void ClipboardOwner::copyAgain(ClipboardTargets targets) {
    std::unique_lock lock(copyMutex_);
    nextCopy_ = std::move(targets);
    uint64_t one = 1;
    [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
    // Waiting releases the mutex, which lets serve() in. It empties nextCopy_ to signal that the
    // copy is taken.
    copied_.wait(lock, [this] { return !nextCopy_; });
}

// The owner's thread: take over a waiting copy, answer the queued events, then sleep until the
// server or another thread has something new.
void ClipboardOwner::serve() {
    Display* display = connection_->display;
    Atom targetsAtom = XInternAtom(display, "TARGETS", False);
    Atom incr = XInternAtom(display, "INCR", False);
    // The one incremental transfer under way: the requestor deletes the property to ask
    // for the next piece; an empty piece ends it.
    struct Transfer {
        Window requestor = 0;
        Atom property = None;
        Atom type = None;
        // A copy of the target's bytes, so a copyAgain in the middle of a transfer doesn't change
        // the pieces still to come.
        std::string data;
        size_t offset = 0;
        // True while no transfer runs, which makes the loop ignore property deletions.
        bool done = true;
    } transfer;
    // The fixed seed repeats the same series of delays in each run. The distribution includes both
    // ends, from 0 to the maximum in microseconds.
    std::mt19937 random(88);
    std::uniform_int_distribution<long> delay(0, options_.maximumAnswerDelay.count());
    // A slow owner: its own thread waits before each answer, while the reader under test waits
    // for it (woken early when the owner ends).
    auto answerLater = [&] {
        // The wake-up is only watched, not read, so it still ends the poll at the bottom of the
        // main loop. Rounding up keeps a delay of less than a millisecond from becoming none.
        if (options_.answerDelay.count() > 0) {
            pollfd wake{wakeFd_, POLLIN, 0};
            poll(&wake, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(options_.answerDelay).count()));
        }
        if (options_.maximumAnswerDelay.count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    };
    const size_t chunk = options_.incrementalChunk;
    while (!stopping_) {
        {
            // Held until the selection is claimed and lost_ is up to date, so copyAgain can't
            // return before both are done, although nextCopy_ is emptied earlier.
            std::lock_guard lock(copyMutex_);
            if (nextCopy_) {
                targets_ = std::move(*nextCopy_);
                nextCopy_.reset();
                XSetSelectionOwner(display, connection_->clipboard, connection_->window, CurrentTime);
                XSync(display, False);
                lost_ = XGetSelectionOwner(display, connection_->clipboard) != connection_->window;
                // Reading sets the eventfd back to zero; left as it is, it would stay readable and
                // the poll below would return at once on every round.
                uint64_t woken = 0;
                [[maybe_unused]] auto taken = read(wakeFd_, &woken, sizeof woken);
                copied_.notify_all();
            }
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == SelectionClear) {
                // The notice of a loss from before a copy made since is stale: who owns it now tells.
                lost_ = XGetSelectionOwner(display, connection_->clipboard) != connection_->window;
                if (lost_) wakeEventLoop();  // a test may be waiting for it
            }
            // The requestor has deleted the property and so asks for the next piece.
            if (event.type == PropertyNotify && !transfer.done && event.xproperty.window == transfer.requestor &&
                event.xproperty.atom == transfer.property && event.xproperty.state == PropertyDelete) {
                answerLater();
                // With 10 bytes and a chunk of 4, the pieces are 4, 4, 2 and 0 bytes. The empty
                // one is sent as well, since it tells the reader that the data is complete, and
                // only then is the transfer done.
                size_t piece = std::min(chunk, transfer.data.size() - transfer.offset);
                XChangeProperty(display, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.offset),
                                static_cast<int>(piece));
                transfer.offset += piece;
                transfer.done = piece == 0;
                XFlush(display);
                continue;
            }
            // A silent owner sends no reply at all, so the reader runs into its own timeout. The
            // targets in options_.unanswered get the same treatment one by one, unlike an unknown
            // target, which is refused with a reply.
            if (event.type != SelectionRequest || options_.silent) continue;
            if (char* name = XGetAtomName(display, event.xselectionrequest.target)) {
                const bool unanswered = options_.unanswered.contains(name);
                XFree(name);
                if (unanswered) continue;
            }
            answerLater();
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.display = display;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            // Old clients may send no property; by convention the target's atom then serves as the
            // property name.
            Atom property = request.property != None ? request.property : request.target;
            // None means refusal, and it stays so unless one of the branches below has stored
            // data: after a loss of the selection or for a target that isn't held.
            reply.property = None;
            if (!lost_ && request.target == targetsAtom) {
                std::vector<Atom> atoms{targetsAtom};
                for (const auto& [name, data] : targets_) atoms.push_back(XInternAtom(display, name.c_str(), False));
                // Format 32 data is passed to Xlib as an array of long, which fits a vector of
                // Atom as it is.
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                reply.property = property;
            } else if (!lost_) {
                char* name = XGetAtomName(display, request.target);
                auto found = name ? targets_.find(name) : targets_.end();
                if (name) XFree(name);
                // Data of exactly the chunk size still goes out whole, and a chunk of 0 turns
                // incremental transfers off.
                if (found != targets_.end() && chunk > 0 && found->second.size() > chunk) {
                    transfer = {request.requestor, property, request.target, found->second, 0, false};
                    // Deletions on the requestor's window are reported only once selected. This
                    // comes before the reply, so that the first deletion can't slip by.
                    XSelectInput(display, request.requestor, PropertyChangeMask);
                    long size = static_cast<long>(found->second.size());
                    XChangeProperty(display, request.requestor, property, incr, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&size), 1);
                    reply.property = property;
                } else if (found != targets_.end()) {
                    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(found->second.data()),
                                    static_cast<int>(found->second.size()));
                    reply.property = property;
                }
            }
            // Sent after the property has been written, because the requestor reads it as soon as
            // this notice arrives.
            XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
            XFlush(display);
        }
        pollfd descriptors[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // No timeout is needed: the queue has just been emptied, and a new request, a copy or the
        // destructor each makes one of the two descriptors readable.
        poll(descriptors, 2, -1);
    }
}

// Gives nullopt when the list of targets can't be had in time or is refused, and an empty map when
// the list names no content. A single target that fails is left out, and the others are still
// read.
std::optional<ClipboardTargets> readClipboard(const std::string& displayName, std::chrono::milliseconds timeout,
                                              const std::string& selection) {
    auto deadline = Clock::now() + timeout;
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) throw std::runtime_error("readClipboard: cannot open " + displayName);
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    // convert depends on this: without it, the pieces of an incremental transfer would arrive
    // unnoticed.
    XSelectInput(display, window, PropertyChangeMask);
    std::optional<ClipboardTargets> result;
    Atom type = None;
    const Atom selectionAtom = XInternAtom(display, selection.c_str(), False);
    auto list = convert(display, window, selectionAtom, XInternAtom(display, "TARGETS", False), deadline, &type);
    if (list && type == XA_ATOM) {
        result.emplace();
        // take has kept the atoms at the width of long, the width of Atom, so the bytes can be
        // read as an array of Atom.
        const auto* atoms = reinterpret_cast<const Atom*>(list->data());
        for (size_t i = 0; i < list->size() / sizeof(Atom); ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            if (!name) continue;
            std::string target = name;
            XFree(name);
            if (bookkeepingTargets.contains(target)) continue;
            if (auto data = convert(display, window, selectionAtom, atoms[i], deadline)) (*result)[target] = *data;
        }
    }
    XCloseDisplay(display);
    return result;
}

// Lets a test read a selection that its own thread has to serve: the reader blocks on the helper
// thread while spinUntil runs the event loop here. The read's limit of 2 seconds lies well within
// the 5 seconds of the spin.
std::optional<ClipboardTargets> readClipboardWhileServing(const std::string& displayName,
                                                          const std::string& selection) {
    std::promise<std::optional<ClipboardTargets>> promise;
    auto reading = promise.get_future();
    std::thread reader([&promise, &displayName, &selection] {
        promise.set_value(readClipboard(displayName, std::chrono::milliseconds(2000), selection));
        wakeEventLoop();  // only once the value is there to be seen
    });
    spinUntil([&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
              std::chrono::milliseconds(5000));
    // The lambda refers to the promise and to the caller's strings, so the thread must end before
    // this function returns.
    reader.join();
    return reading.get();
}

// Gives nullopt both when the read fails and when no UTF8_STRING is offered; an empty text that is
// offered comes back as an empty string.
std::optional<std::string> clipboardTextWhileServing(const std::string& displayName, const std::string& selection) {
    auto seen = readClipboardWhileServing(displayName, selection);
    if (!seen || !seen->contains("UTF8_STRING")) return std::nullopt;
    return seen->at("UTF8_STRING");
}

}  // namespace testsupport
