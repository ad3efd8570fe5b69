#pragma once
// What the clipboard held at each moment since the program first took it for a paste, and so
// which content answers a request that comes late.
//
// A paste puts its text on the clipboard and sends Ctrl+V; the program of the window fetches
// the text when it gets to the key, which a busy program does seconds later, after other
// pastes have followed, after the user copied something else, or after the paste was given up
// and the user's clipboard put back. The answer is what the clipboard held when the key was
// pressed, as the X selection rules have it: a request stamped with a time (GTK, Qt and xterm
// stamp it with the key's) gets what held the clipboard at that time; a request stamped
// CurrentTime (Chromium, xclip) gets the text still owed to the requesting program (its
// earliest Ctrl+V not yet fetched), else what the clipboard holds now. A text that was given up
// is never handed out afterwards, and nothing else is handed out in its place: a late fetch of
// it is refused, so that what the pill said (nothing was pasted) stays true.
//
//     ClipboardTimeline timeline;
//     timeline.begin(userContent);                        // what must come back afterwards
//     auto text = timeline.addDelivery(content, since, programs);
//     clipboard.choose = [&](const auto& request) { return timeline.answer(request, clientOf(request.requestor)); };
//
// No X11 here: times are the server's (32-bit milliseconds that wrap), programs are X client
// numbers (X11Display::clientOf). Main thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tamberlo/x11/X11Clipboard.hpp"

namespace tamberlo {

class ClipboardTimeline {
public:
    using Content = X11Clipboard::Content;
    using ContentPointer = std::shared_ptr<const Content>;

    // A text sent with Ctrl+V, from the keys until it is done with.
    enum class State {
        awaiting,   // not fetched yet
        fetched,    // fetched by its program; the clipboard comes back a moment later
        delivered,  // fetched, and the clipboard came back (or could have)
        owed,       // given up unfetched: its program's next unstamped request is refused
        refusing,   // that request came: its program is refused for a moment more
        abandoned,  // given up, and done with
    };
    struct Delivery {
        std::uint64_t number = 0;
        ContentPointer content;
        unsigned long since = 0;             // server time it took the clipboard
        std::set<unsigned long> programs;    // X clients whose fetch counts; empty: anyone's
        unsigned long window = 0;            // where the keys went; 0: not known
        State state = State::awaiting;
        int checks = 0;                      // looks at it while awaiting
    };

    // Whether a chain of pastes is under way: begin() was called and clear() not since.
    bool active() const { return active_; }

    // Starts a chain with what the user had (null: nothing that may be copied back, so the
    // clipboard is emptied afterwards).
    void begin(ContentPointer user);
    void clear();

    // What must come back once no text is awaited; null: nothing (the clipboard is emptied).
    const ContentPointer& userContent() const { return user_; }

    // The text `content` took the clipboard at server time `since`; its number.
    std::uint64_t addDelivery(ContentPointer content, unsigned long since, std::set<unsigned long> programs,
                              unsigned long window);
    // The user's content took the clipboard at `since`: a copy of theirs taken over, one of this
    // program's own, or the content put back. It is what comes back from now on.
    void addUserContent(ContentPointer content, unsigned long since);
    // The same when it is not known since when: it comes back, and answers no late request.
    void setUserContent(ContentPointer content) { user_ = std::move(content); }

    // The answer to a request stamped `time` (0: CurrentTime) from the X client `client`.
    // Claiming an owed text (see State) changes its state to refusing; claimed() then tells which.
    X11Clipboard::Answer answer(unsigned long time, unsigned long client);
    // The text the last answer() claimed, if any.
    std::optional<std::uint64_t> claimed() const { return claimed_; }

    // Content tagged `tag` was sent to `client` (the text itself, not a target list or a
    // marker): the number of the text this fetched, when it counts as its program's fetch.
    std::optional<std::uint64_t> served(std::uint64_t tag, unsigned long client);

    // The moves of a text's state that time and looks make; each returns false when the text is
    // not in the state it moves from.
    bool settle(std::uint64_t number);   // fetched → delivered
    bool giveUp(std::uint64_t number);   // awaiting → owed (abandoned when its program is unknown)
    bool release(std::uint64_t number);  // owed or refusing → abandoned: no longer held against anyone

    Delivery* find(std::uint64_t number);
    const std::vector<Delivery>& deliveries() const { return deliveries_; }
    bool anyAwaiting() const;
    // No text is awaited or just fetched, and a text holds the clipboard: the user's content
    // should come back now.
    bool restoreDue() const;

    // Whether server time `a` is not earlier than `b`, across the wrap of the 32-bit clock.
    static bool notEarlier(unsigned long a, unsigned long b);

    // Texts kept at most, the oldest done with dropped first (with what held the clipboard
    // before them): a request that late is refused.
    static constexpr std::size_t keptDeliveries = 32;

private:
    struct Segment {
        unsigned long since = 0;
        std::uint64_t delivery = 0;  // 0: the user's content
        ContentPointer content;
    };
    const Segment* segmentAt(unsigned long time) const;
    X11Clipboard::Answer answerOf(const Segment& segment) const;
    X11Clipboard::Answer claim(Delivery& delivery);

    bool active_ = false;
    ContentPointer user_;
    std::vector<Segment> segments_;
    std::vector<Delivery> deliveries_;
    std::uint64_t lastNumber_ = 0;
    std::optional<std::uint64_t> claimed_;
};

}  // namespace tamberlo
