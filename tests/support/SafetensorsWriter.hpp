#pragma once
// Writes safetensors files for tests: an 8-byte little-endian header length, the JSON header
// (members in the order added) and the data section, each tensor's bytes after those of the
// tensors added before it.
//
//     auto file = SafetensorsWriter().floats("w", {2, 2}, {1, 2, 3, 4}).data();
//     auto voice = SafetensorsWriter().pocketTtsVoice(6, 125).data();
//
// For broken files: entry() writes any header member as given, withDataSection() any data
// section bytes, and file() joins a header text and data as they are, withHeaderLength()
// any length field and bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class SafetensorsWriter {
public:
    // A tensor of `dtype` and `shape` whose span holds `bytes`.
    SafetensorsWriter& tensor(std::string_view name, std::string_view dtype, const std::vector<std::int64_t>& shape,
                              std::string_view bytes);
    SafetensorsWriter& floats(std::string_view name, const std::vector<std::int64_t>& shape,
                              const std::vector<float>& values);
    SafetensorsWriter& int64s(std::string_view name, const std::vector<std::int64_t>& shape,
                              const std::vector<std::int64_t>& values);
    // A header member whose value is the JSON text `json`, as it is; the data is untouched.
    SafetensorsWriter& entry(std::string_view name, std::string_view json);
    // Bytes appended to the data section without a tensor.
    SafetensorsWriter& withDataSection(std::string_view bytes);

    // One layer of a PocketTTS voice snapshot: "transformer.layers.<layer>.self_attn/cache"
    // (F32, [2, 1, seqLen, 16, 64], value k = pocketTtsVoiceValue(layer, k)) and
    // ".../offset" (I64, [1], seqLen + layer).
    SafetensorsWriter& pocketTtsVoiceLayer(int layer, std::int64_t seqLen);
    // Layers 0 … layers − 1 in order.
    SafetensorsWriter& pocketTtsVoice(int layers, std::int64_t seqLen);
    static float pocketTtsVoiceValue(int layer, std::size_t index) {
        return static_cast<float>(layer) * 100.0F + static_cast<float>(index % 64);
    }

    // Chatterbox tables of the given text, speech, text-position and speech-position rows,
    // `cols` wide, F32 ("text_emb", "speech_emb", "text_pos_emb", "speech_pos_emb"; the two
    // position tables only when their rows are above 0); value k of a table is
    // chatterboxTableValue(k).
    SafetensorsWriter& chatterboxTables(std::int64_t textRows, std::int64_t speechRows, std::int64_t textPosRows,
                                        std::int64_t speechPosRows, std::int64_t cols);
    // The Multilingual model's full-size tables (2454, 8194, 256 and 1024 rows of 1024).
    SafetensorsWriter& chatterboxFullTables() { return chatterboxTables(2454, 8194, 256, 1024, 1024); }
    // A Chatterbox voice: "t3_cond_emb" [1, 34, hiddenSize], "prompt_feat" [1, 2 × promptTokens,
    // 80], "prompt_token" (I32) [1, promptTokens] and "embedding" [1, 192].
    SafetensorsWriter& chatterboxVoice(std::int64_t hiddenSize, std::int64_t promptTokens);
    static float chatterboxTableValue(std::size_t index) { return static_cast<float>(index % 1000) * 0.001F; }

    std::string header() const;
    std::string data() const { return file(header(), dataSection_); }

    static std::string file(std::string_view header, std::string_view dataSection);
    static std::string withHeaderLength(std::uint64_t headerLength, std::string_view rest);

private:
    std::vector<std::pair<std::string, std::string>> members_;
    std::string dataSection_;
};

}  // namespace testsupport
