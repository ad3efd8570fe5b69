/*
 * Cuts each partial transcript after its last mark; text without a mark waits as ghost text for a
 * timer or a request. processPartialText(), the two commit requests and reset() follow one path:
 * take the lock, invalidate the pending timer, change the texts, publish a snapshot. Texts, timer
 * and callback share one mutex, and a generation number tells a late timer that a newer operation
 * has overtaken it. publish(), appendGhostToCommitted() and invalidateDebounce() rely on the
 * caller holding that mutex.
 */
#include "sonwright/asr/shared/PunctuationCommitLayer.hpp"

#include <cmath>

#include "sonwright/shared/NumberText.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

// 2^64 nanoseconds, in seconds: the longest timeout the timer can express.
constexpr double timeoutLimitSeconds = 18446744073.709551616;

std::chrono::nanoseconds timeoutDuration(double seconds) {
    // NaN needs the isfinite test: both comparisons after it are false for a NaN.
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= timeoutLimitSeconds)
        throw CommitLayerError::invalidDebounceTimeout(seconds);
    // Whole nanoseconds, truncated; beyond the signed range the wait is as long as it gets.
    const double nanoseconds = std::trunc(seconds * 1e9);
    // As a double the signed maximum rounds up to 2^63, so >= also catches that value, which the
    // cast below could not represent. A timeout of 1e10 s gives 1e19 ns, above about 9.22e18, and
    // is clamped; 0.5 s gives 500000000 ns.
    if (nanoseconds >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

std::set<std::string> normalizedMarks(const std::vector<std::string>& marks) {
    std::set<std::string> normalized;
    for (const auto& mark : marks) {
        // An empty string has no characters and is rejected here too. Repeated marks, or two
        // spellings of one accented character, collapse into a single set entry.
        if (StringUtils::characterViews(mark).size() != 1) throw CommitLayerError::invalidPunctuationMark(mark);
        normalized.insert(StringUtils::nfc(mark));
    }
    return normalized;
}

}  // namespace

bool CommitReason::operator==(const CommitReason& other) const {
    return kind == other.kind && (kind != Kind::punctuation || StringUtils::canonicallyEqual(mark, other.mark));
}

CommitLayerError CommitLayerError::invalidDebounceTimeout(double seconds) {
    return {Kind::invalidDebounceTimeout,
            "Invalid debounce timeout: " + NumberText::shortest(seconds) +
                " s; it must be a finite number of seconds, 0 or more and below 2^64 nanoseconds"};
}

CommitLayerError CommitLayerError::invalidPunctuationMark(std::string_view mark) {
    return {Kind::invalidPunctuationMark,
            "Invalid punctuation mark: \"" + std::string(mark) + "\"; each mark must be exactly one character"};
}

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeout,
                                                                       const std::vector<std::string>& punctuationMarks,
                                                                       bool commitOnTimeout,
                                                                       std::shared_ptr<platform::Scheduler> scheduler,
                                                                       std::shared_ptr<const platform::Clock> clock) {
    if (!scheduler) scheduler = platform::Scheduler::shared();
    if (!clock) clock = std::make_shared<platform::SystemClock>();
    // The constructor is private, hence the plain new instead of make_shared. The layer must be
    // owned by a shared_ptr, because startDebounceTimer() takes a weak pointer to it. Both
    // arguments are converted before construction, so a bad one throws without a layer ever
    // existing.
    return std::shared_ptr<PunctuationCommitLayer>(new PunctuationCommitLayer(
        timeoutDuration(debounceTimeout), normalizedMarks(punctuationMarks), commitOnTimeout, std::move(scheduler),
        std::move(clock)));
}

// Members are initialised in declaration order: clock_ must stay declared before lastUpdateTime_,
// which reads it.
PunctuationCommitLayer::PunctuationCommitLayer(std::chrono::nanoseconds debounceTimeout,
                                               std::set<std::string> punctuationMarks, bool commitOnTimeout,
                                               std::shared_ptr<platform::Scheduler> scheduler,
                                               std::shared_ptr<const platform::Clock> clock)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      scheduler_(std::move(scheduler)),
      clock_(std::move(clock)),
      lastUpdateTime_(clock_->now()) {}

