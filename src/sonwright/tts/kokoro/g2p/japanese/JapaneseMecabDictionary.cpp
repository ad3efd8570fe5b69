/*
 * Maps the four dictionary files and answers lookups straight from the mapped bytes. Each file's
 * sizes are validated before its offsets are derived, and the lookups rely on those checks when
 * they read at computed positions. A lexicon search walks the double array to terminal values,
 * turns each value into a run of tokens, and leaves the feature text to be fetched later by
 * offset. Character properties and connection costs are plain array reads.
 */
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseMecabDictionary.hpp"

#include <cstring>

#include "platform/MappedFile.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Bytes = std::span<const std::uint8_t>;

// The double array starts right behind the header, so this must stay equal to
// Lexicon::dartsOffset_.
constexpr std::size_t headerSize = 72;
constexpr std::uint32_t dictionaryVersion = 102;
constexpr std::size_t charMapEntries = 65535;  // U+0000 … U+FFFE

// Copies the bytes because a field may lie at an address not aligned for T. There is no bounds
// check here: the caller must know that offset + sizeof(T) fits.
template <typename T>
T readLE(Bytes bytes, std::size_t offset) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// The span only borrows the mapping, which is why each owner keeps the MappedFile pointer beside
// it.
Bytes bytesOf(const platform::MappedFile& file) {
    const auto raw = file.bytes();
    return {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
}

std::shared_ptr<const platform::MappedFile> mapFile(const fs::path& path) {
    return std::make_shared<const platform::MappedFile>(path);
}

[[noreturn]] void fail(const std::string& message) { throw RozuriZivError::modelNotLoaded(message); }

// Checks the header and the section lengths only; token ids, feature offsets and array links are
// not inspected, so the lookups bound those themselves.
void validateLexicon(Bytes data, const std::string& name) {
    if (data.size() < headerSize) fail("MeCab dictionary " + name + " is truncated");
    const auto version = readLE<std::uint32_t>(data, 4);
    if (version != dictionaryVersion) {
        fail("MeCab dictionary " + name + " has version " + std::to_string(version) + ", expected 102");
    }
    const auto entries = readLE<std::uint32_t>(data, 12);
    const auto left = readLE<std::uint32_t>(data, 16);
    const auto right = readLE<std::uint32_t>(data, 20);
    const auto darts = readLE<std::uint32_t>(data, 24);
    const auto tokens = readLE<std::uint32_t>(data, 28);
    const auto features = readLE<std::uint32_t>(data, 32);
    // An array unit takes 8 bytes and a token 16, so a length that is no multiple of these would
    // leave a partial record at the end of its section.
    if (entries == 0 || left == 0 || right == 0 || darts == 0 || tokens == 0 || features == 0 || darts % 8 != 0 ||
        tokens % 16 != 0) {
        fail("MeCab dictionary " + name + " has an empty section");
    }
    // In 64 bits: section sizes near 2^32 must not wrap the sum into the file's length.
    const std::uint64_t implied = std::uint64_t{headerSize} + darts + tokens + features;
    if (data.size() != implied) {
        fail("MeCab dictionary " + name + " is " + std::to_string(data.size()) + " bytes, header implies " +
             std::to_string(implied));
    }
}

void validateCharCategories(Bytes data) {
    if (data.size() < 4) fail("MeCab char.bin is truncated");
    const auto count = readLE<std::uint32_t>(data, 0);
    // The layout is a 4-byte count, 32 bytes per category name and 65535 map entries of 4 bytes.
    // The constant 262144 is 4 + 4 × 65535, so it already includes the count.
    if (count == 0 || data.size() != std::uint64_t{32} * count + 262144) {
        fail("MeCab char.bin is " + std::to_string(data.size()) + " bytes with " + std::to_string(count) +
             " categories");
    }
}

void validateConnectionMatrix(Bytes data) {
    if (data.size() < 4) fail("MeCab matrix.bin is truncated");
    const auto left = readLE<std::uint16_t>(data, 0);
    const auto right = readLE<std::uint16_t>(data, 2);
    // After two 16-bit counts comes one 16-bit cost per pair: 3 × 5 contexts need 4 + 2 × 15 = 34
    // bytes.
    if (left == 0 || right == 0 || data.size() != 4 + std::uint64_t{2} * left * right) {
        fail("MeCab matrix.bin is " + std::to_string(data.size()) + " bytes for " + std::to_string(left) + "×" +
             std::to_string(right) + " contexts");
    }
}

// The text from `bytes` up to the first NUL, as valid UTF-8.
std::string nulTerminated(Bytes bytes) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
    const auto length = end ? static_cast<std::size_t>(end - bytes.data()) : bytes.size();
    return UnicodeText::decodingLossy({reinterpret_cast<const char*>(bytes.data()), length});
}

}  // namespace

