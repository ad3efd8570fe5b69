#include "sonwright/tts/pockettts/SentencePieceProto.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

// Scores are little-endian in the file and read as they lie.
static_assert(std::endian::native == std::endian::little);

namespace {

using Kind = SentencePieceProto::ParseError::Kind;

std::string_view kindText(Kind kind) {
    switch (kind) {
        case Kind::invalidData: return "invalid data";
        case Kind::unexpectedEnd: return "unexpected end of data";
        case Kind::invalidUtf8: return "invalid UTF-8 in a piece";
    }
    return "invalid data";
}

// A cursor over one message of the model: every read stays below `end`.
struct MessageReader {
    std::span<const std::byte> bytes;
    std::size_t offset;
    std::size_t end;

    bool atEnd() const { return offset >= end; }

    std::uint64_t readVarint() {
        std::uint64_t value = 0;
        for (int index = 0; index < 10; ++index) {
            if (offset >= end) throw SentencePieceProto::ParseError(Kind::unexpectedEnd, offset);
            const auto byte = std::to_integer<std::uint8_t>(bytes[offset]);
            if (index == 9) {
                // The tenth byte holds bit 63 only; a continuation past it cannot be a 64-bit value.
                if (byte & 0x80) throw SentencePieceProto::ParseError(Kind::invalidData, offset);
                value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
                ++offset;
                return value;
            }
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
            ++offset;
            if (!(byte & 0x80)) return value;
        }
        return value;  // not reached: the tenth byte always returns or throws
    }

    // The span of `length` bytes at the offset; the offset moves past it. A length that does
    // not fit the message (however large) is an unexpected end.
    std::span<const std::byte> take(std::uint64_t length, std::size_t faultOffset) {
        if (length > end - offset) throw SentencePieceProto::ParseError(Kind::unexpectedEnd, faultOffset);
        const auto start = offset;
        offset += static_cast<std::size_t>(length);
        return bytes.subspan(start, static_cast<std::size_t>(length));
    }

    // Skips a field of `wireType` whose tag has been read; a length-delimited field's bytes
    // are returned for the caller that wants them.
    std::span<const std::byte> skipOrTake(std::uint64_t wireType, std::size_t tagOffset) {
        switch (wireType) {
            case 0: readVarint(); return {};
            case 1: return take(8, offset);
            case 2: {
                const auto lengthOffset = offset;
                return take(readVarint(), lengthOffset);
            }
            case 5: return take(4, offset);
            default: throw SentencePieceProto::ParseError(Kind::invalidData, tagOffset);
        }
    }
};

SentencePieceProto::Piece parsePiece(std::span<const std::byte> bytes, std::size_t start, std::size_t end) {
    SentencePieceProto::Piece piece;
    MessageReader reader{bytes, start, end};
    while (!reader.atEnd()) {
        const auto tagOffset = reader.offset;
        const std::uint64_t tag = reader.readVarint();
        const std::uint64_t field = tag >> 3;
        const std::uint64_t wireType = tag & 0x07;
        const auto fieldOffset = reader.offset;
        const auto value = reader.skipOrTake(wireType, tagOffset);
        if (field == 1 && wireType == 2) {
            const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
            if (!UnicodeText::isValidUTF8(text)) throw SentencePieceProto::ParseError(Kind::invalidUtf8, fieldOffset);
            piece.piece.assign(text);
        } else if (field == 2 && wireType == 5) {
            std::uint32_t raw = 0;
            std::memcpy(&raw, value.data(), sizeof raw);
            const float score = std::bit_cast<float>(raw);
            // NaN or an infinity would leave search positions unreachable and the walk back
            // would give wrong ids: such a model is refused.
            if (!std::isfinite(score)) throw SentencePieceProto::ParseError(Kind::invalidData, fieldOffset);
            piece.score = score;
        }
    }
    return piece;
}

}  // namespace

SentencePieceProto::ParseError::ParseError(Kind kind, std::size_t offset)
    : KindedError(kind, "SentencePiece model: " + std::string(kindText(kind)) + " at byte " + std::to_string(offset)),
      offset_(offset) {}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(std::span<const std::byte> data) {
    std::vector<Piece> pieces;
    MessageReader reader{data, 0, data.size()};
    while (!reader.atEnd()) {
        const auto tagOffset = reader.offset;
        const std::uint64_t tag = reader.readVarint();
        const std::uint64_t field = tag >> 3;
        const std::uint64_t wireType = tag & 0x07;
        const auto value = reader.skipOrTake(wireType, tagOffset);
        if (field == 1 && wireType == 2) {
            const auto start = static_cast<std::size_t>(value.data() - data.data());
            pieces.push_back(parsePiece(data, start, start + value.size()));
        }
    }
    return pieces;
}

}  // namespace sonwright
