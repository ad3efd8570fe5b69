#pragma once
// The safetensors reader of the PocketTTS voice snapshots, over a file's bytes held in
// memory:
//   bytes 0–7     N, the header length (unsigned 64-bit, little-endian)
//   bytes 8…8+N−1 the header, a JSON object: tensor name → {"dtype", "shape", "data_offsets"}
//   from 8 + N    the data section; "data_offsets" [begin, end] count from its start.
// Every message begins with the label, ".safetensors: "; every failure is a
// PocketTtsConstantsLoader::LoadError. Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/tts/pockettts/PocketTtsConstantsLoader.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"

namespace sonwright {

struct PocketTtsSafetensors {
    PocketTtsSafetensors() = delete;

    struct Tensor {
        std::string dtype;                // as written in the header
        std::vector<std::int64_t> shape;
        std::int64_t byteOffset = 0;      // first byte, from the start of the file
        std::int64_t byteCount = 0;       // length of its span
    };

    // The tensors of the header; "__metadata__" and members that are not objects are left
    // out. Every tensor's span lies inside the file: an end before its begin, a negative
    // offset or one that runs past the end (also by overflowing) is refused. Data is not
    // read.
    static std::map<std::string, Tensor> parse(std::span<const std::byte> file, std::string_view label);

    // The key-value cache snapshot of the voice file `file`: for each layer i = 0 … n−1 a
    // cache "transformer.layers.<i>.self_attn/cache" (F32, [2, 1, S, 16, 64], S alike for
    // every layer) and an offset "transformer.layers.<i>.self_attn/offset" (I64, [1], eight
    // bytes at least). Other tensors are ignored; the header may list them in any order.
    static PocketTtsVoiceCacheSnapshot voiceSnapshot(std::span<const std::byte> file, std::string_view voiceName);
};

}  // namespace sonwright
