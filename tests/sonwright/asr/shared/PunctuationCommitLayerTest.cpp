/*
 * Drives a layer that splits streaming text into a committed part and a provisional ghost.
 * Partials arrive through processPartialText; text up to the last punctuation mark is committed
 * and the rest becomes the ghost. A partial without a mark arms a debounce timer that commits the
 * ghost later, while processEOU and manualCommit commit it at once. Each operation reports the new
 * state through the update callback. The tests replace real time with a manual scheduler and
 * clock, so timers fire when the test advances them.
 */
#include "sonwright/asr/shared/PunctuationCommitLayer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/ManualScheduler.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using testsupport::ThrowsKind;
using testsupport::WhatIs;

using namespace std::chrono_literals;
using Reason = CommitReason;

const std::vector<std::string> sentenceMarks{".", "!", "?"};

// A layer on a manual clock and scheduler that records every update its callback receives.
struct Harness {
    // The callback captures `this`, so a Harness must stay where it was built; a copy or move
    // would leave the layer writing to the old object.
    explicit Harness(double timeout = 0.5, std::vector<std::string> marks = sentenceMarks, bool commitOnTimeout = true)
        : layer(PunctuationCommitLayer::create(timeout, marks, commitOnTimeout, scheduler, scheduler->clock())) {
        layer->setUpdateCallback([this](const CommitLayerUpdate& update) { received.push_back(update); });
    }
    // Declared ahead of the layer because members are initialized in declaration order and the
    // layer is created from this scheduler and its clock. Destruction runs in reverse, so
    // `received` outlives the harness's hold on the layer.
    std::shared_ptr<testsupport::ManualScheduler> scheduler = std::make_shared<testsupport::ManualScheduler>();
    std::vector<CommitLayerUpdate> received;
    std::shared_ptr<PunctuationCommitLayer> layer;
};

// A scheduler that hands its work to the test and cannot take it back, as when a timer has
// already passed its last cancellation check.
class LateScheduler final : public platform::Scheduler {
public:
    // The delay is ignored and the returned handle is empty, so cancelling it does not stop the
    // work. Entries in `captured` follow the order in which timers were armed.
    ScheduledWork schedule(Duration, std::function<void()> work) override {
        captured.push_back(std::move(work));
        return {};
    }
    std::vector<std::function<void()>> captured;
};

TEST(PunctuationCommitLayer, PartialsCommitUpToTheirLastMark) {
    struct Case {
        const char* name;
        std::vector<std::string> marks;
        std::string partial;
        std::string committed;
        std::string ghost;
        std::optional<Reason> reason;
    };
    // When nothing separates the mark from what follows, one space is added: "a.b" commits "a. "
    // and leaves "b". Existing white space is kept whole instead. Marks are matched by character
    // cluster under canonical equivalence, so a decomposed e with acute matches the composed mark,
    // while a full stop carrying a combining accent is a different character and commits nothing.
    const std::vector<Case> cases{
        {"mark inside", sentenceMarks, "Hello world. How are", "Hello world. ", "How are", Reason::punctuation(".")},
        {"nothing after the mark: one space", sentenceMarks, "Hello world.", "Hello world. ", "", Reason::punctuation(".")},
        {"no space after the mark", sentenceMarks, "a.b", "a. ", "b", Reason::punctuation(".")},
        {"only the last mark counts", sentenceMarks, "One. Two. Three", "One. Two. ", "Three", Reason::punctuation(".")},
        {"the whole gap is kept", sentenceMarks, "Hi!  \n next", "Hi!  \n ", "next", Reason::punctuation("!")},
        {"ideographic full stop", {"\u3002"}, "\u4F60\u597D\u3002\u4E16\u754C", "\u4F60\u597D\u3002 ", "\u4E16\u754C",
         Reason::punctuation("\u3002")},
        {"marks match canonically", {"\u00E9"}, "cafe\u0301 au lait", "cafe\u0301 ", "au lait", Reason::punctuation("\u00E9")},
        {"a mark inside a cluster is no mark", sentenceMarks, "x.\u0301y", "", "x.\u0301y", std::nullopt},
        {"no marks at all", {}, "Stop. Go!", "", "Stop. Go!", std::nullopt},
        {"no mark in the text", sentenceMarks, "no marks here", "", "no marks here", std::nullopt},
        {"empty partial", sentenceMarks, "", "", "", std::nullopt},
    };
    // A fresh harness for each case keeps committed text, the count of updates and pending timers
    // from carrying over.
    for (const auto& c : cases) {
        Harness harness(0.5, c.marks);
        const CommitLayerUpdate update = harness.layer->processPartialText(c.partial);
        EXPECT_EQ(update.committedText, c.committed) << c.name;
        EXPECT_EQ(update.ghostText, c.ghost) << c.name;
        EXPECT_EQ(update.totalText, c.committed + c.ghost) << c.name;
        EXPECT_EQ(update.lastCommitReason, c.reason) << c.name;
        EXPECT_EQ(update.timestamp, harness.scheduler->clock()->now()) << c.name;
        ASSERT_EQ(harness.received.size(), 1u) << c.name;
        EXPECT_EQ(harness.received[0].totalText, update.totalText) << c.name;
        // Only a partial without a mark arms the timer.
        EXPECT_EQ(harness.scheduler->pendingCount(), c.reason ? 0u : 1u) << c.name;
    }
    // Reasons compare their marks canonically as well: the composed and decomposed forms of the
    // same letter are equal.
    EXPECT_EQ(Reason::punctuation("\u00C5"), Reason::punctuation("A\u030A"));
    EXPECT_NE(Reason::punctuation("."), Reason::punctuation("!"));
    EXPECT_NE(Reason::manualCommit(), Reason::endOfUtterance());
}

TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommitsJoinWithOneSpace) {
    Harness harness;
    auto& layer = *harness.layer;

    auto update = layer.processEOU();  // nothing to commit: the reason is still given
    EXPECT_EQ(update.totalText, "");
    EXPECT_EQ(update.lastCommitReason, Reason::endOfUtterance());
    EXPECT_EQ(harness.received.size(), 1u);

    layer.processPartialText("Hello");
    update = layer.processEOU();
    EXPECT_EQ(update.committedText, "Hello");
    EXPECT_EQ(update.ghostText, "");
    update = layer.processPartialText("world");
    EXPECT_EQ(update.totalText, "Helloworld") << "the total inserts nothing";
    // Committing a ghost adds the separating space that the total above lacks: "Hello" and "world"
    // become "Hello world".
    update = layer.manualCommit();
    EXPECT_EQ(update.committedText, "Hello world");
    EXPECT_EQ(update.lastCommitReason, Reason::manualCommit());

    // A punctuation commit puts no separator before its head; a ghost commit after white space adds none.
    update = layer.processPartialText("how are you. I");
    EXPECT_EQ(update.committedText, "Hello worldhow are you. ");
    update = layer.processEOU();
    EXPECT_EQ(update.committedText, "Hello worldhow are you. I");
    // One update for each of the seven calls above, the first one with nothing to commit included.
    EXPECT_EQ(harness.received.size(), 7u);
}

TEST(PunctuationCommitLayer, ResetEmptiesTheTextsThroughTheCallbackOnly) {
    Harness harness;
    harness.layer->processPartialText("One. Two");
    // Drops the update from the partial, so the one counted below comes from reset.
    harness.received.clear();
    harness.layer->reset();
    ASSERT_EQ(harness.received.size(), 1u);
    EXPECT_EQ(harness.received[0].committedText, "");
    EXPECT_EQ(harness.received[0].ghostText, "");
    EXPECT_EQ(harness.received[0].totalText, "");
    EXPECT_FALSE(harness.received[0].lastCommitReason.has_value());
    // The callback survives the reset.
    EXPECT_EQ(harness.layer->processPartialText("Three.").committedText, "Three. ");
    EXPECT_EQ(harness.received.size(), 2u);
}

TEST(PunctuationCommitLayer, DebounceCommitsTheGhostAfterTheLastUnmarkedPartial) {
    Harness harness;
    harness.layer->processPartialText("no marks");
    harness.scheduler->advance(300ms);
    // The first partial's timer was due at 500 ms. Restarted at 300 ms, it is now due at 800 ms,
    // so 499 ms more reaches 799 and must still commit nothing.
    harness.layer->processPartialText("no marks here");  // restarts the full timeout
    harness.scheduler->advance(499ms);
    EXPECT_EQ(harness.received.size(), 2u);
    harness.scheduler->advance(1ms);
    ASSERT_EQ(harness.received.size(), 3u);
    // A reference into the vector: it is valid only until the next update is appended, which may
    // reallocate, so its checks come before any further call to the layer.
    const auto& fired = harness.received.back();
    EXPECT_EQ(fired.committedText, "no marks here");
    EXPECT_EQ(fired.ghostText, "");
    EXPECT_EQ(fired.totalText, "no marks here");
    EXPECT_EQ(fired.lastCommitReason, Reason::debounceTimeout());
    EXPECT_EQ(fired.timestamp, harness.scheduler->clock()->now());

    // Every other operation disarms the timer.
    harness.layer->processPartialText("pending");
    harness.layer->manualCommit();
    harness.layer->processPartialText("pending again");
    // Two timers have been armed since the last commit by timeout, one ended by manualCommit and
    // one by this reset. The ten seconds below would expose either of them if it were still live.
    harness.layer->reset();
    const auto before = harness.received.size();
    harness.scheduler->advance(10s);
    EXPECT_EQ(harness.received.size(), before);
}

