#include "tamberlo/x11/X11Clipboard.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QCoreApplication>
#include <QMetaObject>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <set>

#include "platform/ScopeExit.hpp"
#include "tamberlo/x11/X11Display.hpp"
#include "tamberlo/x11/X11EventLoopHook.hpp"

namespace tamberlo {

namespace {

using Clock = std::chrono::steady_clock;

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

std::string atomName(Display* display, Atom value) {
    char* name = value != None ? XGetAtomName(display, value) : nullptr;
    std::string result = name ? name : "";
    if (name) XFree(name);
    return result;
}

size_t unitBytes(int bits) { return bits == 32 ? sizeof(long) : static_cast<size_t>(bits / 8); }

}  // namespace

X11Clipboard::Content X11Clipboard::textContent(const std::string& text, const Content& extra) {
    Content content;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT"})
        content.push_back({target, std::string(target) == "TEXT" ? "UTF8_STRING" : target, 8, text});
    // STRING is Latin-1; offered only when the text means the same in it.
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) content.push_back({"STRING", "STRING", 8, text});
    content.insert(content.end(), extra.begin(), extra.end());
    return content;
}

bool X11Clipboard::isBookkeepingTarget(const std::string& target) {
    static const std::set<std::string> names{"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                             "INSERT_SELECTION", "INSERT_PROPERTY"};
    return names.contains(target);
}

bool X11Clipboard::isRendering(const std::string& target, const std::vector<std::string>& offered) {
    if (std::find(offered.begin(), offered.end(), "image/png") == offered.end()) return false;
    if (target == "application/x-qt-image" || target == "PIXMAP" || target == "BITMAP") return true;
    if (target.rfind("image/", 0) != 0 || target == "image/png") return false;
    return target.find("svg") == std::string::npos;
}

X11Clipboard::X11Clipboard(std::string displayName, std::string selection)
    : displayName_(std::move(displayName)), selection_(std::move(selection)) {}

X11Clipboard::~X11Clipboard() {
    hook_.reset();
    if (display_ && display_->alive() && window_) XDestroyWindow(display_->raw(), window_);
}

bool X11Clipboard::connect() {
    if (display_ && display_->alive()) return true;
    // First use, or the server went away: start over on a new connection.
    hook_.reset();
    display_.reset();
    window_ = 0;
    ownership_ = 0;
    content_ = std::make_shared<const Content>();
    transfers_.clear();
    display_ = X11Display::open(displayName_);
    if (!display_) return false;
    Display* dpy = display_->raw();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(dpy, display_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    int fixesError = 0;
    if (XFixesQueryExtension(dpy, &fixesEventBase_, &fixesError)) {
        int major = 1, minor = 0;
        XFixesQueryVersion(dpy, &major, &minor);
        XFixesSelectSelectionInput(dpy, display_->root(), atom(dpy, selection_.c_str()),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    } else {
        fixesEventBase_ = -1;
    }
    hook_ = X11EventLoopHook::create(ConnectionNumber(dpy), [this] { processPendingEvents(); });
    return true;
}

namespace {

// Waits for an event of `type` on `window` until `deadline` (or until `stop` is requested).
// Only the awaited kind is taken; requests to serve stay queued for later.
bool awaitEvent(X11Display& display, Window window, int type, XEvent& event, Clock::time_point deadline,
                const std::stop_token& stop = {}) {
    Display* dpy = display.raw();
    for (;;) {
        if (!display.alive() || stop.stop_requested()) return false;
        if (XCheckTypedWindowEvent(dpy, window, type, &event)) return true;
        // Flushing reads as well: whatever arrived since the look above is in the queue now,
        // off the socket, and poll() would sleep through it. Sleep only when nothing came.
        const int queued = XQLength(dpy);
        if (XEventsQueued(dpy, QueuedAfterFlush) != queued) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // A read that may be stopped looks up now and then.
        if (stop.stop_possible()) left = std::min(left, std::chrono::milliseconds(50));
        pollfd descriptor{ConnectionNumber(dpy), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

// One read of a selection's content on a connection, into `window` (which selects property
// changes): the owner's answers each within the answer timeout, all within the total.
class SelectionTransfer {
public:
    SelectionTransfer(X11Display& display, Window window, X11Clipboard::ReadLimits limits, std::stop_token stop)
        : display_(display), dpy_(display.raw()), window_(window), limits_(limits), stop_(std::move(stop)),
          end_(Clock::now() + limits.total) {}

    // nullopt when the owner stopped answering or the time is up.
    std::optional<X11Clipboard::Content> read(Atom selection) {
        const auto list = convert(selection, atom(dpy_, "TARGETS"));
        if (!list || !*list || (*list)->unitBits != 32) return std::nullopt;  // silent, or no list to go by
        X11Clipboard::Content content;
        const auto& targets = **list;
        const auto* atoms = reinterpret_cast<const Atom*>(targets.data.data());
        std::vector<std::string> offered;
        for (size_t i = 0; i < targets.data.size() / sizeof(Atom); ++i) offered.push_back(atomName(dpy_, atoms[i]));
        for (size_t i = 0; i < offered.size(); ++i) {
            if (X11Clipboard::isBookkeepingTarget(offered[i]) || X11Clipboard::isRendering(offered[i], offered))
                continue;
            auto format = convert(selection, atoms[i]);
            if (!format) return std::nullopt;
            if (*format) content.push_back(std::move(**format));  // a target the owner refuses is left out
        }
        return content;
    }

private:
    // The next answer's deadline: the answer timeout from now, within the whole read's.
    Clock::time_point nextDeadline() const { return std::min(Clock::now() + limits_.answerTimeout, end_); }

    // The target's data; nullopt (outer) when no answer came in time, nullopt (inner) when the
    // owner refused the target.
    std::optional<std::optional<X11Clipboard::Format>> convert(Atom selection, Atom target) {
        Atom property = atom(dpy_, "_TAMBERLO_SELECTION");
        XDeleteProperty(dpy_, window_, property);
        XConvertSelection(dpy_, selection, target, property, window_, CurrentTime);
        XEvent event;
        if (!awaitEvent(display_, window_, SelectionNotify, event, nextDeadline(), stop_)) return std::nullopt;
        if (event.xselection.property == None) return std::optional<X11Clipboard::Format>();

        // Reads and deletes the property: -1 when it is not there, 0 when empty, 1 with data.
        auto take = [&](X11Clipboard::Format& format, Atom& type) {
            int bits = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &bits,
                                   &count, &after, &data) != Success)
                return -1;
            if (data) {
                format.data.append(reinterpret_cast<char*>(data), count * unitBytes(bits));
                XFree(data);
            }
            if (type == None) return -1;
            if (bits) format.unitBits = bits;
            return count > 0 ? 1 : 0;
        };

        X11Clipboard::Format format{atomName(dpy_, target), {}, 8, {}};
        Atom type = None;
        take(format, type);
        if (type == atom(dpy_, "INCR")) {
            // Deleting the announcement asks for the first piece; each piece is announced by a
            // new value and asked for again by deleting it, until an empty piece. Notifications
            // of values already taken find the property gone and are passed over. Each piece is
            // an answer of its own: an owner that keeps sending is waited for.
            format.data.clear();
            type = None;
            for (;;) {
                XEvent notify;
                if (!awaitEvent(display_, window_, PropertyNotify, notify, nextDeadline(), stop_)) return std::nullopt;
                if (notify.xproperty.atom != property || notify.xproperty.state != PropertyNewValue) continue;
                Atom pieceType = None;
                int piece = take(format, pieceType);
                if (piece < 0) continue;
                if (piece == 0) break;
                type = pieceType;
            }
        }
        format.type = atomName(dpy_, type);
        return std::optional<X11Clipboard::Format>(std::move(format));
    }

    X11Display& display_;
    Display* dpy_;
    Window window_;
    X11Clipboard::ReadLimits limits_;
    std::stop_token stop_;
    Clock::time_point end_;
};

}  // namespace

unsigned long X11Clipboard::freshTimestamp() {
    // The server stamps the notification of a property change with its current time.
    Display* dpy = display_->raw();
    XChangeProperty(dpy, window_, atom(dpy, "_TAMBERLO_TIMESTAMP"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    if (!awaitEvent(*display_, window_, PropertyNotify, event, Clock::now() + std::chrono::milliseconds(1000)))
        return CurrentTime;
    return event.xproperty.time;
}

std::optional<X11Clipboard::Reading> X11Clipboard::readFrom(const std::string& displayName,
                                                             const std::string& selection, ReadLimits limits,
                                                             std::stop_token stop) {
    auto display = X11Display::open(displayName);
    if (!display) return std::nullopt;
    Display* dpy = display->raw();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const Window window = XCreateWindow(dpy, display->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                        CopyFromParent, CWEventMask, &attributes);
    const Atom name = atom(dpy, selection.c_str());
    Reading reading;
    reading.owner = XGetSelectionOwner(dpy, name);
    if (reading.owner == None) return reading;
    auto content = SelectionTransfer(*display, window, limits, std::move(stop)).read(name);
    if (!content) return std::nullopt;
    reading.content = std::move(*content);
    return reading;
}

std::optional<X11Clipboard::Content> X11Clipboard::read(ReadLimits limits) {
    if (auto local = localReading()) return std::move(local->content);
    if (!display_ || !display_->alive()) return std::nullopt;
    auto content = SelectionTransfer(*display_, window_, limits, {}).read(atom(display_->raw(), selection_.c_str()));
    serveQueuedLater();
    return content;
}

std::optional<X11Clipboard::Reading> X11Clipboard::localReading() {
    if (!connect()) return std::nullopt;
    processPendingEvents();
    const Window owner = currentOwner();
    serveQueuedLater();
    if (owner == None) return Reading{};
    if (owner == window_ && ownership_) return Reading{*content_, owner};
    return std::nullopt;
}

std::uint64_t X11Clipboard::changeCount() {
    if (!connect() || fixesEventBase_ < 0) return 0;
    // Every notification the server sent before now is in the queue after the round trip.
    XSync(display_->raw(), False);
    processPendingEvents();
    return changes_;
}

unsigned long X11Clipboard::currentOwner() {
    if (!connect()) return None;
    Display* dpy = display_->raw();
    return XGetSelectionOwner(dpy, atom(dpy, selection_.c_str()));
}

bool X11Clipboard::holdServer(const std::function<void(X11Display&)>& work) {
    if (!connect()) return false;
    Display* dpy = display_->raw();
    XGrabServer(dpy);
    const platform::ScopeExit release([&] {
        XUngrabServer(dpy);
        XFlush(dpy);
        serveQueuedLater();
    });
    work(*display_);
    return true;
}

std::uint64_t X11Clipboard::own(Content content, std::optional<unsigned long> since) {
    return own(std::make_shared<const Content>(std::move(content)), since);
}

std::uint64_t X11Clipboard::own(std::shared_ptr<const Content> content, std::optional<unsigned long> since) {
    if (!connect()) return 0;
    Display* dpy = display_->raw();
    Atom selection = atom(dpy, selection_.c_str());
    // The server refuses a time earlier than the selection's last change: whoever took it after
    // `since` keeps it.
    unsigned long time = since ? *since : freshTimestamp();
    XSetSelectionOwner(dpy, selection, window_, time);
    if (XGetSelectionOwner(dpy, selection) != window_) {
        ownership_ = 0;
        serveQueuedLater();
        return 0;
    }
    content_ = std::move(content);
    ownedSince_ = time;
    ownership_ = ++lastOwnership_;
    serveQueuedLater();
    return ownership_;
}

bool X11Clipboard::isOwner(std::uint64_t ownership) {
    if (ownership == 0 || ownership != ownership_ || !display_ || !display_->alive()) return false;
    processPendingEvents();
    Display* dpy = display_->raw();
    bool owner = ownership_ == ownership && XGetSelectionOwner(dpy, atom(dpy, selection_.c_str())) == window_;
    serveQueuedLater();
    return owner;
}

void X11Clipboard::clear() {
    if (!connect()) return;
    Display* dpy = display_->raw();
    XSetSelectionOwner(dpy, atom(dpy, selection_.c_str()), None, freshTimestamp());
    XSync(dpy, False);
    ownership_ = 0;
    content_ = std::make_shared<const Content>();
    serveQueuedLater();
}

void X11Clipboard::serveQueuedLater() {
    // A round trip reads whatever the server sent before its reply off the socket, where the
    // socket notifier no longer sees it: requests waiting there are served next turn.
    if (!hook_ || !display_->alive() || XEventsQueued(display_->raw(), QueuedAfterReading) == 0) return;
    std::weak_ptr<int> alive = lifetime_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive] {
            if (!alive.expired()) processPendingEvents();
        },
        Qt::QueuedConnection);
}

void X11Clipboard::processPendingEvents() {
    if (!display_ || !display_->alive()) {
        if (hook_) hook_->stop();  // a closed connection stays readable
        return;
    }
    Display* dpy = display_->raw();
    dropStaleTransfers();
    while (display_->alive() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (fixesEventBase_ >= 0 && event.type == fixesEventBase_ + XFixesSelectionNotify) {
            ++changes_;
            const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (onOwnerChanged) onOwnerChanged(change.owner, change.selection_timestamp);
        } else if (event.type == SelectionClear && event.xselectionclear.window == window_) {
            ownership_ = 0;
            content_ = std::make_shared<const Content>();
        } else if (event.type == SelectionRequest) {
            serve(&event.xselectionrequest);
        } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
            sendNextPiece(&event.xproperty);
        }
    }
}

X11Clipboard::Answer X11Clipboard::answerFor(const Request& request) const {
    if (choose)
        if (auto chosen = choose(request)) return std::move(*chosen);
    if (request.time == CurrentTime || request.time >= ownedSince_) return {content_, ownership_};
    return {};
}

namespace {

// The answer to `request`, sent once its property is written: refused until `property` is set.
XSelectionEvent replyTo(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    return reply;
}

}  // namespace

void X11Clipboard::serve(const void* pending) {
    const auto& request = *static_cast<const XSelectionRequestEvent*>(pending);
    Display* dpy = display_->raw();
    XSelectionEvent reply = replyTo(request);
    Atom property = request.property != None ? request.property : request.target;  // obsolete clients
    const std::string target = atomName(dpy, request.target);
    Answer answer;
    if (ownership_ && request.selection == atom(dpy, selection_.c_str()))
        answer = answerFor({request.time, request.requestor, target});
    const Content* content = answer.content.get();
    std::optional<std::size_t> format;
    if (content && target != "TARGETS" && target != "TIMESTAMP")
        for (std::size_t i = 0; i < content->size() && !format; ++i)
            if ((*content)[i].target == target) format = i;
    if (format && (*content)[*format].data.size() > incrementalThreshold) {
        startTransfer(pending, property, std::move(answer), *format);
        return;
    }
    bool servedContent = false;
    const Window requestor = request.requestor;
    // A requestor that went away meanwhile must not bring us down: errors stay ours.
    display_->checked([&] {
        if (content && target == "TARGETS") {
            std::vector<Atom> atoms{request.target, atom(dpy, "TIMESTAMP")};
            for (const auto& offered : *content) atoms.push_back(atom(dpy, offered.target.c_str()));
            XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            reply.property = property;
        } else if (content && target == "TIMESTAMP") {
            long time = static_cast<long>(ownedSince_);
            XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&time), 1);
            reply.property = property;
        } else if (format) {
            const Format& chosen = (*content)[*format];
            XChangeProperty(dpy, request.requestor, property, atom(dpy, chosen.type.c_str()), chosen.unitBits,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(chosen.data.data()),
                            static_cast<int>(chosen.data.size() / unitBytes(chosen.unitBits)));
            reply.property = property;
            servedContent = true;
        }
        XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    });
    if (servedContent && onServed) onServed(answer.tag, requestor, target);
}

void X11Clipboard::startTransfer(const void* pending, unsigned long property, Answer answer, std::size_t format) {
    const auto& request = *static_cast<const XSelectionRequestEvent*>(pending);
    Display* dpy = display_->raw();
    const Format& chosen = (*answer.content)[format];
    Transfer transfer{request.requestor, property, atom(dpy, chosen.type.c_str()), chosen.unitBits, answer.content,
                      format, 0, Clock::now()};
    XSelectionEvent reply = replyTo(request);
    reply.property = property;
    // The requestor asks for each piece by deleting the property: we hear of that through its
    // window's property changes. The announcement gives a lower bound of the size.
    const bool started = display_->checked([&] {
        XSelectInput(dpy, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(chosen.data.size());
        XChangeProperty(dpy, request.requestor, property, atom(dpy, "INCR"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    });
    if (!started) return;
    transfers_.push_back(std::move(transfer));
    if (onServed) onServed(answer.tag, request.requestor, chosen.target);
}

void X11Clipboard::sendNextPiece(const void* pending) {
    const auto& notify = *static_cast<const XPropertyEvent*>(pending);
    auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& candidate) {
        return candidate.requestor == notify.window && candidate.property == notify.atom;
    });
    if (transfer == transfers_.end()) return;
    const std::string& data = (*transfer->content)[transfer->format].data;
    // Whole units only: a 32-bit target is sent as longs.
    const std::size_t unit = unitBytes(transfer->unitBits);
    const std::size_t piece = std::min(incrementalThreshold / unit * unit, data.size() - transfer->sent);
    Display* dpy = display_->raw();
    const bool sent = display_->checked([&] {
        XChangeProperty(dpy, transfer->requestor, transfer->property, transfer->type, transfer->unitBits,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(data.data() + transfer->sent),
                        static_cast<int>(piece / unit));
    });
    transfer->sent += piece;
    transfer->lastPiece = Clock::now();
    // The empty piece ends the transfer.
    if (!sent || piece == 0) endTransfer(transfer);
}

void X11Clipboard::endTransfer(std::list<Transfer>::iterator transfer) {
    const unsigned long requestor = transfer->requestor;
    transfers_.erase(transfer);
    const bool another = std::any_of(transfers_.begin(), transfers_.end(),
                                     [&](const Transfer& other) { return other.requestor == requestor; });
    if (!another && requestor != window_) display_->checked([&] { XSelectInput(display_->raw(), requestor, NoEventMask); });
}

void X11Clipboard::dropStaleTransfers() {
    const auto now = Clock::now();
    for (auto transfer = transfers_.begin(); transfer != transfers_.end();) {
        auto next = std::next(transfer);
        if (now - transfer->lastPiece > pieceTimeout) endTransfer(transfer);
        transfer = next;
    }
}

}  // namespace tamberlo
