/*
 * Turns the bytes of a voice file into a cache snapshot in two stages. parse checks the length
 * field and the JSON header and yields a table of tensor spans, each shown to lie inside the file,
 * without touching the data. voiceSnapshot works from that table: it picks the cache and offset
 * entries out by name, checks that they form layers 0 to n−1 of one shape, then copies floats and
 * positions out. The copying relies on the bounds parse has enforced, so a change to those checks
 * affects both. Nothing is kept between calls.
 */
#include "sonwright/tts/pockettts/PocketTtsSafetensors.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/JsonInput.hpp"

namespace sonwright {

// Lengths, offsets and floats are little-endian in the file and read as they lie.
static_assert(std::endian::native == std::endian::little);

namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;
using Json = nlohmann::json;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Lists come from the file: past the first 16 entries a message says only how many follow.
std::string bracketed(const std::vector<std::int64_t>& values) {
    // With 18 values the text ends after the sixteenth with ", … 2 more]"; a list of 16 or fewer
    // is printed whole.
    constexpr std::size_t shown = 16;
    std::string text = "[";
    for (std::size_t i = 0; i < values.size() && i < shown; ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    if (values.size() > shown) text += ", … " + std::to_string(values.size() - shown) + " more";
    return text + "]";
}

// A JSON number as a signed 64-bit integer, a fraction cut off; nullopt when it does not fit.
std::optional<std::int64_t> int64Value(const Json& number) {
    // nlohmann's is_number_integer is true for unsigned numbers as well, so the second test is
    // what keeps those for the range check below.
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        // Checked before the cast, which would turn anything above int64Max into a negative
        // number.
        if (value > static_cast<std::uint64_t>(int64Max)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // trunc cuts toward zero: 3.9 gives 3 and −3.9 gives −3. nlohmann's parser stores an integer
    // literal too large for 64 bits as a double, so such a number lands here and fails the range
    // test.
    const double value = std::trunc(number.get<double>());
    // 2^63 is the first double past the range; every double below it converts exactly.
    if (!(value >= -0x1p63 && value < 0x1p63)) return std::nullopt;
    // The range test is written as a negation so that NaN, which compares false with everything,
    // is refused too; converting it here would be undefined.
    return static_cast<std::int64_t>(value);
}

// The span must hold at least eight bytes; both callers check that first. memcpy is used because a
// position in the file need not be aligned for a 64-bit load.
std::uint64_t readUInt64(std::span<const std::byte> bytes) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// "<index>" of a layer tensor name: a whole decimal integer with an optional sign.
std::optional<std::int64_t> layerIndex(std::string_view text) {
    // from_chars accepts a leading minus but no plus, so one plus is taken off by hand: "+3" reads
    // 3.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring the whole text to be consumed refuses "3x"; an index beyond 64 bits comes back as
    // an error and is refused too.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The result is ascending because std::map iterates in key order; the check for gaps in
// voiceSnapshot depends on that.
std::vector<std::int64_t> keys(const std::map<std::int64_t, const PocketTtsSafetensors::Tensor*>& layers) {
    std::vector<std::int64_t> result;
    for (const auto& [index, tensor] : layers) result.push_back(index);
    return result;
}

}  // namespace

std::map<std::string, PocketTtsSafetensors::Tensor> PocketTtsSafetensors::parse(std::span<const std::byte> file,
                                                                                 std::string_view label) {
    const std::string prefix = std::string(label) + ".safetensors: ";
    const auto fileLength = static_cast<std::int64_t>(file.size());
    // Must come before readUInt64, which copies eight bytes unconditionally.
    if (file.size() < 8) throw LoadError::invalidSize(prefix + "too small", 8, fileLength);
    const std::uint64_t headerLength = readUInt64(file.first(8));
    // Past this check the length fits a signed integer, so the subtraction and comparison below
    // work on non-negative values.
    if (headerLength > static_cast<std::uint64_t>(int64Max)) {
        throw LoadError::invalidSize(prefix + "header length " + std::to_string(headerLength) + " exceeds Int.max",
                                     int64Max, fileLength);
    }
    const auto signedHeaderLength = static_cast<std::int64_t>(headerLength);
    // Subtracting from the file length avoids 8 + header length, which could overflow for a huge
    // length field. In a 100-byte file a header of 92 bytes is accepted, leaving an empty data
    // section, and one of 93 is refused.
    if (fileLength - 8 < signedHeaderLength) {
        throw LoadError::invalidSize(prefix + "header overflow", fileLength, signedHeaderLength);
    }
    const auto* headerStart = reinterpret_cast<const char*>(file.data()) + 8;
    Json header;
    try {
        header = platform::JsonInput::parse(std::string_view(headerStart, static_cast<std::size_t>(headerLength)));
    } catch (const std::exception& error) {  // a syntax error, a number past the double range, nesting too deep
        throw LoadError::malformed(prefix + "header JSON parse failed: " + error.what());
    }
    if (!header.is_object()) throw LoadError::malformed(prefix + "header is not a JSON object");

    // At most fileLength, by the header check above, so the room left for data is never negative.
    const std::int64_t dataStart = 8 + signedHeaderLength;
    std::map<std::string, Tensor> tensors;
    for (const auto& [name, entry] : header.items()) {
        // Skipped entries do not make the file invalid; an object that lacks one of the three
        // members below does.
        if (name == "__metadata__" || !entry.is_object()) continue;
        const std::string shown = platform::JsonInput::shorten(name);  // names come from the file
        const auto dtype = entry.find("dtype");
        const auto shape = entry.find("shape");
        const auto offsets = entry.find("data_offsets");
        if (dtype == entry.end() || !dtype->is_string() || shape == entry.end() || !shape->is_array() ||
            offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
            throw LoadError::malformed(prefix + "malformed entry '" + shown + "'");
        }
        Tensor tensor;
        tensor.dtype = dtype->get<std::string>();
        for (const auto& dimension : *shape) {
            // The type is tested first because get<double> on a string or list would throw
            // nlohmann's own exception instead of a LoadError.
            const auto value = dimension.is_number() ? int64Value(dimension) : std::nullopt;
            if (!value) throw LoadError::malformed(prefix + "bad shape for '" + shown + "'");
            tensor.shape.push_back(*value);
        }
        if (!(*offsets)[0].is_number() || !(*offsets)[1].is_number()) {
            throw LoadError::malformed(prefix + "bad offsets for '" + shown + "'");
        }
        const auto begin = int64Value((*offsets)[0]);
        const auto end = int64Value((*offsets)[1]);
        // A reversed span is reported before the bounds are looked at: [64, 32] fails here. Equal
        // ends pass and give an empty tensor. An offset that does not fit 64 bits skips this test
        // and is refused by the next one.
        if (begin && end && *end < *begin) {
            throw LoadError::invalidSize(prefix + "negative span for '" + shown + "'", *begin, *end);
        }
        // A span must lie inside the data section: a negative offset would reach into the
        // header or before the file, and one past int64 cannot lie anywhere.
        const bool fits = begin && end && *begin >= 0 && *end <= fileLength - dataStart;
        // Example: in a 1000-byte file whose data starts at 200, an end of 800 is the last that
        // fits; an end of 900 is refused with a reach of 1100.
        if (!fits) {
            std::int64_t reach = int64Max;  // where the span would end, saturated
            if (end && *end <= int64Max - dataStart) reach = dataStart + *end;
            throw LoadError::invalidSize(prefix + "tensor '" + shown + "' overflows file", fileLength, reach);
        }
        // The header counts offsets from the data section, the table from the start of the file:
        // with data at 128, [0, 256] becomes offset 128, count 256. The bounds check above keeps
        // the sum within the file.
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors.insert_or_assign(name, std::move(tensor));
    }
    return tensors;
}

PocketTtsVoiceCacheSnapshot PocketTtsSafetensors::voiceSnapshot(std::span<const std::byte> file,
                                                                std::string_view voiceName) {
    // Must stay alive for the whole function: the two layer maps below hold pointers into it.
    const auto tensors = parse(file, voiceName);
    const std::string prefix = std::string(voiceName) + ".safetensors: ";

    constexpr std::string_view layerPrefix = "transformer.layers.";
    // Keyed by number, not by name, so layer 10 follows layer 9 rather than layer 1.
    std::map<std::int64_t, const Tensor*> caches;
    std::map<std::int64_t, const Tensor*> offsets;
    for (const auto& [name, tensor] : tensors) {
        if (!name.starts_with(layerPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(layerPrefix.size());
        // For "3.self_attn/cache" the dot is at 1, the index is 3 and the suffix
        // ".self_attn/cache". Names without a dot or with an index that is no number are passed
        // over, not refused.
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) continue;
        const auto index = layerIndex(rest.substr(0, dot));
        if (!index) continue;
        const std::string_view suffix = rest.substr(dot);
        // Two spellings of one index share a slot, and the later name in map order wins: of "03"
        // and "3", the entry "3" stays.
        if (suffix == ".self_attn/cache") caches[*index] = &tensor;
        if (suffix == ".self_attn/offset") offsets[*index] = &tensor;
    }

    // Also protects the look at the first cache's shape further down, which needs at least one
    // entry.
    if (caches.empty()) {
        throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    }
    const auto cacheIndices = keys(caches);
    const auto offsetIndices = keys(offsets);
    // Once the two lists are equal, the lookup offsets.at(index) in the copying loop cannot fail.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + bracketed(cacheIndices) +
                                   ", offsets: " + bracketed(offsetIndices) + ")");
    }
    for (std::size_t k = 0; k < cacheIndices.size(); ++k) {
        // The indices are ascending and unique, so comparing each with its place finds the first
        // gap: 0, 1, 3 stops at place 2. A negative index fails at place 0.
        if (cacheIndices[k] != static_cast<std::int64_t>(k)) {
            throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(k) + ")",
                                         static_cast<std::int64_t>(k), cacheIndices[k]);
        }
    }
    const std::vector<std::int64_t>& firstShape = caches.begin()->second->shape;
    // Four of the five dimensions are fixed; the one at index 2 is free and becomes cacheSeqLen,
    // so [2, 1, 125, 16, 64] gives 125.
    if (firstShape.size() != 5 || firstShape[0] != 2 || firstShape[1] != 1 || firstShape[3] != 16 ||
        firstShape[4] != 64) {
        throw LoadError::malformed(prefix + "unexpected cache shape " + bracketed(firstShape));
    }

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = firstShape[2];
    snapshot.layers.reserve(caches.size());
    // Each layer's cache is copied out of the file: layers whose spans overlap would let a
    // small file ask for the same bytes again and again, so together they must fit the file.
    const auto fileLength = static_cast<std::int64_t>(file.size());
    std::int64_t copied = 0;
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        // Compared with the shape already validated, so one test covers both the rank and the
        // fixed dimensions of every layer.
        if (cache->shape != firstShape) {
            throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layer + " (" +
                                       bracketed(cache->shape) + " vs " + bracketed(firstShape) + ")");
        }
        // The copy below takes the bytes as four-byte floats, which is right for F32 alone.
        if (cache->dtype != "F32") {
            throw LoadError::malformed(prefix + "layer " + layer + " cache dtype " + platform::JsonInput::shorten(cache->dtype) + " (want F32)");
        }
        const Tensor& offset = *offsets.at(index);
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
            throw LoadError::malformed(prefix + "layer " + layer + " offset shape/dtype unexpected (" +
                                       bracketed(offset.shape) + ", " + platform::JsonInput::shorten(offset.dtype) + ")");
        }
        // The declared shape does not prove the span's length, and the read below takes eight
        // bytes from it. Together with parse's bounds this keeps that read inside the file.
        if (offset.byteCount < 8) {
            throw LoadError::malformed(prefix + "layer " + layer + " offset spans " +
                                       std::to_string(offset.byteCount) + " bytes (want 8)");
        }
        // Added and tested before the buffer is allocated, so an oversized total is refused before
        // its memory is requested. Earlier rounds left the sum within the file length, and one
        // span is no longer than the file.
        copied += cache->byteCount;  // at most twice the file's length: no overflow
        if (copied > fileLength) {
            throw LoadError::invalidSize(prefix + "layer caches up to layer " + layer + " span more bytes than the file holds",
                                         fileLength, copied);
        }
        // The float count follows the span, not the shape: trailing bytes short of a float
        // are ignored.
        std::vector<float> values(static_cast<std::size_t>(cache->byteCount / 4));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes. A span of 10 bytes yields two floats.
        if (!values.empty()) {
            std::memcpy(values.data(), file.data() + cache->byteOffset, values.size() * sizeof(float));
        }
        // The eight bytes are read unsigned and cast, which keeps the bit pattern and so gives the
        // I64 value as stored.
        const auto position =
            static_cast<std::int64_t>(readUInt64(file.subspan(static_cast<std::size_t>(offset.byteOffset), 8)));
        // The map is walked in ascending order without gaps, so the entry at place i of
        // snapshot.layers belongs to layer i.
        snapshot.layers.push_back({std::move(values), position});
    }
    return snapshot;
}

}  // namespace sonwright
