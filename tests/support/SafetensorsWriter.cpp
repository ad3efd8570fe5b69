/*
 * Collects header members as JSON text and tensor bytes in one data section, and joins them only
 * when the file is asked for. tensor() appends the bytes and records their span; the typed, voice
 * and table builders go through it, so offsets follow the order of calls. Fixture values are
 * computed from the element's index, so a test can work out what it should read back.
 */
#include "support/SafetensorsWriter.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

namespace testsupport {

namespace {

template <typename Value>
std::string bytesOfValues(const std::vector<Value>& values) {
    std::string bytes(values.size() * sizeof(Value), '\0');
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

// Offsets count from the start of the data section and the end is exclusive: four floats added
// first span 0 to 16, and the next tensor begins at 16. Neither dtype nor shape is compared with
// the number of bytes.
SafetensorsWriter& SafetensorsWriter::tensor(std::string_view name, std::string_view dtype,
                                             const std::vector<std::int64_t>& shape, std::string_view bytes) {
    const auto begin = static_cast<std::int64_t>(dataSection_.size());
    dataSection_.append(bytes);
    // The ordered type keeps the keys in the sequence written here; plain nlohmann::json would
    // sort them.
    const nlohmann::ordered_json value = {{"dtype", dtype},
                                          {"shape", shape},
                                          {"data_offsets", {begin, static_cast<std::int64_t>(dataSection_.size())}}};
    return entry(name, value.dump());
}

SafetensorsWriter& SafetensorsWriter::floats(std::string_view name, const std::vector<std::int64_t>& shape,
                                             const std::vector<float>& values) {
    return tensor(name, "F32", shape, bytesOfValues(values));
}

SafetensorsWriter& SafetensorsWriter::int64s(std::string_view name, const std::vector<std::int64_t>& shape,
                                             const std::vector<std::int64_t>& values) {
    return tensor(name, "I64", shape, bytesOfValues(values));
}

// The text is neither parsed nor compared with earlier members, so a repeated name appears twice
// in the header.
SafetensorsWriter& SafetensorsWriter::entry(std::string_view name, std::string_view json) {
    members_.emplace_back(name, json);
    return *this;
}

SafetensorsWriter& SafetensorsWriter::withDataSection(std::string_view bytes) {
    // A tensor added later starts after these bytes: with 4 bytes here first, its span begins at
    // 4.
    dataSection_.append(bytes);
    return *this;
}

SafetensorsWriter& SafetensorsWriter::pocketTtsVoiceLayer(int layer, std::int64_t seqLen) {
    std::vector<float> cache(static_cast<std::size_t>(2 * seqLen * 16 * 64));
    // The values count along the last dimension and restart every 64, on a base of 100 per layer:
    // layer 2, index 70 gives 206. As the remainder stays below 100, no two layers share a value.
    for (std::size_t k = 0; k < cache.size(); ++k) cache[k] = pocketTtsVoiceValue(layer, k);
    const std::string stem = "transformer.layers." + std::to_string(layer) + ".self_attn/";
    floats(stem + "cache", {2, 1, seqLen, 16, 64}, cache);
    // Adding the layer number makes the offsets differ: for seqLen 125, layer 3 stores 128.
    return int64s(stem + "offset", {1}, {seqLen + layer});
}

SafetensorsWriter& SafetensorsWriter::pocketTtsVoice(int layers, std::int64_t seqLen) {
    for (int layer = 0; layer < layers; ++layer) pocketTtsVoiceLayer(layer, seqLen);
    return *this;
}

SafetensorsWriter& SafetensorsWriter::chatterboxTables(std::int64_t textRows, std::int64_t speechRows,
                                                       std::int64_t textPosRows, std::int64_t speechPosRows,
                                                       std::int64_t cols) {
    // The index runs on across rows but restarts for each table, and values repeat after 1000
    // elements. With 1024 columns, row 1 starts at index 1024, which gives 0.024.
    const auto table = [&](std::string_view name, std::int64_t rows) {
        std::vector<float> values(static_cast<std::size_t>(rows * cols));
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = chatterboxTableValue(k);
        floats(name, {rows, cols}, values);
    };
    table("text_emb", textRows);
    table("speech_emb", speechRows);
    // Without rows the table is left out of the header altogether, not written with an empty
    // shape.
    if (textPosRows > 0) table("text_pos_emb", textPosRows);
    if (speechPosRows > 0) table("speech_pos_emb", speechPosRows);
    return *this;
}

SafetensorsWriter& SafetensorsWriter::chatterboxVoice(std::int64_t hiddenSize, std::int64_t promptTokens) {
    const auto ramp = [](std::int64_t count) {
        std::vector<float> values(static_cast<std::size_t>(count));
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = chatterboxTableValue(k);
        return values;
    };
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(promptTokens));
    // The remainder keeps the tokens within 0 to 6560, so index 6561 gives 0 again.
    for (std::size_t k = 0; k < tokens.size(); ++k) tokens[k] = static_cast<std::int32_t>(k % 6561);
    floats("t3_cond_emb", {1, 34, hiddenSize}, ramp(34 * hiddenSize));
    // Two feature rows go with each token: 10 tokens give 20 rows of 80, or 1600 values.
    floats("prompt_feat", {1, 2 * promptTokens, 80}, ramp(2 * promptTokens * 80));
    tensor("prompt_token", "I32", {1, promptTokens}, bytesOfValues(tokens));
    return floats("embedding", {1, 192}, ramp(192));
}

// Joined as text, because a JSON object would drop repeated names and could not hold a malformed
// value. Only the names are escaped here. Without members the result is "{}".
std::string SafetensorsWriter::header() const {
    std::string text = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i > 0) text += ",";
        text += nlohmann::json(members_[i].first).dump() + ":" + members_[i].second;
    }
    return text + "}";
}

std::string SafetensorsWriter::file(std::string_view header, std::string_view dataSection) {
    std::string rest(header);
    rest.append(dataSection);
    return withHeaderLength(header.size(), rest);
}

// The length need not match what follows, which lets a caller state a wrong one.
std::string SafetensorsWriter::withHeaderLength(std::uint64_t headerLength, std::string_view rest) {
    std::string bytes(8, '\0');
    // Shifting puts the lowest byte first whatever the host's byte order: 300 becomes 2C 01 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((headerLength >> (8 * i)) & 0xFF);
    bytes.append(rest);
    return bytes;
}

}  // namespace testsupport
