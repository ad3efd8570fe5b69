#pragma once
// The X11 clipboard (the CLIPBOARD selection, or another one such as PRIMARY), read and owned
// on a connection of its own.
//
// Owning means serving other programs' requests for as long as nobody else takes the
// selection: with a Qt application on the thread, a socket notifier does that; otherwise
// the owner calls processPendingEvents(). The program's toolkit clipboard is not used: its
// idea of the server time lags when the program receives no input of its own, and the
// server then refuses the ownership. Which content answers a request may be chosen by the
// owner (choose), from the request's time and requestor: what the selection held at the
// moment a program pressed Ctrl+V is not always what it holds when the program gets to ask.
//
// Reading waits for the owner as long as it keeps answering (each answer within
// ReadLimits::answerTimeout, the whole read within ReadLimits::total) and handles incremental
// (INCR) transfers; readFrom() does the same on a connection of its own, from any thread.
// A read keeps what the owner holds, not every conversion it offers: a format that is only a
// rendering of another one offered beside it (image/bmp or image/xpm beside image/png) is not
// asked for, so that an owner that makes such renderings slowly, or huge, does not hold the
// read up (see isRendering()).
// Serving sends a target of up to incrementalThreshold bytes whole and a larger one in pieces
// of that size (INCR), each when the requestor has taken the one before, as the toolkits do:
// a large picture never holds the thread up for long, and has no size limit.
// Main thread only, except readFrom().

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tamberlo {

class X11Display;
class X11EventLoopHook;

// How long a read of the clipboard waits for the selection's owner.
struct ClipboardReadLimits {
    // Each answer (the reply to one request, each piece of a large transfer) must come this soon
    // after the request or the piece before it: an owner that stops answering is given up.
    std::chrono::milliseconds answerTimeout{3000};
    // However steadily the owner answers, the whole read ends by then.
    std::chrono::milliseconds total{20000};
};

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

    // Whether `target` is only a rendering of another of the `offered` targets, which a read
    // keeps instead: with "image/png" offered, every other raster image format (image/bmp,
    // image/xpm, image/jpeg, image/tiff, …) and the toolkits' own image aliases
    // (application/x-qt-image, PIXMAP, BITMAP). Vector images (SVG) are sources, not renderings.
    static bool isRendering(const std::string& target, const std::vector<std::string>& offered);

    using ReadLimits = ClipboardReadLimits;

    // What a read found: the content, and the window that owned the selection (0: nobody).
    struct Reading {
        Content content;
        unsigned long owner = 0;
    };

    // A request of another program for the content, as choose() sees it.
    struct Request {
        unsigned long time = 0;       // the requestor's timestamp; 0 (CurrentTime): "now"
        unsigned long requestor = 0;  // the window that asks
        std::string target;           // "TARGETS", "UTF8_STRING", …
    };
    // What answers a request: a content (the current one, or one held before), and a number of
    // the owner's choosing that onServed reports back. Without content the request is refused.
    struct Answer {
        std::shared_ptr<const Content> content;
        std::uint64_t tag = 0;
    };

    // Targets larger than this go in pieces of this size (INCR).
    static constexpr std::size_t incrementalThreshold = 256 * 1024;
    // A requestor that has not taken a piece this long after it was sent loses the transfer.
    static constexpr std::chrono::seconds pieceTimeout{10};

    // Reads `selection` as read() does, on a connection of its own: blocks, from any thread.
    // nullopt when the display or the owner cannot be reached within `limits`, or when `stop`
    // is requested meanwhile.
    static std::optional<Reading> readFrom(const std::string& displayName, const std::string& selection,
                                           ReadLimits limits = {}, std::stop_token stop = {});

    // `selection` names the selection this object reads and owns.
    explicit X11Clipboard(std::string displayName = {}, std::string selection = "CLIPBOARD");
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // The content as the current owner gives it: every target it offers, except
    // bookkeeping ones and those it refuses. An empty clipboard (no owner) gives an empty
    // content; nullopt when the display or the owner cannot be reached in time, or the owner
    // stops answering before everything is read.
    std::optional<Content> read(ReadLimits limits = {});

    // What is known without asking another program: the content when this object owns the
    // selection, empty content when nobody does (owner 0). nullopt when another program owns
    // it (then it must be read), or without a display.
    std::optional<Reading> localReading();

    // Whether the display can be reached (connecting when needed).
    bool reachable() { return connect(); }

    // The connection this object reads and owns on (connecting when needed); null without a
    // display.
    X11Display* connection() { return connect() ? display_.get() : nullptr; }

    // A number that grows each time anyone takes the selection (also the window that already
    // had it, copying again) or its owner goes away, as the server reports it (XFixes) up to
    // now. Compared before and after a read, it tells whether the content read is still the
    // one on offer even when the same window owns it. Always 0 without XFixes or a display.
    std::uint64_t changeCount();

    // The window that owns the selection now, 0 when nobody does or there is no display.
    unsigned long currentOwner();

    // Runs `work` while the server carries out this connection's requests alone: no other
    // program's request (a focus change, a new clipboard owner, a window closing) happens
    // meanwhile. `work` may call own() and use the connection it is given; it must not wait for
    // anything another connection does. False (and `work` not run) without a display.
    bool holdServer(const std::function<void(X11Display& display)>& work);

    // Takes the clipboard with `content`, as of `since` (a server time no earlier than the
    // selection's last change: taking over what another program took then) or of now. Returns
    // an ownership number for isOwner(), or 0 when the display refused or is missing.
    std::uint64_t own(Content content, std::optional<unsigned long> since = std::nullopt);
    // The same, keeping the content it is given (shared, never changed) rather than a copy.
    std::uint64_t own(std::shared_ptr<const Content> content, std::optional<unsigned long> since = std::nullopt);

    // The server time the current ownership began; 0 while not owning.
    unsigned long ownedSince() const { return ownership_ ? ownedSince_ : 0; }

    // Whether the clipboard still holds what own() put there under `ownership`: nobody
    // has taken it since, and it was not replaced by another own() or clear().
    bool isOwner(std::uint64_t ownership);

    // Leaves the clipboard empty, whoever owns it.
    void clear();

    // Serves the requests that have arrived.
    void processPendingEvents();

    // Chooses the answer to each request that comes while this object owns the selection.
    // Null, or nullopt from it: the current content, tagged with its ownership number, for a
    // request stamped no earlier than the ownership began (or with CurrentTime); an older
    // request is refused.
    std::function<std::optional<Answer>(const Request& request)> choose;

    // Called with the answer's tag, the requestor's window and the target once another program
    // was sent a target of a content (a paste from it; target lists and timestamps do not
    // count; a piecewise transfer counts as it begins). May be null.
    std::function<void(std::uint64_t tag, unsigned long requestor, const std::string& target)> onServed;

    // Called when anyone takes the selection (this object too) or its owner goes away, with the
    // new owner's window (0: nobody) and the server time of the change, as the server reports it
    // (XFixes). Runs while events are handled: it must not wait. May be null.
    std::function<void(unsigned long owner, unsigned long time)> onOwnerChanged;

    // Piecewise transfers under way.
    std::size_t transfersUnderWay() const { return transfers_.size(); }

private:
    // A target sent in pieces: the next goes once the requestor deleted the last.
    struct Transfer {
        unsigned long requestor = 0;
        unsigned long property = 0;
        unsigned long type = 0;
        int unitBits = 8;
        std::shared_ptr<const Content> content;  // held, whatever the selection holds meanwhile
        std::size_t format = 0;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point lastPiece;
    };

    bool connect();
    unsigned long freshTimestamp();
    void serve(const void* request);
    Answer answerFor(const Request& request) const;
    void startTransfer(const void* request, unsigned long property, Answer answer, std::size_t format);
    void sendNextPiece(const void* notify);
    void endTransfer(std::list<Transfer>::iterator transfer);
    void dropStaleTransfers();
    void serveQueuedLater();

    std::string displayName_;
    std::string selection_;
    std::unique_ptr<X11Display> display_;
    unsigned long window_ = 0;
    std::unique_ptr<X11EventLoopHook> hook_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
    std::shared_ptr<const Content> content_ = std::make_shared<const Content>();
    std::uint64_t ownership_ = 0;   // current ownership number; 0 while not owning
    std::uint64_t lastOwnership_ = 0;
    unsigned long ownedSince_ = 0;  // server time of the ownership
    int fixesEventBase_ = -1;       // -1: no XFixes
    std::uint64_t changes_ = 0;
    std::list<Transfer> transfers_;
};

}  // namespace tamberlo
