#pragma once
// The X11 clipboard (the CLIPBOARD selection, or another one such as PRIMARY), read and owned
// on a connection of its own.
//
// Owning means serving other programs' requests for as long as nobody else takes the
// selection: with a Qt application on the thread, a socket notifier does that; otherwise
// the owner calls processPendingEvents(). The program's toolkit clipboard is not used: its
// idea of the server time lags when the program receives no input of its own, and the
// server then refuses the ownership.
//
// Reading blocks for at most the given timeout and handles incremental (INCR) transfers;
// serving sends each target whole (up to the server's request size, 16 MiB with
// BIG-REQUESTS). Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamberlo {

class X11Display;
class X11EventLoopHook;

class X11Clipboard {
public:
    // One target the owner offers, with the property type and unit size it is sent in.
    struct Format {
        std::string target;  // "UTF8_STRING", "image/png", "org.nspasteboard.TransientType"
        std::string type;    // the property type, usually the target itself
        int unitBits = 8;    // 8, 16 or 32
        std::string data;
        bool operator==(const Format&) const = default;
    };
    using Content = std::vector<Format>;

    // Text as the usual text targets (UTF-8), followed by `extra`.
    static Content textContent(const std::string& text, const Content& extra = {});

    // Targets that describe the transfer, not the content; never copied.
    static bool isBookkeepingTarget(const std::string& target);

    // `selection` names the selection this object reads and owns.
    explicit X11Clipboard(std::string displayName = {}, std::string selection = "CLIPBOARD");
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // The content as the current owner gives it: every target it offers, except
    // bookkeeping ones and those it refuses. An empty clipboard (no owner) gives an empty
    // content; nullopt when the display or the owner cannot be reached in time.
    std::optional<Content> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

    // Takes the clipboard with `content`. Returns an ownership number for isOwner(), or 0
    // when the display refused or is missing.
    std::uint64_t own(Content content);

    // Whether the clipboard still holds what own() put there under `ownership`: nobody
    // has taken it since, and it was not replaced by another own() or clear().
    bool isOwner(std::uint64_t ownership);

    // Leaves the clipboard empty, whoever owns it.
    void clear();

    // Serves the requests that have arrived.
    void processPendingEvents();

    // Called with the ownership number after another program was sent a target of the content
    // (a paste from it; target lists and timestamps do not count). May be null.
    std::function<void(std::uint64_t ownership)> onServed;

private:
    bool connect();
    unsigned long freshTimestamp();
    void serve(const void* request);
    void serveQueuedLater();
    bool awaitEvent(int type, void* event, std::chrono::steady_clock::time_point deadline);
    std::optional<Format> convert(unsigned long target, std::chrono::steady_clock::time_point deadline);

    std::string displayName_;
    std::string selection_;
    std::unique_ptr<X11Display> display_;
    unsigned long window_ = 0;
    std::unique_ptr<X11EventLoopHook> hook_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    Content content_;
    std::uint64_t ownership_ = 0;   // current ownership number; 0 while not owning
    std::uint64_t lastOwnership_ = 0;
    unsigned long ownedSince_ = 0;  // server time of the ownership
};

}  // namespace tamberlo
