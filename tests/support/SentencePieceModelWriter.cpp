/*
 * Builds a serialized model message in `model_`. piece() and bytePieces() both end in rawPiece(),
 * which appends one field 1 per call, so call order decides the piece ids.
 */
#include "support/SentencePieceModelWriter.hpp"

#include <cstdio>

namespace testsupport {

SentencePieceModelWriter& SentencePieceModelWriter::piece(std::string_view text, float score, std::optional<int> type) {
    ProtobufWriter body;
    body.bytes(1, text).float32(2, score);
    // Without a type, field 3 is left out altogether.
    if (type) body.varint(3, static_cast<std::uint64_t>(*type));
    return rawPiece(body);
}

SentencePieceModelWriter& SentencePieceModelWriter::bytePieces(float score) {
    for (int byte = 0; byte < 256; ++byte) {
        // Holds the six characters of "<0x0A>" and the terminator.
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        piece(name, score);
    }
    return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::rawPiece(const ProtobufWriter& body) {
    model_.message(1, body);
    return *this;
}

SentencePieceModelWriter& SentencePieceModelWriter::raw(std::string_view bytes) {
    model_.raw(bytes);
    return *this;
}

}  // namespace testsupport