// ---- Lexicon ------------------------------------------------------------------------------

JapaneseMecabDictionary::Lexicon::Lexicon(const fs::path& url) : file_(mapFile(url)), data_(bytesOf(*file_)) {
    // Must run before the reads below, which assume a complete header and sections that add up to
    // the file size.
    validateLexicon(data_, url.filename().string());
    leftSize_ = readLE<std::uint32_t>(data_, 16);
    rightSize_ = readLE<std::uint32_t>(data_, 20);
    const auto darts = readLE<std::uint32_t>(data_, 24);
    const auto tokens = readLE<std::uint32_t>(data_, 28);
    dartsUnits_ = darts / 8;
    // The sections follow one another without gaps: array, tokens, features.
    tokensOffset_ = dartsOffset_ + darts;
    tokenCount_ = tokens / 16;
    featuresOffset_ = tokensOffset_ + tokens;
    featuresLength_ = readLE<std::uint32_t>(data_, 32);
}

std::int32_t JapaneseMecabDictionary::Lexicon::base(std::size_t unit) const {
    return readLE<std::int32_t>(data_, dartsOffset_ + 8 * unit);
}

std::uint32_t JapaneseMecabDictionary::Lexicon::check(std::size_t unit) const {
    return readLE<std::uint32_t>(data_, dartsOffset_ + 8 * unit + 4);
}

