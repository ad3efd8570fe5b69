#include "tamberlo/x11/X11Display.hpp"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XKBstr.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/Environment.hpp"

// Last: it defines min and max as macros. It is read for the client's id mask alone.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tamberlo {

namespace {

// Connections of ours, so that the process-wide error handler can tell their errors from
// those of other Xlib users (the toolkit) and pass the latter on.
std::mutex registryMutex;
std::unordered_map<Display*, X11Display*> registry;
XErrorHandler chainedHandler = nullptr;
XIOErrorHandler chainedIOHandler = nullptr;

}  // namespace

struct X11ErrorHandler {
    static int onError(Display* display, XErrorEvent* event) {
        XErrorHandler chained = nullptr;
        {
            std::lock_guard lock(registryMutex);
            if (auto found = registry.find(display); found != registry.end()) {
                found->second->failed_ = true;
                return 0;
            }
            chained = chainedHandler;
        }
        return chained ? chained(display, event) : 0;
    }

    // A lost server: ours are only marked dead (their exit handler returns); the
    // default handler would end the process before that.
    static int onConnectionLost(Display* display) {
        XIOErrorHandler chained = nullptr;
        {
            std::lock_guard lock(registryMutex);
            if (registry.contains(display)) return 0;
            chained = chainedIOHandler;
        }
        return chained ? chained(display) : 0;
    }

    // Installed again on every use: the toolkit may have put its own in place meanwhile.
    static void install() {
        XErrorHandler previous = XSetErrorHandler(&onError);
        if (previous != &onError) chainedHandler = previous;
        XIOErrorHandler previousIO = XSetIOErrorHandler(&onConnectionLost);
        if (previousIO != &onConnectionLost) chainedIOHandler = previousIO;
    }
};

std::optional<std::string> X11Display::resolveName(const std::string& displayName) {
    if (!displayName.empty()) return displayName;
    auto fromSession = platform::Environment::get("DISPLAY");
    if (!fromSession || fromSession->empty()) return std::nullopt;
    return fromSession;
}

std::unique_ptr<X11Display> X11Display::open(const std::string& displayName) {
    auto name = resolveName(displayName);
    if (!name) return nullptr;
    Display* display = XOpenDisplay(name->c_str());
    if (!display) return nullptr;
    return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::X11Display(_XDisplay* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &X11Display::onConnectionLost, this);
    std::lock_guard lock(registryMutex);
    registry[display_] = this;
    X11ErrorHandler::install();
}

X11Display::~X11Display() {
    {
        std::lock_guard lock(registryMutex);
        registry.erase(display_);
    }
    if (alive_) XCloseDisplay(display_);
}

X11Display::Window X11Display::root() const { return DefaultRootWindow(display_); }

unsigned long X11Display::clientOf(Window window) const {
    // The server hands every client a base and the same mask for the ids it may create.
    return window & ~display_->resource_mask;
}

void X11Display::onConnectionLost(Display*, void* self) {
    // Returning instead of exiting leaves the connection dead; Xlib ignores later requests.
    static_cast<X11Display*>(self)->alive_ = false;
}

bool X11Display::checked(const std::function<void()>& requests) {
    if (!alive_) return false;
    {
        std::lock_guard lock(registryMutex);
        X11ErrorHandler::install();
    }
    failed_ = false;
    requests();
    XSync(display_, False);
    return alive_ && !failed_;
}

X11Display::KeyCode X11Display::keycodeForKeyName(const char* name) const {
    if (!alive_) return 0;
    XkbDescPtr keyboard = XkbGetMap(display_, 0, XkbUseCoreKbd);
    if (!keyboard) return 0;
    KeyCode result = 0;
    if (XkbGetNames(display_, XkbKeyNamesMask, keyboard) == Success && keyboard->names && keyboard->names->keys) {
        for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
            if (std::strncmp(keyboard->names->keys[code].name, name, XkbKeyNameLength) == 0) {
                result = static_cast<KeyCode>(code);
                break;
            }
        }
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return result;
}

X11Display::KeyCode X11Display::keycodeForKeysym(X11Display::KeySym keysym) const {
    if (!alive_) return 0;
    return XKeysymToKeycode(display_, keysym);
}

bool X11Display::hasExtension(const char* name) const {
    if (!alive_) return false;
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display_, name, &opcode, &event, &error) == True;
}

bool X11Display::isXTestDevice(int deviceId, const char* name) const {
    if (!alive_) return false;
    // The server marks the devices that carry XTest's input with this property.
    const Atom marker = XInternAtom(display_, "XTEST Device", True);
    if (marker != None) {
        int count = 0;
        Atom* properties = XIListProperties(display_, deviceId, &count);
        bool found = false;
        for (int i = 0; i < count; ++i) found = found || properties[i] == marker;
        if (properties) XFree(properties);
        if (found) return true;
    }
    // Servers without the property name them "<master> XTEST keyboard".
    return name && std::strstr(name, " XTEST ") != nullptr;
}

}  // namespace tamberlo
