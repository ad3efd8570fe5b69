/*
 * Reads a safetensors file whole, indexes its JSON header by tensor name, and copies tensors out
 * as floats, 32-bit integers or two-dimensional tables. The constructor checks each entry's byte
 * range against the data section, and the readers rely on that when they copy without a further
 * bounds check. Both value readers go by the byte range and dtype alone; table additionally holds
 * the value count to the shape. Failures found here are thrown as malformedAsset, naming the file
 * for header faults and the tensor for faults met while reading it.
 */
#include "sonwright/tts/chatterbox/SafetensorsFile.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "coreml/Float16.hpp"
#include "platform/JsonInput.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"

namespace sonwright {

// Lengths and values are little-endian in the file and read as they lie.
static_assert(std::endian::native == std::endian::little);

namespace {

using Json = nlohmann::json;

// A JSON integer as a signed 64-bit value; nullopt for anything else (a fraction, a string,
// an integer past the range).
std::optional<SafetensorsFile::Entry> parseEntry(const Json& value, std::int64_t dataSize) {
    // A nullopt stands for any malformed entry; the constructor turns it into an error that names
    // the entry, so the reason itself is not passed on.
    if (!value.is_object()) return std::nullopt;
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
        offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
        return std::nullopt;
    }
    SafetensorsFile::Entry entry;
    entry.dtype = dtype->get<std::string>();
    for (const auto& dimension : *shape) {
        const auto size = JsonNumbers::int64Value(dimension);
        // Negative sizes are refused here, so table multiplies only values of 0 or more. An empty
        // shape is allowed and means a single value.
        if (!size || *size < 0) return std::nullopt;
        entry.shape.push_back(*size);
    }
    const auto begin = JsonNumbers::int64Value((*offsets)[0]);
    const auto end = JsonNumbers::int64Value((*offsets)[1]);
    // Offsets count from the start of the data section, and 0 <= begin <= end <= dataSize must
    // hold. Equal offsets are valid and describe an empty tensor.
    if (!begin || !end || *begin < 0 || *end < *begin || *end > dataSize) return std::nullopt;
    entry.begin = *begin;
    entry.end = *end;
    return entry;
}

std::string quoted(const std::string& name) { return "'" + platform::JsonInput::shorten(name) + "'"; }

}  // namespace

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url) : file_(readWholeFile(url)) {
    const std::string fileName = url.filename().string();
    const auto size = static_cast<std::int64_t>(file_.size);
    // The first 8 bytes hold the header's length, so a shorter file can't even be measured.
    if (size < 8) throw ChatterboxError::malformedAsset(fileName + ": truncated header");
    std::int64_t headerLength = 0;
    // The format's length is unsigned; read as signed, a value of 2^63 or more turns negative and
    // is refused by the next check.
    std::memcpy(&headerLength, file_.data.get(), sizeof headerLength);
    // Subtracting from size, which is at least 8 here, avoids the overflow that 8 + headerLength
    // could cause. A 100-byte file allows a header of at most 92 bytes.
    if (headerLength < 0 || headerLength > size - 8) {
        throw ChatterboxError::malformedAsset(fileName + ": bad JSON header");
    }
    const char* header = reinterpret_cast<const char*>(file_.data.get()) + 8;
    // A syntax error passes through.
    const Json root = platform::JsonInput::parse(std::string_view(header, static_cast<std::size_t>(headerLength)),
                                                 [&](const std::string& reason) {
                                                     throw ChatterboxError::malformedAsset(fileName + ": " + reason);
                                                 });
    if (!root.is_object()) throw ChatterboxError::malformedAsset(fileName + ": bad JSON header");
    // With a 120-byte header the data starts at byte 128, and an entry's offset 0 means that byte.
    // It must be set before the loop, which derives the size of the data section from it.
    dataStart_ = 8 + headerLength;
    for (const auto& [name, value] : root.items()) {
        // This reserved key holds free-form text about the file, not a tensor, and would fail
        // parseEntry.
        if (name == "__metadata__") continue;
        auto entry = parseEntry(value, size - dataStart_);
        if (!entry) throw ChatterboxError::malformedAsset(fileName + ": entry " + platform::JsonInput::shorten(name));
        entries_.insert_or_assign(name, std::move(*entry));
    }
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor " + quoted(name));
    // The reference points into this object's map, so it must not outlive the SafetensorsFile.
    return found->second;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& tensor = entry(name);
    const std::int64_t byteCount = tensor.end - tensor.begin;
    // Any dtype other than F32 is measured in 2-byte units here. Types other than F16 are refused
    // only at the end, so one of those with an odd byte count is reported as misaligned instead.
    const std::int64_t elementSize = tensor.dtype == "F32" ? 4 : 2;
    if (byteCount % elementSize != 0) {
        throw ChatterboxError::malformedAsset("tensor " + quoted(name) + ": " + std::to_string(byteCount) +
                                              " bytes not " + std::to_string(elementSize) + "-aligned");
    }
    const auto count = static_cast<std::size_t>(byteCount / elementSize);
    if (tensor.dtype == "F32") {
        std::vector<float> values(count);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (count > 0) std::memcpy(values.data(), bytesOf(tensor), count * sizeof(float));
        return values;
    }
    if (tensor.dtype == "F16") {
        // The halves may lie at any byte offset: copy them aligned first only when they must be.
        std::vector<float> values(count);
        const std::byte* source = bytesOf(tensor);
        if (reinterpret_cast<std::uintptr_t>(source) % alignof(std::uint16_t) == 0) {
            coreml::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(source), values.data(), count);
        } else {
            // Reached when the bytes start at an odd address, as an odd header length can cause;
            // reading 16-bit values through such a pointer is undefined behaviour.
            std::vector<std::uint16_t> halves(count);
            if (count > 0) std::memcpy(halves.data(), source, count * sizeof(std::uint16_t));
            coreml::convertHalfToFloat(halves.data(), values.data(), count);
        }
        return values;
    }
    throw ChatterboxError::malformedAsset("tensor " + quoted(name) + ": unsupported dtype " + platform::JsonInput::shorten(tensor.dtype));
}

