#pragma once
// Turns text into the token ids of a unigram SentencePiece model: spaces become the marker
// "▁", one marker goes in front, and a Viterbi search over the Unicode scalars picks the
// segmentation with the highest total score. A character that no piece covers falls back to
// the byte pieces "<0xXX>" of its UTF-8 bytes, or contributes no ids when the model lacks
// one of them.
//
//     SentencePieceTokenizer tokenizer(modelBytes);  // throws SentencePieceProto::ParseError
//     std::vector<int> ids = tokenizer.encode("hello world");  // as "▁hello▁world"
//
// Immutable after construction: any number of threads may encode at once. Each thread keeps
// the search buffers of the longest text it encoded (about 16 bytes per character) for
// reuse.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonwright/tts/pockettts/SentencePieceProto.hpp"

namespace sonwright {

class SentencePieceTokenizer {
public:
    // Stands for a space inside pieces: U+2581 LOWER ONE EIGHTH BLOCK.
    static constexpr std::string_view whitespaceMarker = "\u2581";

    // Reads the model's pieces and scores; the bytes are not kept. Throws
    // SentencePieceProto::ParseError for a model that cannot be read.
    explicit SentencePieceTokenizer(std::span<const std::byte> modelData);

    // The pieces in file order; a piece's id is its index.
    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // Piece text to id; of two pieces with the same text the later id wins.
    const std::unordered_map<std::string, int>& pieceToId() const { return pieceToId_; }
    // The longest piece in Unicode scalars; 0 without pieces.
    int maxPieceLength() const { return maxPieceLength_; }
    // Byte value to the id of its piece "<0xXX>", for the bytes that have one.
    const std::array<std::optional<int>, 256>& byteToId() const { return byteToId_; }
    // The score of one byte-fallback step: the lowest piece score (or 0 when none is
    // negative), minus 10.
    float unknownScore() const { return unknownScore_; }

    // The ids of `text` in text order; empty text gives none. Never fails: bytes that are not
    // UTF-8 are read as U+FFFD. Among equally scored segmentations the one whose last piece
    // starts earliest wins; a byte-fallback step never replaces an equal score and is offered
    // only where no single-scalar piece exists.
    std::vector<int> encode(std::string_view text) const;

private:
    // A radix tree of the piece texts: walking it from one position of the text finds every
    // piece that starts there in a single pass. Each edge is a run of bytes read from a
    // piece's own text, so a piece adds at most one node and one edge of its own, however
    // long it is: memory follows the number of pieces, not their bytes.
    struct TrieNode {
        std::uint32_t firstEdge = 0;
        std::uint32_t edgeCount = 0;
        std::int32_t pieceId = -1;  // the piece that ends here, or -1
        float score = 0.0F;
    };
    struct TrieEdge {
        std::uint32_t piece = 0;  // the label is bytes [offset, offset + length) of this piece's text
        std::uint32_t target = 0;
        std::size_t offset = 0;
        std::size_t length = 0;
    };

    void buildTrie();
    const TrieEdge* edge(const TrieNode& node, std::uint8_t firstByte) const;
    std::vector<int> viterbiDecode(std::string_view prepared, std::span<const std::uint32_t> scalarStarts) const;
    // The ids of the UTF-8 bytes of `scalar`, appended last byte first; nothing when a byte
    // has no piece.
    void appendByteFallbackIdsReversed(std::string_view scalar, std::vector<int>& reversedIds) const;

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int> pieceToId_;
    int maxPieceLength_ = 0;
    std::array<std::optional<int>, 256> byteToId_{};
    float unknownScore_ = -10.0F;

    std::vector<TrieNode> nodes_;
    std::vector<std::uint8_t> edgeBytes_;  // the first byte of each edge, sorted within each node
    std::vector<TrieEdge> edges_;
};

}  // namespace sonwright
