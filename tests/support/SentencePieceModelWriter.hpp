#pragma once
// Writes SentencePiece model files for tests: the model message holds one length-delimited
// field 1 per piece, each piece message its text (field 1, bytes) and score (field 2, 32-bit
// float), optionally the piece type (field 3, varint). Pieces get ids in the order written.
//
//     auto model = SentencePieceModelWriter().piece("▁", -1).piece("a", -2).bytePieces().data();
//
// For broken files, rawPiece() takes any piece body and raw() appends bytes as they are.

#include <optional>
#include <string>
#include <string_view>

#include "support/ProtobufWriter.hpp"

namespace testsupport {

class SentencePieceModelWriter {
public:
    // A piece with its text and score, and with the type field when `type` is given.
    SentencePieceModelWriter& piece(std::string_view text, float score, std::optional<int> type = std::nullopt);
    // The 256 byte pieces "<0x00>" … "<0xFF>", each with `score`.
    SentencePieceModelWriter& bytePieces(float score = 0.0F);
    // A piece whose message body is `body` as written.
    SentencePieceModelWriter& rawPiece(const ProtobufWriter& body);
    // Top-level bytes as they are.
    SentencePieceModelWriter& raw(std::string_view bytes);

    const std::string& data() const { return model_.data(); }

private:
    ProtobufWriter model_;
};

}  // namespace testsupport
