/*
 * Converts the start, transition and emission tables of a four-state hidden Markov model between
 * binary images and rows of doubles. load maps three files and hands their bytes to the span
 * constructor, which checks sizes before it reads and copies the values out; load then adds the
 * file path to any LoadError. Both constructors store emission keys in Normalization Form C, the
 * form in which characters are looked up. encoded writes the same layout back, in an order that is
 * stable from run to run.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinJiebaHmmTables.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "platform/MappedFile.hpp"
#include "sonwright/shared/StringUtils.hpp"

namespace sonwright {

namespace {

// A row is four 32-bit floats, 16 bytes. The transition table holds four rows, 64 bytes, and an
// emission record is a 4-byte code point followed by one row, 20 bytes.
constexpr std::size_t startSize = 16;
constexpr std::size_t transSize = 64;
constexpr std::size_t emitRecordSize = 20;

// Assembles the value least significant byte first, so the result depends on neither the host's
// byte order nor the pointer's alignment: 60 4F 00 00 gives 0x4F60. The caller must guarantee four
// readable bytes.
std::uint32_t readU32(const std::byte* bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return value;
}

double readFloat(const std::byte* bytes) { return static_cast<double>(std::bit_cast<float>(readU32(bytes))); }

void appendU32(std::vector<std::byte>& out, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

// Narrows to 32 bits. A finite value that was read from an image survives unchanged, since
// widening a float to double is exact; other doubles may be rounded.
void appendFloat(std::vector<std::byte>& out, double value) {
    appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
}

MandarinJiebaHmmTables::Row readRow(const std::byte* bytes) {
    return {readFloat(bytes), readFloat(bytes + 4), readFloat(bytes + 8), readFloat(bytes + 12)};
}

std::string hex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string result;
    // Runs at least once so that zero gives "0". Digits come out lowest first and are put in
    // front, without padding: 0xD800 gives "D800".
    do {
        result.insert(result.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return result;
}

std::string scalarText(std::uint32_t codePoint) {
    // Called for scalars only, which always fit the buffer.
    char buffer[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), length, static_cast<UChar32>(codePoint));
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The first scalar of a UTF-8 key; nullopt for an empty or undecodable key.
std::optional<std::uint32_t> firstScalar(const std::string& key) {
    if (key.empty()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    std::int32_t next = 0;
    UChar32 c;
    // U8_NEXT sets c to a negative value for malformed bytes, which the next line turns into
    // nullopt.
    U8_NEXT(bytes, next, static_cast<std::int32_t>(key.size()), c);
    if (c < 0) return std::nullopt;
    return static_cast<std::uint32_t>(c);
}

}  // namespace

// The range is checked before the cast, because these numbers serve as indices into four-element
// rows.
std::optional<JiebaHmmState> JiebaHmmStates::fromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<JiebaHmmState>(rawValue);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string text) {
    // The description has to be built before text is moved into the error.
    std::string description = "Jieba HMM table " + text + " is truncated";
    return LoadError(Kind::truncated, std::move(description), std::move(text), 0, 0);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, std::size_t expected,
                                                                               std::size_t actual) {
    std::string description = "Jieba HMM table " + name + " has size " + std::to_string(actual) + " bytes, expected " +
                              std::to_string(expected);
    return LoadError(Kind::wrongSize, std::move(description), std::move(name), expected, actual);
}

// Returns a copy with the path added, since the constructor that throws sees only bytes and cannot
// know which file they came from.
MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::inFile(std::filesystem::path file) const {
    return LoadError(kind(), description(), text(), expected_, actual_, std::move(file));
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, Emissions emit)
    : start_(start), trans_(trans) {
    emit_.reserve(emit.size());
    // Keys that are canonically equivalent collapse into one entry, so the table can end up
    // smaller than the map passed in.
    for (auto& [key, row] : emit) emit_.insert_or_assign(StringUtils::nfc(key), row);
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::span<const std::byte> startData,
                                               std::span<const std::byte> transData,
                                               std::span<const std::byte> emitData) {
    // readRow does not check bounds, so each size test must come before the reads that rely on it.
    if (startData.size() != startSize) throw LoadError::wrongSize("start", startSize, startData.size());
    start_ = readRow(startData.data());
    if (transData.size() != transSize) throw LoadError::wrongSize("trans", transSize, transData.size());
    // The row is the state being left and the column the state being entered; the row for state 2
    // starts at byte 32.
    for (std::size_t from = 0; from < 4; ++from) trans_[from] = readRow(transData.data() + from * 16);
    // 40 bytes are two records and 41 are rejected. An empty image passes and leaves the emission
    // table empty.
    if (emitData.size() % emitRecordSize != 0) throw LoadError::truncated("emit (size not a multiple of 20)");
    emit_.reserve(emitData.size() / emitRecordSize);
    // When two records normalise to the same key, the later one wins; U+F900, for example, becomes
    // U+8C48.
    for (std::size_t offset = 0; offset < emitData.size(); offset += emitRecordSize) {
        const std::byte* record = emitData.data() + offset;
        const std::uint32_t codePoint = readU32(record);
        // Surrogates and values above 0x10FFFF are not scalars, and scalarText encodes without
        // checking, so they must be stopped here.
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            throw LoadError::truncated("emit codepoint U+" + hex(codePoint));
        }
        // Keyed as the text's characters are looked up: canonically equivalent ones alike.
        emit_.insert_or_assign(StringUtils::nfc(scalarText(codePoint)), readRow(record + 4));
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    // The order start, trans, emit matters, because the handler below picks the path by index.
    const std::array<std::filesystem::path, 3> files = {
        directory / "jieba_hmm_start.bin", directory / "jieba_hmm_trans.bin", directory / "jieba_hmm_emit.bin"};
    // Mapping happens outside the try block, so a failure to open a file leaves here as it was
    // thrown. The mappings need to last only until the constructor has copied the values.
    const platform::MappedFile start(files[0]);
    const platform::MappedFile trans(files[1]);
    const platform::MappedFile emit(files[2]);
    try {
        return MandarinJiebaHmmTables(start.bytes(), trans.bytes(), emit.bytes());
    } catch (const LoadError& error) {
        // Size errors name the start or transition table; every other defect is the emissions'.
        const bool startOrTrans = error.kind() == LoadError::Kind::wrongSize;
        throw error.inFile(startOrTrans ? files[error.text() == "start" ? 0 : 1] : files[2]);
    }
}

MandarinJiebaHmmTables::Images MandarinJiebaHmmTables::encoded() const {
    Images images;
    images.start.reserve(startSize);
    for (const double value : start_) appendFloat(images.start, value);
    images.trans.reserve(transSize);
    for (const Row& row : trans_) {
        for (const double value : row) appendFloat(images.trans, value);
    }
    // Ordered by first scalar, then by the whole key, so that the image does not depend on
    // the hash map's order.
    std::vector<std::pair<std::uint32_t, const Emissions::value_type*>> entries;
    entries.reserve(emit_.size());
    for (const auto& entry : emit_) {
        // Entries whose key is empty or starts with malformed UTF-8 are left out, as a record
        // needs a code point. The stored pointers stay valid because emit_ is not changed here.
        if (const auto scalar = firstScalar(entry.first)) entries.emplace_back(*scalar, &entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
    });
    images.emit.reserve(entries.size() * emitRecordSize);
    for (const auto& [scalar, entry] : entries) {
        // Writes the code point first and then the four scores, the record layout the span
        // constructor reads.
        appendU32(images.emit, scalar);
        for (const double value : entry->second) appendFloat(images.emit, value);
    }
    return images;
}

}  // namespace sonwright
