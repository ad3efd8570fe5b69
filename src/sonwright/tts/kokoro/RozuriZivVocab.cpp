/*
 * Builds a symbol-to-id table from a JSON file and turns phoneme text into framed id lists with
 * it. Loading reads the whole file, parses it, keeps the members that pass the key and value
 * checks and hands them to the constructor, which derives a second table keyed by single scalars.
 * Encoding consults that second table alone, so the length limit and the lookup count in the same
 * unit. Bad members are dropped one by one, while a missing or malformed file is an error.
 */
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivFiles.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"

namespace sonwright {
namespace {

// The id a member's value gives, when it is an integral number within the 32-bit range.
std::optional<std::int32_t> integralId(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // The integer test is also true for unsigned values, so that kind is read as 64-bit
        // unsigned first; 2147483647 is kept and 2147483648 gives nothing.
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
            return static_cast<std::int32_t>(number);
        }
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_float()) {
        const auto number = value.get<double>();
        // 3.0 counts as 3 while 3.5 gives nothing. The range test below must come before the cast,
        // because converting an out-of-range double to an integer is undefined.
        if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

}  // namespace

RozuriZivVocab::RozuriZivVocab(Map map) : map_(std::move(map)) {
    for (const auto& [key, id] : map_) {
        // A stray byte also comes back as one scalar, so the count alone is not enough and
        // validity is tested too.
        const auto scalars = rozuriZivScalars(key);
        if (scalars.size() == 1 && scalars[0].valid) scalarIds_[scalars[0].value] = id;
    }
}

RozuriZivVocab RozuriZivVocab::load(const std::filesystem::path& location) {
    std::error_code ignored;
    // With an error code, exists returns false instead of throwing, so a path whose status cannot
    // be queried is also reported as missing.
    if (!std::filesystem::exists(location, ignored)) throw RozuriZivError::vocabMissing(location);
    const auto bytes = RozuriZivFiles::readWhole(location);
    nlohmann::json document;
    try {
        document = platform::JsonInput::parse(
            bytes, [&](const std::string& reason) { throw RozuriZivError::vocabParseFailed(location, reason); });
    } catch (const nlohmann::json::parse_error& error) {
        throw RozuriZivError::vocabParseFailed(location, error.what());
    }
    if (!document.is_object()) throw RozuriZivError::vocabParseFailed(location, "expected top-level JSON object");
    Map map;
    for (const auto& [key, value] : document.items()) {
        if (StringUtils::characterCount(key, 2) != 1) continue;  // stops at the second character of a long key
        if (const auto id = integralId(value)) map[key] = *id;
    }
    return RozuriZivVocab(std::move(map));
}

std::size_t RozuriZivVocab::phonemeLength(std::string_view phonemes) {
    return rozuriZivScalars(phonemes).size();
}

std::vector<std::int32_t> RozuriZivVocab::encode(std::string_view phonemes) const {
    const auto scalars = rozuriZivScalars(phonemes);
    const auto length = scalars.size();
    // The limit applies before unknown scalars are dropped: 511 unknown symbols throw, although
    // they would have produced only the two boundary ids.
    if (length > static_cast<std::size_t>(RozuriZivConstants::maxPhonemeLength)) {
        throw RozuriZivError::phonemeSequenceTooLong(static_cast<std::int64_t>(length));
    }
    std::vector<std::int32_t> ids;
    // The two extra places are for the boundary ids, which are added even when the text is empty.
    ids.reserve(length + 2);
    ids.push_back(RozuriZivConstants::bosTokenId);
    for (const auto& scalar : scalars) {
        if (!scalar.valid) continue;
        if (const auto found = scalarIds_.find(scalar.value); found != scalarIds_.end()) ids.push_back(found->second);
    }
    ids.push_back(RozuriZivConstants::eosTokenId);
    return ids;
}

}  // namespace sonwright