// Walks the double array one byte at a time. From node n, byte b leads to unit n + b + 1, which
// belongs to n only if its check equals n; its base is then the next node. Each node is tested for
// a terminal before the next byte is taken, which gives the shortest-first order.
std::vector<JapaneseMecabDictionary::Lexicon::Match> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    Bytes bytes, std::size_t from) const {
    std::vector<Match> matches;
    if (dartsUnits_ == 0 || from > bytes.size()) return matches;
    std::int64_t node = base(0);
    // A key ends at a node when the unit at the node's own index has check equal to the node and a
    // negative base. The value is stored as -value - 1, so that 0 can be negative too: base -258
    // gives 257.
    const auto recordTerminal = [&](std::size_t length) {
        if (node < 0 || node >= static_cast<std::int64_t>(dartsUnits_)) return;
        const auto unit = static_cast<std::size_t>(node);
        const auto value = base(unit);
        if (check(unit) == static_cast<std::uint32_t>(node) && value < 0) {
            matches.push_back({static_cast<std::uint32_t>(-(static_cast<std::int64_t>(value)) - 1), length});
        }
    };
    for (std::size_t i = from; i < bytes.size(); ++i) {
        recordTerminal(i - from);
        // A node whose base is negative is a terminal with no children; a damaged lexicon
        // may still point onwards from one, and the walk ends there.
        if (node < 0) return matches;
        // The + 1 keeps byte 0 apart from the terminal unit at the node itself. As node is not
        // negative here, only the upper bound needs testing.
        const std::int64_t next = node + bytes[i] + 1;
        if (next >= static_cast<std::int64_t>(dartsUnits_)) return matches;
        if (check(static_cast<std::size_t>(next)) != static_cast<std::uint32_t>(node)) return matches;
        node = base(static_cast<std::size_t>(next));
    }
    // The loop tests a node before consuming a byte, so the node reached by the last byte is still
    // untested.
    recordTerminal(bytes.size() - from);
    return matches;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(Bytes bytes,
                                                                                     std::size_t from) const {
    std::vector<Entry> result;
    for (const auto& match : commonPrefixSearch(bytes, from)) {
        // The low 8 bits hold the number of tokens and the rest the index of the first: 0x1203
        // means 3 tokens from index 18.
        const std::size_t count = match.value & 0xFFu;
        const std::size_t first = match.value >> 8;
        for (std::size_t k = 0; k < count && first + k < tokenCount_; ++k) {
            const auto offset = tokensOffset_ + 16 * (first + k);
            result.push_back({match.length, readLE<std::uint16_t>(data_, offset), readLE<std::uint16_t>(data_, offset + 2),
                              readLE<std::int16_t>(data_, offset + 6), readLE<std::uint32_t>(data_, offset + 8)});
        }
    }
    return result;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entriesForExactKey(
    std::string_view key) const {
    const Bytes bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    auto found = entries(bytes, 0);
    // The search also returns tokens of shorter keys that begin `key`; only full-length matches
    // may stay.
    std::erase_if(found, [&](const Entry& entry) { return entry.byteLength != key.size(); });
    return found;
}

JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(std::uint32_t offset) const {
    if (offset >= featuresLength_) return {};
    // The span ends with the feature section, so a text without a NUL stops there instead of
    // running on.
    const auto text = nulTerminated(data_.subspan(featuresOffset_ + offset, featuresLength_ - offset));
    std::string fields[3];
    std::size_t start = 0;
    // Splits at plain commas, with no quoting. For "*,a" the first field is cleared, the second is
    // "a" and the third stays empty.
    for (int index = 0; index < 3 && start <= text.size(); ++index) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        fields[index] = text.substr(start, end - start);
        if (fields[index] == "*") fields[index].clear();
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// ---- Dictionary ---------------------------------------------------------------------------

JapaneseMecabDictionary::JapaneseMecabDictionary(const fs::path& directory)
    : system_(directory / "sys.dic"), unknown_(directory / "unk.dic") {
    charFile_ = mapFile(directory / "char.bin");
    charData_ = bytesOf(*charFile_);
    validateCharCategories(charData_);
    const auto count = readLE<std::uint32_t>(charData_, 0);
    categoryNames_.reserve(count);
    // Each name has a fixed 32-byte slot and ends at its first NUL, or fills the slot. Its
    // position in the vector is the category number that CharInfo::defaultType refers to.
    for (std::size_t i = 0; i < count; ++i) categoryNames_.push_back(nulTerminated(charData_.subspan(4 + 32 * i, 32)));
    charMapOffset_ = 4 + 32 * std::size_t{count};

    matrixFile_ = mapFile(directory / "matrix.bin");
    matrix_ = bytesOf(*matrixFile_);
    validateConnectionMatrix(matrix_);
    leftSize_ = readLE<std::uint16_t>(matrix_, 0);
    rightSize_ = readLE<std::uint16_t>(matrix_, 2);

    // Token ids index the matrix, and connectionCost answers 0 for ids outside it, so files from
    // different builds would otherwise give wrong costs silently.
    for (const auto* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_) {
            fail("MeCab dictionary contexts " + std::to_string(lexicon->leftSize()) + "×" +
                 std::to_string(lexicon->rightSize()) + " do not match matrix.bin " + std::to_string(leftSize_) + "×" +
                 std::to_string(rightSize_));
        }
    }
}

JapaneseMecabDictionary::~JapaneseMecabDictionary() = default;

// The mapping lasts only for this call. Files are checked one by one, so agreement between the
// lexicons and the matrix is left to the constructor.
void JapaneseMecabDictionary::validateAsset(std::string_view name, const fs::path& location) {
    const auto file = mapFile(location);
    const auto data = bytesOf(*file);
    if (name == "sys.dic" || name == "unk.dic") {
        validateLexicon(data, std::string(name));
    } else if (name == "char.bin") {
        validateCharCategories(data);
    } else if (name == "matrix.bin") {
        validateConnectionMatrix(data);
    } else if (data.empty()) {
        fail("Japanese G2P asset " + std::string(name) + " is empty");
    }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const {
    // The map has no entry for U+FFFF and above; index 0 keeps the read inside the file.
    const std::size_t index = scalar < 0xFFFF ? scalar : 0;
    static_assert(charMapEntries == 0xFFFF);
    // From the low end: 18 bits of categories, 8 of default category, 4 of length, then group and
    // invoke. For example 0x44040002 is category set 2, default category 1, length 1, group set,
    // invoke clear.
    const auto entry = readLE<std::uint32_t>(charData_, charMapOffset_ + 4 * index);
    return {entry & 0x3FFFFu, static_cast<std::uint8_t>((entry >> 18) & 0xFFu), static_cast<std::uint8_t>((entry >> 26) & 0xFu),
            ((entry >> 30) & 1u) != 0, ((entry >> 31) & 1u) != 0};
}

std::int16_t JapaneseMecabDictionary::connectionCost(std::uint32_t rightID, std::uint32_t leftID) const {
    // The matrix's first count belongs to the earlier word of the pair, so the right id is checked
    // against leftSize_. With leftSize_ 3, ids (2, 1) select cost 2 + 3 × 1 = 5, at byte 14.
    if (rightID >= leftSize_ || leftID >= rightSize_) return 0;
    return readLE<std::int16_t>(matrix_, 4 + 2 * (std::size_t{rightID} + std::size_t{leftSize_} * leftID));
}

}  // namespace sonwright
