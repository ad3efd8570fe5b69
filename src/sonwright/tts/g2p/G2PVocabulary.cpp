/*
 * Reads the vocabulary JSON into two lookup tables and three special ids. read lets parse map and
 * decode the file, checks the overall shape, then fills the character table, the phoneme table and
 * the special ids in turn. parse turns the failures it catches into vocabLoadFailed, the same
 * error read throws for a wrong shape. A value of the wrong type in either map rejects the whole
 * file, while an unsuitable key is only skipped.
 */
#include "sonwright/tts/g2p/G2PVocabulary.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/JsonInput.hpp"
#include "platform/MappedFile.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/g2p/G2PModel.hpp"

namespace sonwright {

namespace {

using G2PModelError = G2PModel::G2PModelError;

constexpr std::string_view fileName = "g2p_vocab.json";

// The value as a 32-bit id when it is an integral number that fits; booleans are not numbers.
std::optional<std::int32_t> integralId(const nlohmann::json& value) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    // is_number_integer is also true for unsigned values, so these are tested first; a number
    // above the int64 range would otherwise be read as int64 and could wrap to one that fits.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(highest)) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_float()) {
        const auto number = value.get<double>();
        // 3.0 is taken as 3, while 3.5 is refused. The range is tested before the cast because
        // converting a double that does not fit is undefined behavior.
        if (!std::isfinite(number) || std::trunc(number) != number || number < lowest || number > highest) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

// A base-10 integer with an optional leading "+" or "-", and nothing else.
std::optional<std::int64_t> decimalKey(std::string_view text) {
    // from_chars reads a minus sign but no plus sign, so the plus is removed here and "+7" gives
    // 7. Without the inner test, "+-7" would pass as -7.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12a" yields 12 with end short of
    // the text's end and is refused. A number too large for 64 bits sets error.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

nlohmann::json parse(const std::filesystem::path& file) {
    std::error_code unknown;
    if (!std::filesystem::exists(file, unknown)) {
        throw G2PModelError::vocabLoadFailed(std::string(fileName) + " not found at " + file.string());
    }
    try {
        const platform::MappedFile mapped(file);
        const auto* bytes = reinterpret_cast<const char*>(mapped.bytes().data());
        return platform::JsonInput::parse(std::string_view(bytes, mapped.bytes().size()));
    } catch (const platform::JsonInput::TooDeep& error) {
        throw G2PModelError::vocabLoadFailed(file.string() + ": " + error.what());
    } catch (const std::system_error& error) {
        throw G2PModelError::vocabLoadFailed(error.what());
    } catch (const nlohmann::json::parse_error& error) {
        throw G2PModelError::vocabLoadFailed("not valid JSON: " + std::string(error.what()));
    }
}

}  // namespace

G2PVocabulary G2PVocabulary::read(const std::filesystem::path& file) {
    const nlohmann::json json = parse(file);
    const auto invalidStructure = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!json.is_object() || json.empty()) throw invalidStructure();
    const auto graphemes = json.find("grapheme_to_id");
    const auto phonemes = json.find("id_to_phoneme");
    if (graphemes == json.end() || !graphemes->is_object() || phonemes == json.end() || !phonemes->is_object()) {
        throw invalidStructure();
    }

    G2PVocabulary vocabulary;
    for (const auto& [key, value] : graphemes->items()) {
        const auto id = integralId(value);
        // The value is checked before the key's length, so a bad id under a key that would be
        // skipped still rejects the file.
        if (!id) throw invalidStructure();
        // Characters compare up to canonical equivalence, as the words looked up are split.
        // Only one-character keys count; a long key is passed over without splitting it.
        if (StringUtils::characterCount(key, 2) != 1) continue;
        vocabulary.graphemeToId[StringUtils::characters(key).front()] = *id;
    }
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalidStructure();
        // Keys such as "05" and "5" name the same id. items() runs in sorted key order, so the
        // later one, "5", wins.
        if (const auto id = decimalKey(key)) vocabulary.idToPhoneme[*id] = value.get<std::string>();
    }
    const auto special = [&](const char* key, std::int32_t& field) {
        const auto found = json.find(key);
        if (found == json.end()) return;
        // Unlike in the two maps, a value of the wrong type is no error here: the field keeps its
        // default.
        if (const auto id = integralId(*found)) field = *id;
    };
    special("bos_token_id", vocabulary.bosTokenId);
    special("eos_token_id", vocabulary.eosTokenId);
    special("unk_token_id", vocabulary.unkTokenId);
    return vocabulary;
}

}  // namespace sonwright
