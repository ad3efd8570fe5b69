#include "tamberlo/x11/X11Clipboard.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QCoreApplication>
#include <QMetaObject>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <set>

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
    content_.clear();
    display_ = X11Display::open(displayName_);
    if (!display_) return false;
    Display* dpy = display_->raw();
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(dpy, display_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    hook_ = X11EventLoopHook::create(ConnectionNumber(dpy), [this] { processPendingEvents(); });
    return true;
}

bool X11Clipboard::awaitEvent(int type, void* out, Clock::time_point deadline) {
    Display* dpy = display_->raw();
    auto* event = static_cast<XEvent*>(out);
    for (;;) {
        if (!display_->alive()) return false;
        // Only the awaited kind is taken; requests to serve stay queued for later.
        if (XCheckTypedWindowEvent(dpy, window_, type, event)) return true;
        // Flushing reads as well: whatever arrived since the look above is in the queue now,
        // off the socket, and poll() would sleep through it. Sleep only when nothing came.
        const int queued = XQLength(dpy);
        if (XEventsQueued(dpy, QueuedAfterFlush) != queued) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd descriptor{ConnectionNumber(dpy), POLLIN, 0};
        poll(&descriptor, 1, static_cast<int>(left.count()));
    }
}

unsigned long X11Clipboard::freshTimestamp() {
    // The server stamps the notification of a property change with its current time.
    Display* dpy = display_->raw();
    XChangeProperty(dpy, window_, atom(dpy, "_TAMBERLO_TIMESTAMP"), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    if (!awaitEvent(PropertyNotify, &event, Clock::now() + std::chrono::milliseconds(1000))) return CurrentTime;
    return event.xproperty.time;
}

std::optional<X11Clipboard::Format> X11Clipboard::convert(unsigned long target, Clock::time_point deadline) {
    Display* dpy = display_->raw();
    Atom property = atom(dpy, "_TAMBERLO_SELECTION");
    XDeleteProperty(dpy, window_, property);
    XConvertSelection(dpy, atom(dpy, selection_.c_str()), target, property, window_, CurrentTime);
    XEvent event;
    if (!awaitEvent(SelectionNotify, &event, deadline) || event.xselection.property == None) return std::nullopt;

    // Reads and deletes the property: -1 when it is not there, 0 when empty, 1 with data.
    auto take = [&](Format& format, Atom& type) {
        int bits = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &bits, &count,
                               &after, &data) != Success)
            return -1;
        if (data) {
            format.data.append(reinterpret_cast<char*>(data), count * unitBytes(bits));
            XFree(data);
        }
        if (type == None) return -1;
        if (bits) format.unitBits = bits;
        return count > 0 ? 1 : 0;
    };

    Format format{atomName(dpy, target), {}, 8, {}};
    Atom type = None;
    take(format, type);
    if (type == atom(dpy, "INCR")) {
        // Deleting the announcement asks for the first piece; each piece is announced by a
        // new value and asked for again by deleting it, until an empty piece. Notifications
        // of values already taken find the property gone and are passed over.
        format.data.clear();
        type = None;
        for (;;) {
            XEvent notify;
            if (!awaitEvent(PropertyNotify, &notify, deadline)) return std::nullopt;
            if (notify.xproperty.atom != property || notify.xproperty.state != PropertyNewValue) continue;
            Atom pieceType = None;
            int piece = take(format, pieceType);
            if (piece < 0) continue;
            if (piece == 0) break;
            type = pieceType;
        }
    }
    format.type = atomName(dpy, type);
    return format;
}

std::optional<X11Clipboard::Content> X11Clipboard::read(std::chrono::milliseconds timeout) {
    if (!connect()) return std::nullopt;
    processPendingEvents();
    Display* dpy = display_->raw();
    Window owner = XGetSelectionOwner(dpy, atom(dpy, selection_.c_str()));
    serveQueuedLater();
    if (owner == None) return Content{};
    if (owner == window_ && ownership_) return content_;
    auto deadline = Clock::now() + timeout;
    auto targets = convert(atom(dpy, "TARGETS"), deadline);
    if (!targets || targets->unitBits != 32) return std::nullopt;
    Content content;
    const auto* atoms = reinterpret_cast<const Atom*>(targets->data.data());
    for (size_t i = 0; i < targets->data.size() / sizeof(Atom); ++i) {
        if (isBookkeepingTarget(atomName(dpy, atoms[i]))) continue;
        if (auto format = convert(atoms[i], deadline)) content.push_back(std::move(*format));
        if (Clock::now() > deadline) return std::nullopt;
    }
    serveQueuedLater();
    return content;
}

std::uint64_t X11Clipboard::own(Content content) {
    if (!connect()) return 0;
    Display* dpy = display_->raw();
    Atom selection = atom(dpy, selection_.c_str());
    unsigned long time = freshTimestamp();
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
    content_.clear();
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
    while (display_->alive() && XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == SelectionClear && event.xselectionclear.window == window_) {
            ownership_ = 0;
            content_.clear();
        } else if (event.type == SelectionRequest) {
            serve(&event.xselectionrequest);
        }
    }
}

void X11Clipboard::serve(const void* pending) {
    const auto& request = *static_cast<const XSelectionRequestEvent*>(pending);
    Display* dpy = display_->raw();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    Atom property = request.property != None ? request.property : request.target;  // obsolete clients
    bool current = ownership_ && request.selection == atom(dpy, selection_.c_str()) &&
                   (request.time == CurrentTime || request.time >= ownedSince_);
    // Whole transfers only: what does not fit one request is refused.
    long limit = XExtendedMaxRequestSize(dpy) ? XExtendedMaxRequestSize(dpy) : XMaxRequestSize(dpy);
    size_t maximumBytes = static_cast<size_t>(limit) * 4 - 1024;
    std::string target = atomName(dpy, request.target);
    bool servedContent = false;
    // A requestor that went away meanwhile must not bring us down: errors stay ours.
    display_->checked([&] {
    if (current && target == "TARGETS") {
        std::vector<Atom> atoms{request.target, atom(dpy, "TIMESTAMP")};
        for (const auto& format : content_) atoms.push_back(atom(dpy, format.target.c_str()));
        XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = property;
    } else if (current && target == "TIMESTAMP") {
        long time = static_cast<long>(ownedSince_);
        XChangeProperty(dpy, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
        reply.property = property;
    } else if (current) {
        for (const auto& format : content_) {
            if (format.target != target || format.data.size() > maximumBytes) continue;
            XChangeProperty(dpy, request.requestor, property, atom(dpy, format.type.c_str()), format.unitBits,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(format.data.data()),
                            static_cast<int>(format.data.size() / unitBytes(format.unitBits)));
            reply.property = property;
            servedContent = true;
            break;
        }
    }
    XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    });
    if (servedContent && onServed) onServed(ownership_);
}

}  // namespace tamberlo
