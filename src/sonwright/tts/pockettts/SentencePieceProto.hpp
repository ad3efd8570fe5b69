#pragma once
// Reads a serialized SentencePiece model (a protocol-buffers message) and keeps only its
// pieces and their scores. Every read is checked against the end of its enclosing message;
// fields other than the piece text and score are skipped by their wire type.
//
//     auto pieces = SentencePieceProto::parse(modelBytes);  // piece id = index
//
// Stateless; safe from any thread.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class SentencePieceParseErrorKind {
    invalidData,    // a group wire type (3, 4, 6, 7), a varint whose tenth byte continues, a non-finite score
    unexpectedEnd,  // a tag, varint, length or fixed-width field runs past the end of its message
    invalidUtf8,    // a piece text that is not UTF-8
};

struct SentencePieceProto {
    SentencePieceProto() = delete;

    struct Piece {
        std::string piece;  // UTF-8
        float score = 0.0F;
        bool operator==(const Piece&) const = default;
    };

    // What parse() throws. what() names the fault and the byte offset where it was found.
    class ParseError : public KindedError<SentencePieceParseErrorKind> {
    public:
        ParseError(Kind kind, std::size_t offset);
        // The byte offset, from the start of the model, at which the fault was found.
        std::size_t offset() const noexcept { return offset_; }
        bool operator==(const ParseError& other) const noexcept { return kind() == other.kind(); }

    private:
        std::size_t offset_;
    };

    // The pieces of the model in file order (empty data gives none). A piece without a text
    // field has the empty text, one without a score field the score 0; a later field of either
    // kind replaces an earlier one. Throws ParseError; nothing is returned on failure.
    static std::vector<Piece> parse(std::span<const std::byte> data);
};

}  // namespace sonwright
