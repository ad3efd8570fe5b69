#pragma once
// Splits the partial transcripts of any streaming recogniser into committed text, which is
// final and only grows, and ghost text, a tentative tail that the next partial replaces.
//
//     auto layer = PunctuationCommitLayer::create(0.8, {".", "!", "?"}, true);
//     layer->setUpdateCallback([](const CommitLayerUpdate& update) { show(update.totalText); });
//     layer->processPartialText("Hello world. How are");   // commits "Hello world. "
//     layer->processEOU();                                 // commits "How are"
//
// Each partial is the text that follows what is already committed, not the whole transcript.
// Text is committed up to the last punctuation mark of a partial, at the end of an utterance,
// on request, and (when asked) once no partial has come for the debounce timeout. Characters
// are user-perceived characters; marks match up to canonical equivalence; white space is the
// Unicode White_Space property, line breaks included.
//
// Thread safety: every operation may be called from any thread; they run one at a time. The
// update callback runs inside the operation that made the update (the debounce timer's on the
// scheduler's thread), before it returns; it may call the layer again. The debounce timer
// holds the layer weakly: a released layer is never touched by it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/Scheduler.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

// Why text was committed. For `punctuation`, `mark` is the character at which the partial
// was cut, as the partial wrote it; two reasons are equal when their kinds are and, for
// punctuation, their marks are canonically equivalent.
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    Kind kind = Kind::manualCommit;
    std::string mark;

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    bool operator==(const CommitReason& other) const;
};

// What one operation of the layer made of the texts.
struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    // committedText followed directly by ghostText: what to display.
    std::string totalText;
    // Absent when the operation committed nothing (a partial without a mark, a reset).
    std::optional<CommitReason> lastCommitReason;
    std::chrono::system_clock::time_point timestamp;
};

// A layer that cannot be built from its arguments; what() names the argument and the value.
enum class CommitLayerErrorKind { invalidDebounceTimeout, invalidPunctuationMark };

class CommitLayerError : public KindedError<CommitLayerErrorKind> {
public:
    static CommitLayerError invalidDebounceTimeout(double seconds);
    static CommitLayerError invalidPunctuationMark(std::string_view mark);

private:
    CommitLayerError(Kind kind, std::string description) : KindedError(kind, std::move(description)) {}
};

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    // `debounceTimeout`: seconds of quiet after a partial without a mark before its ghost text
    // is committed (when `commitOnTimeout`); finite, 0 or more, below 2^64 nanoseconds, else
    // CommitLayerError::invalidDebounceTimeout. `punctuationMarks`: one character each, else
    // invalidPunctuationMark; may be empty (partials then never commit). The timer runs on
    // `scheduler` (the shared timer thread when null); update times come from `clock` (the
    // system clock when null).
    static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeout,
                                                          const std::vector<std::string>& punctuationMarks,
                                                          bool commitOnTimeout,
                                                          std::shared_ptr<platform::Scheduler> scheduler = nullptr,
                                                          std::shared_ptr<const platform::Clock> clock = nullptr);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    // Commits up to the last mark of `text` (the mark, then the white space after it, or one
    // space when none follows) and keeps the rest as ghost text; without a mark the whole text
    // becomes ghost text and the debounce timer starts again.
    CommitLayerUpdate processPartialText(std::string_view text);
    // Commits the ghost text (after one space when the committed text does not end in white
    // space) for the end of an utterance; the reason is set even when nothing was committed.
    CommitLayerUpdate processEOU();
    // As processEOU(), on the caller's request.
    CommitLayerUpdate manualCommit();
    // Empties both texts; the update goes to the callback only. The callback and the settings stay.
    void reset();
    // Replaces the update callback.
    void setUpdateCallback(UpdateCallback callback);

private:
    PunctuationCommitLayer(std::chrono::nanoseconds debounceTimeout, std::set<std::string> punctuationMarks,
                           bool commitOnTimeout, std::shared_ptr<platform::Scheduler> scheduler,
                           std::shared_ptr<const platform::Clock> clock);

    bool isMark(std::string_view character) const;
    // Cancels the pending timer and makes any timer already under way stale.
    void invalidateDebounce();
    void startDebounceTimer();
    // Runs on the scheduler once the timeout of generation `generation` has passed.
    void debounceTimerFired(std::uint64_t generation);
    // The end of an utterance and a manual commit: the ghost text is committed, if any.
    CommitLayerUpdate commitOnRequest(CommitReason reason);
    void commitGhostText(const CommitReason& reason);
    void appendGhostToCommitted();
    CommitLayerUpdate publish(std::optional<CommitReason> reason);

    const std::chrono::nanoseconds debounceTimeout_;
    // In Normalization Form C, so that membership follows canonical equivalence.
    const std::set<std::string> punctuationMarks_;
    const bool commitOnTimeout_;
    const std::shared_ptr<platform::Scheduler> scheduler_;
    const std::shared_ptr<const platform::Clock> clock_;
    const AppLogger logger_{"PunctuationCommitLayer"};

    // Recursive: the callback runs under it and may call the layer again.
    mutable std::recursive_mutex mutex_;
    std::string committedText_;
    std::string ghostText_;
    std::chrono::system_clock::time_point lastUpdateTime_;
    platform::Scheduler::ScheduledWork debounceTask_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
};

}  // namespace sonwright
