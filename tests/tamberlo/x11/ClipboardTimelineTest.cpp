/*
 * Checks which content ClipboardTimeline hands out for a request, given its server time and the
 * client that asks. A delivery is awaited until served() marks it fetched and settle() finishes
 * it, or giveUp() leaves it owed to a program that may still ask late. The cases make these calls
 * by hand with invented times and ids, so no X server is involved. A stamped request is answered
 * by its time, and one with time 0 by what its client is owed.
 */
#include "tamberlo/x11/ClipboardTimeline.hpp"

#include <gtest/gtest.h>

namespace tamberlo {
namespace {

using State = ClipboardTimeline::State;

ClipboardTimeline::ContentPointer text(const std::string& words) {
    return std::make_shared<const X11Clipboard::Content>(X11Clipboard::textContent(words));
}

// What a request is answered with, as the text it gets ("" for none, "user" for the user's).
std::string answered(ClipboardTimeline& timeline, unsigned long time, unsigned long client) {
    const auto answer = timeline.answer(time, client);
    // Null content means the request is refused, while content without any entries means an empty
    // clipboard; the two give different strings so that a test can tell them apart.
    if (!answer.content) return "";
    return answer.content->empty() ? "empty" : answer.content->front().data;
}

// No delivery is addressed to manager, so it stands for any program that asks without being owed a
// text.
constexpr unsigned long gedit = 0x800000, chromium = 0xa00000, manager = 0xc00000;

// The user's clipboard, then a text for gedit at 1000 and one for chromium at 2000.
class ClipboardTimelineTest : public testing::Test {
protected:
    ClipboardTimelineTest() {
        timeline.begin(text("user"));
        first = timeline.addDelivery(text("till gedit"), 1000, {gedit}, 0x800001);
        second = timeline.addDelivery(text("till chromium"), 2000, {chromium}, 0xa00001);
    }
    ClipboardTimeline timeline;
    std::uint64_t first = 0, second = 0;
};

TEST_F(ClipboardTimelineTest, AStampedRequestGetsWhatHeldTheClipboardAtItsTime) {
    struct Case {
        unsigned long time;
        const char* expected;
    };
    // A text holds from its own time until the next one starts: 1000 and 1999 get the first, 2000
    // the second. 999 lies before the first delivery and is refused, although begin() was given
    // the user's content.
    const Case cases[] = {{999, ""}, {1000, "till gedit"}, {1999, "till gedit"}, {2000, "till chromium"}, {9000, "till chromium"}};
    for (const auto& c : cases) EXPECT_EQ(answered(timeline, c.time, manager), c.expected) << c.time;
    timeline.addUserContent(text("kopia"), 3000);  // the user copied at 3000
    // The later copy does not change the past: 2500 still falls in the second text's span. Gedit
    // gets chromium's text here because the stamp decides, not the client.
    EXPECT_EQ(answered(timeline, 2500, gedit), "till chromium");
    EXPECT_EQ(answered(timeline, 3000, gedit), "kopia");
    EXPECT_EQ(timeline.userContent()->front().data, "kopia") << "the newest copy is what comes back";
}

TEST_F(ClipboardTimelineTest, AnUnstampedRequestGetsTheTextItsProgramIsOwed) {
    EXPECT_EQ(answered(timeline, 0, gedit), "till gedit");
    EXPECT_EQ(answered(timeline, 0, chromium), "till chromium");
    EXPECT_EQ(answered(timeline, 0, manager), "till chromium") << "anyone else: what the clipboard holds now";
    // Its fetch counts for its own program only; the rest of that paste still gets the text.
    EXPECT_EQ(timeline.served(first, manager), std::nullopt);
    // served() returns the delivery's number when the fetch counts and nothing when it does not,
    // as for manager above.
    EXPECT_EQ(timeline.served(first, gedit), first);
    EXPECT_EQ(timeline.find(first)->state, State::fetched);
    EXPECT_EQ(answered(timeline, 0, gedit), "till gedit");
    EXPECT_FALSE(timeline.restoreDue()) << "chromium has yet to fetch";
    EXPECT_TRUE(timeline.settle(first));
    EXPECT_EQ(answered(timeline, 0, gedit), "till chromium") << "later pastes in gedit get what is there";
}

TEST_F(ClipboardTimelineTest, ATextGivenUpIsNeverHandedOutNorAnythingInItsPlace) {
    ASSERT_TRUE(timeline.giveUp(second));
    EXPECT_EQ(timeline.find(second)->state, State::owed);
    timeline.addUserContent(text("user"), 17000);  // put back when chromium was given up
    EXPECT_FALSE(timeline.restoreDue());
    // 2500 lies between 2000 and 17000, the span of the text that was given up. The answer is a
    // refusal, neither the text before it nor the user's content.
    EXPECT_EQ(answered(timeline, 2500, manager), "") << "stamped in the given-up text's time";
    EXPECT_EQ(answered(timeline, 17000, manager), "user");
    // Chromium stamps nothing: its first request after it went on is the late one, refused along
    // with the rest of that paste; what it asks after that gets the user's clipboard.
    EXPECT_EQ(answered(timeline, 0, chromium), "");
    // Only the first late request is reported as a claim; after the second refusal claimed() is
    // empty. The refusals to chromium go on until release().
    EXPECT_EQ(timeline.claimed(), second);
    EXPECT_EQ(answered(timeline, 0, chromium), "");
    EXPECT_EQ(timeline.claimed(), std::nullopt);
    EXPECT_EQ(answered(timeline, 0, manager), "user");
    EXPECT_TRUE(timeline.release(second));
    EXPECT_EQ(answered(timeline, 0, chromium), "user");
}

TEST_F(ClipboardTimelineTest, AProgramThatStampsItsRequestsIsAnsweredByTimeAlone) {
    ASSERT_TRUE(timeline.giveUp(first));
    // The stamp places this request in the given-up text's span, so it is refused. It also shows
    // that gedit can be answered by time, which moves the delivery from owed to abandoned and lets
    // the unstamped request below through.
    EXPECT_EQ(answered(timeline, 1500, gedit), "");
    EXPECT_EQ(timeline.find(first)->state, State::abandoned) << "nothing left to hold against gedit";
    EXPECT_EQ(answered(timeline, 0, gedit), "till chromium");
}

TEST_F(ClipboardTimelineTest, AProgramsEarliestUnfetchedTextComesFirst) {
    const auto third = timeline.addDelivery(text("igen till gedit"), 3000, {gedit}, 0x800001);
    EXPECT_EQ(answered(timeline, 0, gedit), "till gedit");
    ASSERT_EQ(timeline.served(first, gedit), first);
    // The first text is fetched but not settled. One that is still awaited goes before it, while
    // without such a text gedit would get the first one again.
    EXPECT_EQ(answered(timeline, 0, gedit), "igen till gedit");
    // A text given up before a later one is awaited does not hold back the later one.
    ASSERT_TRUE(timeline.giveUp(third));
    const auto fourth = timeline.addDelivery(text("sista"), 4000, {gedit}, 0x800001);
    EXPECT_EQ(answered(timeline, 0, gedit), "sista");
    EXPECT_EQ(timeline.served(fourth, gedit), fourth);
}

TEST_F(ClipboardTimelineTest, TheUsersClipboardIsDueOnceNoTextIsAwaitedOrJustFetched) {
    EXPECT_FALSE(timeline.restoreDue());
    // After these two calls only the fetched text holds the restore back, until settle(); one that
    // was given up does not.
    timeline.served(first, gedit);
    timeline.giveUp(second);
    EXPECT_FALSE(timeline.restoreDue()) << "a second after gedit's fetch";
    timeline.settle(first);
    EXPECT_TRUE(timeline.restoreDue());
    // Entering the user's content after the last delivery is what records the restore, so it is no
    // longer due.
    timeline.addUserContent(timeline.userContent(), 18000);
    EXPECT_FALSE(timeline.restoreDue()) << "it is back";
    EXPECT_FALSE(timeline.anyAwaiting());
}

TEST(ClipboardTimeline, ATextWhoseWindowWasNotKnownCountsForAnyProgram) {
    ClipboardTimeline timeline;
    timeline.begin(nullptr);
    // The local variable hides the helper text() even in its own initialiser, so the content is
    // spelled out. The empty client list is what lets a fetch by any client count.
    const auto text = timeline.addDelivery(std::make_shared<const X11Clipboard::Content>(X11Clipboard::textContent("t")),
                                           100, {}, 0);
    EXPECT_EQ(timeline.served(text, 0x123), text);
    timeline.settle(text);
    EXPECT_TRUE(timeline.restoreDue());
    EXPECT_EQ(timeline.userContent(), nullptr) << "nothing to give back: the clipboard is emptied";
}

TEST(ClipboardTimeline, OldTextsAreForgottenWithWhatHeldTheClipboardBeforeThem) {
    ClipboardTimeline timeline;
    timeline.begin(nullptr);
    const auto content = std::make_shared<const X11Clipboard::Content>(X11Clipboard::textContent("t"));
    std::uint64_t oldest = 0;
    // Adds five more than are kept, at 1000, 2000 and so on, each fetched and settled before the
    // next.
    for (unsigned long i = 0; i < ClipboardTimeline::keptDeliveries + 5; ++i) {
        const auto number = timeline.addDelivery(content, 1000 * (i + 1), {0x800000}, 0);
        if (i == 0) oldest = number;
        timeline.served(number, 0x800000);
        timeline.settle(number);
    }
    EXPECT_EQ(timeline.deliveries().size(), ClipboardTimeline::keptDeliveries);
    EXPECT_EQ(timeline.find(oldest), nullptr);
    // 1500 falls in the span of the oldest text, from 1000 up to 2000, which has been dropped.
    EXPECT_FALSE(timeline.answer(1500, 0x800000).content) << "a request that late is refused";
}

TEST(ClipboardTimeline, ServerTimesCompareAcrossTheWrapOfTheClock) {
    EXPECT_TRUE(ClipboardTimeline::notEarlier(5, 5));
    EXPECT_TRUE(ClipboardTimeline::notEarlier(6, 5));
    EXPECT_FALSE(ClipboardTimeline::notEarlier(5, 6));
    // Server times are 32-bit and wrap to zero. From 0xFFFFFFF0 to 10 is 26 ticks forward across
    // the wrap, so 10 is the later one; the opposite distance is almost the full range and counts
    // as backwards.
    EXPECT_TRUE(ClipboardTimeline::notEarlier(10, 0xFFFFFFF0ul)) << "just after the wrap";
    EXPECT_FALSE(ClipboardTimeline::notEarlier(0xFFFFFFF0ul, 10));
}

}  // namespace
}  // namespace tamberlo