std::vector<std::int32_t> SafetensorsFile::int32Values(const std::string& name) const {
    const Entry& tensor = entry(name);
    // No conversion is made from other integer types: an I64 tensor is refused, not narrowed.
    if (tensor.dtype != "I32") {
        throw ChatterboxError::malformedAsset("tensor " + quoted(name) + ": expected I32, got " + platform::JsonInput::shorten(tensor.dtype));
    }
    const std::int64_t byteCount = tensor.end - tensor.begin;
    if (byteCount % 4 != 0) {
        throw ChatterboxError::malformedAsset("tensor " + quoted(name) + ": " + std::to_string(byteCount) +
                                              " bytes not 4-aligned");
    }
    // The count comes from the bytes and the shape is ignored: 1000 bytes give 250 values, whether
    // stored as [250] or [1, 250].
    std::vector<std::int32_t> values(static_cast<std::size_t>(byteCount / 4));
    if (!values.empty()) std::memcpy(values.data(), bytesOf(tensor), static_cast<std::size_t>(byteCount));
    return values;
}

ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const Entry& tensor = entry(name);
    // Leading dimensions of 1 change nothing: cols is the last dimension, rows the product
    // of the others.
    std::int64_t rows = 1;
    // Shape [1, 34, 1024] gives 34 rows of 1024, [192] gives one row of 192, and an empty shape
    // gives 1 × 1.
    const std::int64_t cols = tensor.shape.empty() ? 1 : tensor.shape.back();
    // Written as d + 1 < size because size() - 1 would wrap round to a huge number for an empty
    // shape.
    for (std::size_t d = 0; d + 1 < tensor.shape.size(); ++d) {
        // The builtin returns true on overflow, so a wrapped product is never used as a row count.
        if (__builtin_mul_overflow(rows, tensor.shape[d], &rows)) {
            throw ChatterboxError::malformedAsset("tensor " + quoted(name) + ": shape overflow");
        }
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(rows, cols, &total)) {
        throw ChatterboxError::malformedAsset("tensor " + quoted(name) + ": shape overflow");
    }
    ChatterboxTables::Table result{rows, cols, floatValues(name)};
    // Table::row relies on this equality to stay inside the values. An F16 tensor of shape [2, 3]
    // needs 12 bytes; a range of 8 gives 4 values instead of 6 and is refused. Memory is sized by
    // the byte range, not by the shape, so an oversized shape fails here without a matching
    // allocation.
    if (static_cast<std::int64_t>(result.values.size()) != total) {
        throw ChatterboxError::malformedAsset("tensor " + quoted(name) + " shape/data mismatch");
    }
    return result;
}

}  // namespace sonwright
