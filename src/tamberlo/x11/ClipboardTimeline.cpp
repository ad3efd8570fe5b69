/*
 * Keeps two records of a chain of pastes: segments, telling what took the clipboard and when, and
 * deliveries, telling how far each text has got. A request with a time is resolved through the
 * segments, one without through the states of the deliveries. The answer carries the delivery's
 * number, which served() takes back to mark the text fetched; settle(), giveUp() and release()
 * move it on, until restoreDue() reports that the user's content should return. Segments are
 * appended as they come and searched from the back, so callers must add them in order of time.
 */
#include "tamberlo/x11/ClipboardTimeline.hpp"

#include <algorithm>
#include <cstdint>

namespace tamberlo {

bool ClipboardTimeline::notEarlier(unsigned long a, unsigned long b) {
    // The difference is taken in 32 bits and read as signed, so it survives the wrap: a = 5 and b
    // = 4294967290 give 11, and a counts as later. This holds while the two times are less than
    // about 24.8 days apart.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)) >= 0;
}

void ClipboardTimeline::begin(ContentPointer user) {
    clear();
    active_ = true;
    user_ = std::move(user);
}

// The numbering is not reset, so a number kept from an earlier chain finds no text here instead of
// matching a new one.
void ClipboardTimeline::clear() {
    active_ = false;
    user_.reset();
    segments_.clear();
    deliveries_.clear();
}

std::uint64_t ClipboardTimeline::addDelivery(ContentPointer content, unsigned long since,
                                             std::set<unsigned long> programs, unsigned long window) {
    const auto done = [](const Delivery& delivery) {
        return delivery.state == State::delivered || delivery.state == State::abandoned;
    };
    // Only texts done with are dropped, and only from the front: while the oldest is unfinished,
    // the list grows beyond the limit.
    while (deliveries_.size() >= keptDeliveries && done(deliveries_.front())) {
        deliveries_.erase(deliveries_.begin());
        // Segments are dropped up to that of the oldest text left, the user's among them too. Each
        // numbered segment thus keeps its delivery, which answerOf() looks up without checking for
        // a miss.
        const std::uint64_t oldest = deliveries_.empty() ? 0 : deliveries_.front().number;
        while (!segments_.empty() && segments_.front().delivery != oldest) segments_.erase(segments_.begin());
    }
    // Numbers start at 1, which leaves 0 free to mark the user's content in segments and answers.
    const std::uint64_t number = ++lastNumber_;
    segments_.push_back({since, number, content});
    deliveries_.push_back({number, std::move(content), since, std::move(programs), window, State::awaiting, 0});
    return number;
}

void ClipboardTimeline::addUserContent(ContentPointer content, unsigned long since) {
    segments_.push_back({since, 0, content});
    user_ = std::move(content);
}

ClipboardTimeline::Delivery* ClipboardTimeline::find(std::uint64_t number) {
    auto found = std::find_if(deliveries_.begin(), deliveries_.end(),
                              [&](const Delivery& delivery) { return delivery.number == number; });
    return found == deliveries_.end() ? nullptr : &*found;
}

const ClipboardTimeline::Segment* ClipboardTimeline::segmentAt(unsigned long time) const {
    // The last to take the clipboard no later than `time`; taking it at the same moment as the
    // one before replaces that one.
    for (auto segment = segments_.rbegin(); segment != segments_.rend(); ++segment)
        if (notEarlier(time, segment->since)) return &*segment;
    // The time lies before everything still recorded; answer() then gives an empty answer.
    return nullptr;
}

X11Clipboard::Answer ClipboardTimeline::answerOf(const Segment& segment) const {
    if (segment.delivery == 0) return {segment.content, 0};
    const auto& delivery = *std::find_if(deliveries_.begin(), deliveries_.end(),
                                         [&](const Delivery& candidate) { return candidate.number == segment.delivery; });
    switch (delivery.state) {
        case State::awaiting:
        case State::fetched:
        case State::delivered:
            return {delivery.content, delivery.number};
        case State::owed:
        case State::refusing:
        case State::abandoned:
            return {};  // given up: neither the text nor anything in its place
    }
    return {};
}

// Serves unstamped requests. The first one to meet an owed text moves it to refusing and records
// its number for claimed(); later ones are refused as well, but leave claimed() empty.
X11Clipboard::Answer ClipboardTimeline::claim(Delivery& delivery) {
    switch (delivery.state) {
        case State::awaiting:
        case State::fetched:
            return {delivery.content, delivery.number};
        case State::owed:
            delivery.state = State::refusing;
            claimed_ = delivery.number;
            return {};
        default:
            return {};
    }
}

X11Clipboard::Answer ClipboardTimeline::answer(unsigned long time, unsigned long client) {
    claimed_.reset();
    if (segments_.empty()) return {};
    if (time != 0) {
        // A program that stamps its requests is answered by the time alone: nothing given up
        // needs holding against it.
        for (auto& delivery : deliveries_)
            if (delivery.state == State::owed && delivery.programs.contains(client)) delivery.state = State::abandoned;
        const Segment* segment = segmentAt(time);
        return segment ? answerOf(*segment) : X11Clipboard::Answer{};
    }
    // Unstamped: what the program is still owed, as it handles its keys in order. Its earliest
    // text not fetched yet; else the one it just fetched (the rest of the same paste); else a text
    // given up, which is held against the program that was meant to fetch it and nobody else.
    // Texts whose window was not known count for any program, after those of its own.
    for (const bool anyone : {false, true}) {
        const auto of = [&](const Delivery& delivery) {
            return anyone ? delivery.programs.empty() : delivery.programs.contains(client);
        };
        const auto in = [&](const Delivery& delivery, std::initializer_list<State> states) {
            return of(delivery) && std::find(states.begin(), states.end(), delivery.state) != states.end();
        };
        auto found = std::find_if(deliveries_.begin(), deliveries_.end(),
                                  [&](const Delivery& delivery) { return in(delivery, {State::awaiting}); });
        // Searched from the newest, unlike the other states: when texts 1 and 2 are both fetched,
        // a further request is taken as part of the paste of 2.
        if (found == deliveries_.end()) {
            auto last = std::find_if(deliveries_.rbegin(), deliveries_.rend(),
                                     [&](const Delivery& delivery) { return in(delivery, {State::fetched}); });
            if (last != deliveries_.rend()) return claim(*last);
        }
        // The pass for unknown programs has no such texts to look for, as giveUp() abandons them
        // at once instead of leaving them owed.
        if (found == deliveries_.end() && !anyone)
            found = std::find_if(deliveries_.begin(), deliveries_.end(), [&](const Delivery& delivery) {
                return in(delivery, {State::owed, State::refusing});
            });
        if (found != deliveries_.end()) return claim(*found);
    }
    // Nothing is held for this client, so the latest segment decides; if its text was given up,
    // the answer is still empty.
    return answerOf(segments_.back());
}

std::optional<std::uint64_t> ClipboardTimeline::served(std::uint64_t tag, unsigned long client) {
    Delivery* delivery = tag ? find(tag) : nullptr;
    // Only the first fetch counts: a program that asks again for the same text finds it already
    // fetched and gets no number.
    if (!delivery || delivery->state != State::awaiting) return std::nullopt;
    // A clipboard manager reading the text is no paste.
    if (!delivery->programs.empty() && !delivery->programs.contains(client)) return std::nullopt;
    delivery->state = State::fetched;
    return delivery->number;
}

bool ClipboardTimeline::settle(std::uint64_t number) {
    Delivery* delivery = find(number);
    if (!delivery || delivery->state != State::fetched) return false;
    delivery->state = State::delivered;
    return true;
}

bool ClipboardTimeline::giveUp(std::uint64_t number) {
    Delivery* delivery = find(number);
    if (!delivery || delivery->state != State::awaiting) return false;
    delivery->state = delivery->programs.empty() ? State::abandoned : State::owed;
    return true;
}

bool ClipboardTimeline::release(std::uint64_t number) {
    Delivery* delivery = find(number);
    // An owed text can be released directly too, when no unstamped request has come to claim it.
    if (!delivery || (delivery->state != State::refusing && delivery->state != State::owed)) return false;
    delivery->state = State::abandoned;
    return true;
}

bool ClipboardTimeline::anyAwaiting() const {
    return std::any_of(deliveries_.begin(), deliveries_.end(),
                       [](const Delivery& delivery) { return delivery.state == State::awaiting; });
}

// Turns false once the user's content is back, since the last segment then has number 0, so the
// restore is not asked for twice. Texts given up do not delay it.
bool ClipboardTimeline::restoreDue() const {
    if (!active_ || segments_.empty() || segments_.back().delivery == 0) return false;
    return std::none_of(deliveries_.begin(), deliveries_.end(), [](const Delivery& delivery) {
        return delivery.state == State::awaiting || delivery.state == State::fetched;
    });
}

}  // namespace tamberlo