// The timer would find no layer and end on its own; cancelling only frees its slot earlier.
PunctuationCommitLayer::~PunctuationCommitLayer() { debounceTask_.cancel(); }

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view text) {
    std::lock_guard lock(mutex_);
    invalidateDebounce();
    lastUpdateTime_ = clock_->now();

    const auto characters = StringUtils::characterViews(text);
    // The character count stands for "no mark found". The scan runs backwards, so the last mark of
    // the partial decides the cut.
    std::size_t mark = characters.size();
    if (!punctuationMarks_.empty()) {
        for (std::size_t i = characters.size(); i-- > 0;) {
            if (isMark(characters[i])) {
                mark = i;
                break;
            }
        }
    }
    if (mark == characters.size()) {
        ghostText_ = text;
        // Armed before publishing, so that a callback which calls reset() or processEOU() cancels
        // this timer; armed afterwards, it would outlive that call.
        startDebounceTimer();
        return publish(std::nullopt);
    }

    // The character views point into `text`, so pointer differences give byte offsets, which
    // substr needs; character indexes would go wrong after a multi-byte character. In "Hello
    // world. How are" the mark is character 11, afterMark is 12 and ghostStart 13, leaving "How
    // are" as ghost text.
    const auto offsetOf = [&](std::string_view character) { return static_cast<std::size_t>(character.data() - text.data()); };
    const std::size_t afterMark = offsetOf(characters[mark]) + characters[mark].size();
    std::size_t ghostIndex = mark + 1;
    while (ghostIndex < characters.size() && StringUtils::isWhitespaceCharacter(characters[ghostIndex])) ++ghostIndex;
    const std::size_t ghostStart = ghostIndex < characters.size() ? offsetOf(characters[ghostIndex]) : text.size();

    committedText_ += text.substr(0, afterMark);
    // Nothing but the next character, or the end of the text, follows the mark: "Hi.Bob" commits
    // "Hi. " and keeps "Bob".
    if (ghostStart == afterMark) {
        committedText_ += ' ';
    } else {
        committedText_ += text.substr(afterMark, ghostStart - afterMark);
    }
    ghostText_ = text.substr(ghostStart);
    return publish(CommitReason::punctuation(std::string(characters[mark])));
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitOnRequest(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitOnRequest(CommitReason::manualCommit()); }

CommitLayerUpdate PunctuationCommitLayer::commitOnRequest(CommitReason reason) {
    std::lock_guard lock(mutex_);
    invalidateDebounce();
    lastUpdateTime_ = clock_->now();
    // With empty ghost text the append would still add a space after a committed "Hello".
    if (!ghostText_.empty()) appendGhostToCommitted();
    // The reason is reported even when there was nothing to commit.
    return publish(std::move(reason));
}

void PunctuationCommitLayer::reset() {
    std::lock_guard lock(mutex_);
    // The generation keeps counting across a reset, so a timer started earlier cannot match again
    // and commit into the emptied layer.
    invalidateDebounce();
    committedText_.clear();
    ghostText_.clear();
    lastUpdateTime_ = clock_->now();
    publish(std::nullopt);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    // A replacement from another thread waits until an update in progress, its callback included,
    // has finished.
    std::lock_guard lock(mutex_);
    updateCallback_ = std::move(callback);
}

bool PunctuationCommitLayer::isMark(std::string_view character) const {
    return punctuationMarks_.contains(StringUtils::nfc(character));
}

// Cancelling may come too late for a timer already waiting for the mutex; the new generation stops
// that one. On a fresh layer the first unmarked partial arms its timer with generation 2, the next
// partial raises the count to 3, and the old timer returns without effect.
void PunctuationCommitLayer::invalidateDebounce() {
    debounceTask_.cancel();
    debounceTask_ = {};
    ++debounceGeneration_;  // wraps around at 2^64
}

void PunctuationCommitLayer::startDebounceTimer() {
    invalidateDebounce();
    // Without commits on timeout the timer would end without effect: none is started.
    if (!commitOnTimeout_) return;
    const std::uint64_t generation = debounceGeneration_;
    debounceTask_ = scheduler_->schedule(debounceTimeout_, [layer = weak_from_this(), generation] {
        // The locked pointer keeps the layer alive during the call; if it is the last owner, the
        // layer is destroyed on the scheduler's thread, after the mutex is released.
        if (const auto self = layer.lock()) self->debounceTimerFired(generation);
    });
}

void PunctuationCommitLayer::debounceTimerFired(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    // A newer operation may have won the race with the cancellation: its generation is newer.
    if (generation != debounceGeneration_) return;
    // The ghost text is moved before the callback runs, so the commit stands even if the callback
    // throws.
    try {
        commitGhostText(CommitReason::debounceTimeout());
    } catch (const std::exception& error) {
        // Nobody waits for the timer: a failing callback is reported, not thrown into the scheduler.
        logger_.error(std::string("Update callback failed after a debounce commit: ") + error.what());
    } catch (...) {
        logger_.error("Update callback failed after a debounce commit");
    }
}

void PunctuationCommitLayer::commitGhostText(const CommitReason& reason) {
    // Unlike commitOnRequest(), an empty timeout publishes nothing.
    if (ghostText_.empty()) return;
    appendGhostToCommitted();
    publish(reason);
}

void PunctuationCommitLayer::appendGhostToCommitted() {
    if (!committedText_.empty() && !StringUtils::isWhitespaceCharacter(StringUtils::lastCharacter(committedText_)))
        committedText_ += ' ';
    committedText_ += ghostText_;
    ghostText_.clear();
}

CommitLayerUpdate PunctuationCommitLayer::publish(std::optional<CommitReason> reason) {
    // The update is a copy taken before the callback: if the callback calls the layer again, the
    // outer operation still returns its own result. An exception from the callback reaches the
    // operation's caller with the texts already changed.
    CommitLayerUpdate update{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason), clock_->now()};
    if (updateCallback_) updateCallback_(update);
    return update;
}

}  // namespace sonwright
