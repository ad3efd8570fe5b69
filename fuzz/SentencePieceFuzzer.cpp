// Feeds arbitrary bytes to the SentencePiece model reader; a model it accepts also builds a
// tokenizer, which then encodes a short text with a space, an accent and a stray byte.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const sonwright::SentencePieceTokenizer tokenizer(std::as_bytes(std::span(data, size)));
        const auto ids = tokenizer.encode("a b\xC3\xA9\xFF zz");
        for (int id : ids) {
            if (id < 0 || static_cast<std::size_t>(id) >= tokenizer.pieces().size()) __builtin_trap();
        }
    } catch (const sonwright::SentencePieceProto::ParseError&) {
    }
    return 0;
}
