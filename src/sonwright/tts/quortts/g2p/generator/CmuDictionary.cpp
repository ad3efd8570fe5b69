/*
 * Turns the bytes of a pronunciation dictionary into a flat list of entries, each with a
 * lowercased word, a variant number and an ARPAbet reading. The bytes may be a gzipped tar
 * package, a JavaScript module or plain text lines; a package is unpacked in memory down to its
 * module, and both text forms build their entries through the same helper. Structural faults
 * surface as DictionaryError carrying the source's name, and the file-reading entry point adds
 * repair advice to that message.
 */
#include "CmuDictionary.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "GeneratorText.hpp"
#include "sonwright/shared/AsciiCase.hpp"
#include "sonwright/tts/quortts/g2p/InflateWhole.hpp"

namespace quortts_g2p_data {
namespace {

constexpr std::string_view kModuleMarker = "export const dictionary";

// "word(2)" -> word, 2; "word" -> word, 1.
DictionaryEntry entryOf(std::string_view key, std::string_view reading) {
    // A '#' starts a trailing note, so "K AE1 T # note" keeps "K AE1 T"; without one, find gives
    // npos and substr keeps the whole reading.
    DictionaryEntry entry{sonwright::asciiLowercased(std::string(key)), 1,
                          std::string(trimmed(reading.substr(0, reading.find('#'))))};
    // For "word(2)", open is 4, the digits between the parentheses parse to 2 and the word is cut
    // to 4 bytes. Anything else in the parentheses, as in "word()" or "word(2x)", leaves the key
    // whole as variant 1, and open > 0 keeps a key such as "(2)" from becoming an empty word.
    const std::size_t open = entry.word.rfind('(');
    if (open != std::string::npos && open > 0 && entry.word.back() == ')') {
        int variant = 0;
        const char* first = entry.word.data() + open + 1;
        const char* last = entry.word.data() + entry.word.size() - 1;
        const auto [end, error] = std::from_chars(first, last, variant);
        if (error == std::errc() && end == last && variant > 0) {
            entry.variant = variant;
            entry.word.resize(open);
        }
    }
    return entry;
}

// Reads the module's object as it is parsed, into entries, without building the JSON document:
// a flat object whose every value is a string.
class ModuleReader final : public nlohmann::json::json_sax_t {
public:
    explicit ModuleReader(const std::string& name) : name_(name) {}

    std::vector<DictionaryEntry> entries;

    bool start_object(std::size_t size) override {
        if (++depth_ > 1) fail("a reading that is not a string");
        // The parser passes -1 when it does not know the element count, as with JSON text;
        // reserving that many would throw.
        if (size != static_cast<std::size_t>(-1)) entries.reserve(size);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool key(string_t& key) override {
        key_ = std::move(key);
        return true;
    }
    bool string(string_t& value) override {
        if (depth_ != 1) fail("not an object of strings");
        // Entries keep the order of the source, and a repeated key adds another entry instead of
        // replacing the earlier one.
        entries.push_back(entryOf(key_, value));
        return true;
    }
    bool null() override { return notAString(); }
    bool boolean(bool) override { return notAString(); }
    bool number_integer(number_integer_t) override { return notAString(); }
    bool number_unsigned(number_unsigned_t) override { return notAString(); }
    bool number_float(number_float_t, const string_t&) override { return notAString(); }
    bool binary(binary_t&) override { return notAString(); }
    bool start_array(std::size_t) override { return notAString(); }
    bool end_array() override { return true; }
    // Throws instead of returning false, which is why parseModule can ignore the result of
    // sax_parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override {
        throw DictionaryError(name_ + ": the dictionary object does not parse: " + error.what());
    }

private:
    [[noreturn]] void fail(const std::string& what) const { throw DictionaryError(name_ + ": " + what); }
    // Never returns: both paths end in fail. The bool type only lets the handlers above use it in
    // their return statements.
    bool notAString() const {
        if (depth_ == 0) fail("not an object of strings");
        fail("the reading of \"" + key_ + "\" is not a string");
    }

    // A reference, so the string given to the constructor must outlive the reader.
    const std::string& name_;
    std::string key_;
    int depth_ = 0;
};

std::vector<DictionaryEntry> parseModule(std::string_view text, const std::string& name) {
    const std::size_t marker = text.find(kModuleMarker);
    const std::size_t open = marker == std::string_view::npos ? marker : text.find('{', marker);
    // The slice runs to the last brace in the text, which drops a trailing ";" that JSON would
    // reject.
    const std::size_t close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw DictionaryError(name + ": no \"" + std::string(kModuleMarker) + " = {...}\" object");
    }
    ModuleReader reader(name);
    nlohmann::json::sax_parse(text.substr(open, close - open + 1), &reader);
    return std::move(reader.entries);
}

std::vector<DictionaryEntry> parseLines(std::string_view text, const std::string& name) {
    std::vector<DictionaryEntry> entries;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        // Counts skipped lines too, so the number in an error matches the line in the file.
        ++number;
        if (line.empty() || line.starts_with(";;;") || line.starts_with('#')) continue;
        const std::size_t space = line.find_first_of(" \t");
        if (space == std::string_view::npos) {
            throw DictionaryError(name + ":" + std::to_string(number) + ": a word without a reading");
        }
        entries.push_back(entryOf(line.substr(0, space), line.substr(space)));
        // Catches a line such as "word # note", which has a space but whose reading is empty once
        // the note is cut.
        if (entries.back().arpabet.empty()) {
            throw DictionaryError(name + ":" + std::to_string(number) + ": a word without a reading");
        }
    }
    return entries;
}

