/*
 * Builds individual embedding records and converts them to and from JSON. The constructor
 * normalises what it is given, whereas decoding first constructs a record around an empty
 * embedding and then assigns the stored values, so that they bypass the normalising. Segment ids
 * are checked and put in upper case on decoding only; encoding writes the text it finds.
 */
#include "sonwright/diarizer/clustering/RawEmbedding.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>

#include "platform/JsonInput.hpp"
#include "sonwright/diarizer/core/VDSPOperations.hpp"
#include "sonwright/shared/JsonDates.hpp"
#include "sonwright/shared/JsonNumbers.hpp"

namespace sonwright {

namespace {

// The upper-case form of UUID text (8-4-4-4-12 hexadecimal digits, either case); nullopt for
// any other text.
std::optional<std::string> canonicalUuid(const std::string& text) {
    if (text.size() != 36) return std::nullopt;
    std::string canonical = text;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters: isxdigit and toupper are undefined for a negative char, which a byte
        // of non-ASCII text can be.
        const auto c = static_cast<unsigned char>(canonical[i]);
        if (hyphen ? c != '-' : !std::isxdigit(c)) return std::nullopt;
        canonical[i] = static_cast<char>(std::toupper(c));
    }
    return canonical;
}

std::string readUuid(const nlohmann::ordered_json& json, const std::string& key) {
    const auto& value = json.at(key);
    const auto canonical = value.is_string() ? canonicalUuid(value.get_ref<const std::string&>()) : std::nullopt;
    if (!canonical) {
        // Type error 302 is the library's own code for a wrong type, so callers catch bad UUID
        // text like any other decoding failure.
        throw nlohmann::ordered_json::type_error::create(
            302, "type must be UUID text, but is " + platform::JsonInput::excerpt(value) + " for key \"" + key + "\"", &value);
    }
    return *canonical;
}

}  // namespace

RawEmbedding::RawEmbedding(std::string segmentId, std::span<const float> embedding, TimePoint timestamp)
    : segmentId(std::move(segmentId)), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

}  // namespace sonwright

namespace nlohmann {

sonwright::RawEmbedding adl_serializer<sonwright::RawEmbedding>::from_json(const ordered_json& json) {
    // The type has no default constructor, so the id goes in here and the two other fields start
    // as placeholders.
    sonwright::RawEmbedding decoded(sonwright::readUuid(json, "segmentId"), {},
                                    sonwright::JsonDates::TimePoint{});
    decoded.embedding = sonwright::JsonNumbers::readFloats(json, "embedding");
    decoded.timestamp = sonwright::JsonDates::read(json, "timestamp");
    return decoded;
}

void adl_serializer<sonwright::RawEmbedding>::to_json(ordered_json& json, const sonwright::RawEmbedding& embedding) {
    // Filled apart from `json`, which therefore keeps its old value when one of the writes throws.
    ordered_json object = ordered_json::object();
    object["segmentId"] = embedding.segmentId;
    sonwright::JsonNumbers::write(object, "embedding", embedding.embedding);
    sonwright::JsonDates::write(object, "timestamp", embedding.timestamp);
    json = std::move(object);
}

}  // namespace nlohmann
