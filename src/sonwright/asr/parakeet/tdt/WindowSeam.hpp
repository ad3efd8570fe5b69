#pragma once
// The seam between a window that AsrManager::transcribeChunk decodes again from its start and
// the words its caller has already committed: the words of piece lists, and which committed
// tokens and which window tokens give way where the two overlap.
//
//     const auto seam = WindowSeam::reconcile({.previousTokens = committed, .previousTimestamps = committedFrames,
//                                              /* ... */ .jitterFrames = 5, .frameTolerance = 10});
//     // drop seam.droppedPrevious committed tokens from the end, seam.droppedCurrent window
//     // tokens from the start
//
// Words are built from vocabulary pieces as SentencePieceWords defines them. Pure functions of
// their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonwright {

struct WindowSeam {
    WindowSeam() = delete;

    // A word of a piece list: its core and the frame of its first piece.
    struct WordRecord {
        std::string core;
        std::int64_t frame = 0;
        bool operator==(const WordRecord&) const = default;
    };

    // Committed tokens to give up (from the end) and window tokens to skip (from the start).
    struct Reconciliation {
        std::int64_t droppedPrevious = 0;
        std::int64_t droppedCurrent = 0;
        bool operator==(const Reconciliation&) const = default;
    };

    // Both sides of one seam. Token, frame and piece lists that belong together are parallel
    // (entry k of each describes one token); all frames are encoder frames in one global
    // numbering.
    struct Input {
        const std::vector<std::int64_t>& previousTokens;       // the committed token ids
        const std::vector<std::int64_t>& previousTimestamps;   // their frames
        std::int64_t trailingWordStart;                        // index of the committed trailing word
        const std::vector<std::int64_t>& currentTokens;        // the window's ids after the hold-back
        const std::vector<std::int64_t>& currentTimestamps;    // their frames
        const std::vector<std::string>& currentPieces;         // their pieces
        const std::vector<std::string>& previousPieces;        // the committed tokens' pieces
        const std::vector<std::string>& suppressedPieces;      // pieces the decoder held back
        const std::vector<std::int64_t>& suppressedTimestamps; // their frames
        std::int64_t jitterFrames;
        std::int64_t frameTolerance;
    };

    // Index of the last piece that begins a word, when it is not the first piece.
    static std::optional<std::int64_t> trailingWordStartIndex(std::span<const std::string> pieces);
    // The words starting before min(upTo, piece count, frame count), each cut off there.
    // Words whose core is empty are included.
    static std::vector<WordRecord> words(std::span<const std::string> pieces,
                                         std::span<const std::int64_t> timestamps, std::size_t upTo);
    // The pieces of the first word; none when no piece starts a word.
    static std::vector<std::string> firstWordPieces(std::span<const std::string> pieces);
    // Whether the committed trailing word (from `trailingWordStart`) is given up, and how many
    // window tokens at the front repeat committed words. (0, 0) when the lists do not fit: a
    // trailing word start outside 1 ..< committed count, parallel lists of unequal length, or
    // an empty window.
    static Reconciliation reconcile(const Input& input);
};

}  // namespace sonwright