// Reads a numeric tar header field. Padding before the first nonzero digit is skipped and padding
// after it ends the number, so "00000000017" plus a NUL gives 15 and a blank field gives 0.
// UINT64_MAX marks a bad character; it cannot be a real result, since the 12 digits of a size
// field fill at most 36 bits.
std::uint64_t octal(std::string_view field) {
    std::uint64_t value = 0;
    for (char c : field) {
        if (c == '\0' || c == ' ') {
            if (value != 0) break;
            continue;
        }
        if (c < '0' || c > '7') return UINT64_MAX;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A field filled to its last byte has no NUL and is returned whole.
std::string_view cString(std::string_view field) { return field.substr(0, field.find('\0')); }

// A whole gzip stream inflated, or DictionaryError.
std::string gunzip(std::string_view compressed, const std::string& name) {
    std::string fault;
    std::optional<std::string> output = sonwright::inflateWhole(compressed, sonwright::DeflateWrapping::gzip, fault);
    if (!output) throw DictionaryError(name + ": not a whole gzip stream: " + (fault.empty() ? "the stream ends early" : fault));
    return std::move(*output);
}

// The file "name" of a tar archive (ustar or old-style headers), or DictionaryError.
std::string tarMember(std::string_view archive, std::string_view name, const std::string& archiveName) {
    constexpr std::size_t kBlock = 512;
    for (std::size_t at = 0; at + kBlock <= archive.size();) {
        const std::string_view header = archive.substr(at, kBlock);
        if (header.find_first_not_of('\0') == std::string_view::npos) break;  // the end-of-archive blocks
        const std::uint64_t size = octal(header.substr(124, 12));
        // The loop condition keeps the subtraction from wrapping, and this bound keeps the
        // rounding below from overflowing.
        if (size == UINT64_MAX || size > archive.size() - at - kBlock) {
            throw DictionaryError(archiveName + ": a damaged tar header at byte " + std::to_string(at));
        }
        std::string path(cString(header.substr(0, 100)));
        // The path prefix exists only in headers with this magic; a long path is split between the
        // two fields and joined here with "/".
        if (header.substr(257, 5) == "ustar") {
            const std::string_view prefix = cString(header.substr(345, 155));
            if (!prefix.empty()) path = std::string(prefix) + "/" + path;
        }
        const char type = header[156];
        // Type '0', or NUL in old archives, is a regular file; a directory or link of the same
        // name is passed over.
        if (path == name && (type == '0' || type == '\0')) return std::string(archive.substr(at + kBlock, size));
        // Contents are padded to whole blocks: a size of 513 rounds up to 1024, so the next header
        // is 1536 bytes on.
        at += kBlock + (size + kBlock - 1) / kBlock * kBlock;
    }
    throw DictionaryError(archiveName + ": holds no " + std::string(name));
}

}  // namespace

std::vector<DictionaryEntry> parseCmuDictionary(std::string_view bytes, const std::string& name) {
    // The casts matter where char is signed, since 0x8B would then be negative and never match.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B) {
        const std::string archive = gunzip(bytes, name);
        return parseModule(tarMember(archive, "package/index.js", name), name + ":package/index.js");
    }
    // Text without the marker falls through to the line format, so a damaged module is reported as
    // bad lines.
    if (bytes.find(kModuleMarker) != std::string_view::npos) return parseModule(bytes, name);
    return parseLines(bytes, name);
}

std::vector<DictionaryEntry> readCmuDictionary(const std::filesystem::path& path) {
    // A copy cut short or corrupted on its way in is the usual cause; say how to get another.
    const std::string repair =
        "; scripts/setup-deps fetches the pinned dictionary again (into ~/.cache/sonwright-deps, replacing a "
        "copy that fails its checksum), and -DSONWRIGHT_CMUDICT=/path names another copy";
    const std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) throw DictionaryError("cannot read " + path.string() + repair);
    try {
        return parseCmuDictionary(*bytes, path.string());
    } catch (const DictionaryError& error) {
        throw DictionaryError(error.what() + repair);
    }
}

}  // namespace quortts_g2p_data