TEST(PunctuationCommitLayer, DebounceCommitsNothingWhenOffOrEmpty) {
    Harness off(0.5, sentenceMarks, false);
    off.layer->processPartialText("no marks here");
    off.scheduler->advance(1h);
    EXPECT_EQ(off.received.size(), 1u);

    Harness empty;
    // An empty partial has no mark and so arms the timer as well, but when it fires there is no
    // ghost to commit.
    empty.layer->processPartialText("");
    empty.scheduler->advance(1s);
    EXPECT_EQ(empty.received.size(), 1u) << "an empty ghost is not committed and calls nobody";

    Harness marked;
    // The ghost "and more" follows a mark, so no timer runs for it. It waits through the hour
    // until manualCommit appends it, without a second space because the committed text already
    // ends in one.
    marked.layer->processPartialText("Done. and more");
    marked.scheduler->advance(1h);
    EXPECT_EQ(marked.layer->manualCommit().committedText, "Done. and more");
}

TEST(PunctuationCommitLayer, StaleOrOrphanedTimersNeverCommit) {
    const auto late = std::make_shared<LateScheduler>();
    int updates = 0;
    auto layer = PunctuationCommitLayer::create(0.5, sentenceMarks, true, late);
    layer->setUpdateCallback([&](const CommitLayerUpdate&) { ++updates; });
    layer->processPartialText("first");
    layer->processPartialText("second");
    ASSERT_EQ(late->captured.size(), 2u);
    // This work belongs to "first", which "second" has replaced. As the scheduler could not cancel
    // it, the layer itself has to notice that it is out of date; the count stays at the two
    // partial updates.
    late->captured[0]();  // lost the race with the second partial
    EXPECT_EQ(updates, 2);
    late->captured[1]();
    EXPECT_EQ(updates, 3);
    // The timer has already committed "second", so committing again leaves the text as it is and
    // does not duplicate it.
    EXPECT_EQ(layer->manualCommit().committedText, "second");

    layer->processPartialText("orphan");
    ASSERT_EQ(late->captured.size(), 3u);
    const std::weak_ptr<PunctuationCommitLayer> watch = layer;
    // Resets the shared pointer, releasing the last owner; it is not the layer's own reset(),
    // which empties the texts.
    layer.reset();
    EXPECT_TRUE(watch.expired()) << "the timer holds the layer weakly";
    const int before = updates;
    // Running the work after the layer is gone must do nothing, since it can no longer obtain the
    // object.
    late->captured[2]();
    EXPECT_EQ(updates, before);

    // On a real schedule the released layer's timer is simply dropped.
    Harness harness;
    harness.layer->processPartialText("orphan");
    harness.layer.reset();
    EXPECT_EQ(harness.scheduler->pendingCount(), 0u);
    harness.scheduler->advance(1s);
    EXPECT_EQ(harness.received.size(), 1u);
}

TEST(PunctuationCommitLayer, CallbackMayCallTheLayerAgain) {
    Harness harness;
    std::vector<std::string> seen;
    // Replaces the harness's recorder. The nested call is made from inside an update, so the layer
    // must have stored its new state and must not hold a non-recursive lock when it calls out.
    harness.layer->setUpdateCallback([&](const CommitLayerUpdate& update) {
        seen.push_back(update.totalText);
        if (update.lastCommitReason == Reason::debounceTimeout()) harness.layer->processPartialText(" and on.");
    });
    harness.layer->processPartialText("quiet");
    harness.scheduler->advance(1s);
    // The partial gives "quiet", the timeout commits it and reports "quiet" again, and the nested
    // partial adds " and on. " to it. That last update has a punctuation reason, so the callback
    // does not call in once more.
    EXPECT_EQ(seen, (std::vector<std::string>{"quiet", "quiet", "quiet and on. "}));
}

TEST(PunctuationCommitLayer, RefusesTimeoutsAndMarksItCannotUse) {
    // 2e10 seconds is 2e19 nanoseconds, above 2^64 at about 1.845e19. The 1.8e10 accepted below
    // comes to 1.8e19 and still fits, and zero is allowed as well.
    for (const double timeout : {std::nan(""), -1.0, -0.001, std::numeric_limits<double>::infinity(), 2e10}) {
        EXPECT_THAT([&] { PunctuationCommitLayer::create(timeout, sentenceMarks, true); },
                    ThrowsKind<CommitLayerError>(CommitLayerError::Kind::invalidDebounceTimeout,
                                                 WhatIs(testing::StartsWith("Invalid debounce timeout: "))))
            << timeout;
    }
    EXPECT_NO_THROW(PunctuationCommitLayer::create(0.0, sentenceMarks, true));
    EXPECT_NO_THROW(PunctuationCommitLayer::create(1.8e10, sentenceMarks, true));
    // A mark has to be exactly one character: none and two are both refused. The valid "." beside
    // it does not help, as a single bad mark rejects the whole list.
    for (const char* mark : {"", "..", "a."}) {
        EXPECT_THAT([&] { PunctuationCommitLayer::create(0.5, {".", mark}, true); },
                    ThrowsKind<CommitLayerError>(CommitLayerError::Kind::invalidPunctuationMark))
            << '"' << mark << '"';
    }
    EXPECT_EQ(std::string(CommitLayerError::invalidDebounceTimeout(-1).what()),
              "Invalid debounce timeout: -1.0 s; it must be a finite number of seconds, 0 or more and below 2^64 nanoseconds");
}

}  // namespace
}  // namespace sonwright
