/*
 * Keeps one speaker's name, slot and two segment lists, finalized and tentative, behind one mutex.
 * Segments are appended at the back, and finalize moves the tentative ones behind the finalized
 * ones, so the last segment is looked for in the tentative list first. Methods lock for
 * themselves, except popLastUnlocked, which like the file-local list helpers relies on a caller
 * that holds the lock. takeSnapshot and rollback save and restore everything but the id.
 */
#include "sonwright/diarizer/core/DiarizerSpeaker.hpp"

#include <utility>

#include "platform/TemporaryFile.hpp"

namespace sonwright {

namespace {

// Adds up segment by segment, so frames shared by overlapping segments count more than once. The
// caller holds the speaker's lock while the list is read.
float totalDuration(const std::vector<DiarizerSegment>& segments) {
    float total = 0.0f;
    for (const auto& segment : segments) total += segment.duration();
    return total;
}

std::int64_t totalLength(const std::vector<DiarizerSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& segment : segments) total += segment.length();
    return total;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    // The segment is moved out before pop_back() destroys the element it came from.
    std::optional<DiarizerSegment> last(std::move(segments.back()));
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::string id, std::int64_t index, std::optional<std::string> name)
    : id_(std::move(id)), name_(std::move(name)), index_(index) {}

// The snapshot carries no id, so a speaker built from one gets a new random id, and two speakers
// built from the same snapshot can be told apart by it.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::TemporaryFile::randomUUID()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalizedSegments_(snapshot.finalizedSegments),
      tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void DiarizerSpeaker::setName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard lock(mutex_);
    return index_;
}

void DiarizerSpeaker::setIndex(std::int64_t index) {
    std::lock_guard lock(mutex_);
    index_ = index;
}

// Returns a copy made under the lock, so the caller can go through it while other threads change
// the speaker; edits to the copy reach the speaker through setFinalizedSegments.
std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard lock(mutex_);
    return finalizedSegments_;
}

void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard lock(mutex_);
    finalizedSegments_ = std::move(segments);
}

std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard lock(mutex_);
    return tentativeSegments_;
}

void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::lock_guard lock(mutex_);
    tentativeSegments_ = std::move(segments);
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard lock(mutex_);
    // A name that is set but empty is returned as it is; the fallback, such as "Speaker 2" for
    // slot 2, needs the name to be absent.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard lock(mutex_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(finalizedSegments_.size() + tentativeSegments_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(finalizedSegments_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(tentativeSegments_.size());
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard lock(mutex_);
    // Tentative segments come after the finalized ones, so a finalized segment is the last one
    // just when the tentative list is empty. popLastUnlocked and popLastIf use the same order.
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard lock(mutex_);
    // Both lists are summed under one lock. Two separate calls could count a segment twice, or
    // miss it, if finalize() ran between them.
    return totalDuration(tentativeSegments_) + totalDuration(finalizedSegments_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard lock(mutex_);
    return totalDuration(finalizedSegments_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard lock(mutex_);
    return totalDuration(tentativeSegments_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard lock(mutex_);
    return totalLength(tentativeSegments_) + totalLength(finalizedSegments_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard lock(mutex_);
    return totalLength(finalizedSegments_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard lock(mutex_);
    return totalLength(tentativeSegments_);
}

// Takes no lock here, because setName locks the mutex itself; reassign relies on setIndex in the
// same way.
void DiarizerSpeaker::rename(std::optional<std::string> name) { setName(std::move(name)); }

void DiarizerSpeaker::reassign(std::int64_t slot) { setIndex(slot); }

void DiarizerSpeaker::finalize() {
    std::lock_guard lock(mutex_);
    // Appending at the end keeps the segments in order, the former tentative ones last. Their
    // isFinalized flags are not touched, so the list a segment sits in and its flag can differ
    // afterwards.
    finalizedSegments_.insert(finalizedSegments_.end(), std::make_move_iterator(tentativeSegments_.begin()),
                              std::make_move_iterator(tentativeSegments_.end()));
    // Moving the elements out leaves the list at its old size with moved-from segments, so it
    // still has to be cleared.
    tentativeSegments_.clear();
}

// Drops the segments alone; id, name and slot stay.
void DiarizerSpeaker::reset() {
    std::lock_guard lock(mutex_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    // Copies made before the lock, so that an allocation failure leaves the speaker as it was.
    auto finalized = snapshot.finalizedSegments;
    auto tentative = snapshot.tentativeSegments;
    auto name = snapshot.name;
    std::lock_guard lock(mutex_);
    // From here on there are just assignments and moves, so other threads see either the old state
    // or the whole restored one. The id is left alone: the speaker keeps its identity across a
    // rollback.
    index_ = snapshot.index;
    finalizedSegments_ = std::move(finalized);
    tentativeSegments_ = std::move(tentative);
    if (!keepingName) name_ = std::move(name);
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    // One lock covers all four copies, so the name, the slot and both lists belong to the same
    // moment.
    std::lock_guard lock(mutex_);
    return {.name = name_,
            .index = index_,
            .finalizedSegments = finalizedSegments_,
            .tentativeSegments = tentativeSegments_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard lock(mutex_);
    if (keepingCapacity) {
        tentativeSegments_.clear();
    } else {
        // clear() would keep the allocated storage. Swapping with an empty temporary hands that
        // storage to the temporary, which frees it at the end of the statement.
        std::vector<DiarizerSegment>().swap(tentativeSegments_);
    }
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard lock(mutex_);
    tentativeSegments_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard lock(mutex_);
    finalizedSegments_.push_back(std::move(segment));
}

// The segment's own flag picks the list, whereas appendTentative and appendFinalized ignore the
// flag.
void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard lock(mutex_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard lock(mutex_);
    return popBack(tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard lock(mutex_);
    return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard lock(mutex_);
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard lock(mutex_);
    // The choice of list and the removal happen under this one lock, so no other thread can empty
    // the chosen list in between.
    return popLastUnlocked();
}

// Needs mutex_ held by the caller. With both lists empty, popBack returns nothing.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastUnlocked() {
    if (!tentativeSegments_.empty()) return popBack(tentativeSegments_);
    return popBack(finalizedSegments_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
    // Works on a copy, and the lock is free again before the predicate runs, so the predicate may
    // take its time or call this speaker's methods without deadlock.
    auto candidate = lastSegment();
    while (candidate) {
        // The first refusal ends the search; segments further back are not tried.
        if (!predicate(*candidate)) return std::nullopt;
        std::lock_guard lock(mutex_);
        auto& list = tentativeSegments_.empty() ? finalizedSegments_ : tentativeSegments_;
        // Ids are compared because == looks at span and slot alone and could take another segment
        // for the approved one. If finalize() ran in the meantime, the same segment is now at the
        // back of the finalized list, its id still matches, and it is removed from there.
        if (!list.empty() && list.back().id == candidate->id) return popBack(list);
        // Another thread changed the lists while the predicate ran: ask about the new last one.
        if (!tentativeSegments_.empty()) {
            candidate = tentativeSegments_.back();
        } else if (!finalizedSegments_.empty()) {
            candidate = finalizedSegments_.back();
        } else {
            // Both lists were emptied meanwhile, so the loop ends and nothing is returned.
            candidate.reset();
        }
    }
    return std::nullopt;
}

}  // namespace sonwright
