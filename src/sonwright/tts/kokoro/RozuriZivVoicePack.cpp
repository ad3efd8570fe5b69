/*
 * Converts a voice table between its binary form, its JSON form and a flat row-major array of
 * floats, and cuts one row into two style vectors. Both loaders gather values into a vector and
 * pass it to the constructor, whose size check is the one place where the total is enforced. The
 * slicing and the binary writer do no size checks of their own and rely on that count.
 */
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/tts/kokoro/RozuriZivConstants.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivFiles.hpp"

namespace sonwright {
namespace {

constexpr auto rows = static_cast<std::size_t>(RozuriZivConstants::voicePackRows);
constexpr auto cols = static_cast<std::size_t>(RozuriZivConstants::voicePackCols);
constexpr std::size_t halfWidth = cols / 2;
// The header writes the table size as literals while the dimensions here come from the shared
// constants; the build stops if their products part.
static_assert(rows * cols == RozuriZivVoicePack::elementCount);

float littleEndianFloat(const char* bytes) {
    std::uint32_t bits = 0;
    // Copying the bytes avoids reading a float through a pointer that may not be aligned for it.
    // The caller must provide four readable bytes.
    std::memcpy(&bits, bytes, 4);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    return std::bit_cast<float>(bits);
}

}  // namespace

RozuriZivVoicePack::RozuriZivVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != elementCount) {
        throw RozuriZivError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
    }
}

RozuriZivVoicePack RozuriZivVoicePack::load(const std::filesystem::path& location) {
    std::error_code ignored;
    if (!std::filesystem::exists(location, ignored)) throw RozuriZivError::voicePackMissing(location);
    const auto bytes = RozuriZivFiles::readWhole(location);
    // The division below would hide a partial value: 522,241 bytes would round down to 130,560
    // floats and pass the constructor's check with the last byte lost.
    if (bytes.size() % 4 != 0) {
        throw RozuriZivError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    }
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = littleEndianFloat(bytes.data() + 4 * i);
    return RozuriZivVoicePack(std::move(values));
}

RozuriZivVoicePack RozuriZivVoicePack::loadFromJSON(std::string_view bytes) {
    nlohmann::json document;
    try {
        document = platform::JsonInput::parse(bytes, [](const std::string& reason) {
            throw RozuriZivError::invalidVoicePack("JSON voice pack could not be parsed: " + reason);
        });
    } catch (const nlohmann::json::parse_error& error) {
        throw RozuriZivError::invalidVoicePack(std::string("JSON voice pack could not be parsed: ") + error.what());
    }
    if (!document.is_object()) throw RozuriZivError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> values;
    values.reserve(elementCount);
    // Rows are fetched by their number as text, so the order of members in the JSON object does
    // not matter and other keys are ignored. Values are appended in row order, which the flat
    // layout depends on.
    for (std::size_t row = 1; row <= rows; ++row) {
        const auto member = document.find(std::to_string(row));
        const auto malformed = [&] {
            return RozuriZivError::invalidVoicePack("JSON voice pack row " + std::to_string(row) + " missing or not " +
                                                    std::to_string(cols) + " numbers");
        };
        // The end test has to come first, since the later tests dereference the iterator.
        if (member == document.end() || !member->is_array() || member->size() != cols) throw malformed();
        for (const auto& value : *member) {
            // A number past the float range (1e300) is no float of the table: refused, never cast.
            const auto number = JsonNumbers::floatValue(value);
            if (!number) throw malformed();
            values.push_back(*number);
        }
    }
    return RozuriZivVoicePack(std::move(values));
}

std::string RozuriZivVoicePack::binaryData() const {
    // The buffer size is fixed in advance, and the loop fills it exactly because the constructor
    // admits no other element count. This is the inverse of the conversion done while loading.
    std::string bytes(binaryByteCount, '\0');
    for (std::size_t i = 0; i < storage_.size(); ++i) {
        auto bits = std::bit_cast<std::uint32_t>(storage_[i]);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        std::memcpy(bytes.data() + 4 * i, &bits, 4);
    }
    return bytes;
}

RozuriZivVoicePack::Styles RozuriZivVoicePack::slice(std::ptrdiff_t phonemeCount) const {
    // Subtracting in a signed type lets a count of 0 become -1 and clamp to row 0. A count of 7
    // gives row 6, and 600 gives row 509.
    const auto row = static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(phonemeCount - 1, 0, rows - 1));
    const auto start = storage_.begin() + static_cast<std::ptrdiff_t>(row * cols);
    // The struct lists the second half of the row first. For row 6, which starts at element 1536,
    // styleS takes 1664 to 1791 and styleTimbre 1536 to 1663.
    return Styles{std::vector<float>(start + halfWidth, start + cols), std::vector<float>(start, start + halfWidth)};
}

}  // namespace sonwright
