/*
 * Loads a compressed pronunciation lexicon and a JSON file of word tables, then turns words into
 * phoneme strings. The constructor inflates the lexicon into one string and indexes it with a hash
 * table of byte offsets, so that string must stay unchanged while the table is in use. A lookup
 * tries ever looser spellings of a word against that index and cuts the readings out of the stored
 * line on demand. Words without an entry are built from a known stem plus an s-ending, from
 * camel-case parts, or from letter names. Loading problems surface as tokenizer errors.
 */
#include "sonwright/tts/quortts/g2p/QuorTtsG2p.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/ResourceBundle.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/quortts/QuorTtsError.hpp"
#include "sonwright/tts/quortts/g2p/InflateWhole.hpp"

namespace sonwright {
namespace {

std::filesystem::path bundledFile(std::string_view name, std::string_view extension) {
    if (auto file = ResourceBundle::url(name, extension)) return *file;
    // Every file that is missing, whichever was looked for first.
    std::string missing;
    // The search for both files is repeated here so that one error can name the two together, as
    // "a.x and b.y", rather than sending the user round twice.
    for (const auto& [resource, suffix] : {std::pair{QuorTtsG2p::kLexiconResource, QuorTtsG2p::kLexiconExtension},
                                           std::pair{QuorTtsG2p::kAuxResource, QuorTtsG2p::kAuxExtension}}) {
        if (ResourceBundle::url(resource, suffix)) continue;
        missing += (missing.empty() ? "" : " and ") + std::string(resource) + "." + std::string(suffix);
    }
    // The build makes the two files into its own resource folder and installs them into the
    // one beside the installed programs.
    const std::string folderName(ResourceBundle::kFolderName);
    throw QuorTtsError::tokenizerFailed("bundled G2P resources missing: no " + missing + " in " +
                                        ResourceBundle::describeFolder() + "; the build writes them into build/" +
                                        "<preset>/" + folderName + ", and cmake --install into bin/" + folderName +
                                        " of the prefix");
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::string bytes;
    if (stream) bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    // A file that cannot be opened leaves the stream failed without end-of-file, which is what
    // this test catches. An empty file opens normally and gives an empty string.
    if (!stream && !stream.eof()) {
        throw QuorTtsError::tokenizerFailed("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    if (stream.bad()) throw QuorTtsError::tokenizerFailed("cannot read " + path.string() + ": read error");
    return bytes;
}

// A raw DEFLATE stream (no zlib header or trailer) inflated whole.
std::string inflateRaw(const std::string& compressed) {
    std::string fault;
    std::optional<std::string> output = inflateWhole(compressed, DeflateWrapping::raw, fault);
    // A failure without a message of its own is reported as a stream that ended too early.
    if (!output) throw QuorTtsError::tokenizerFailed("cannot decompress lexicon: " + (fault.empty() ? "unexpected end of stream" : fault));
    return std::move(*output);
}

std::optional<std::string> nonEmpty(std::string_view field) {
    if (field.empty()) return std::nullopt;
    return std::string(field);
}

// The pieces are views into `text`, which must outlive them. "a  b" split at spaces gives "a", "",
// "b" with `keepEmpty` and "a", "b" without; an empty text gives one empty piece or none.
std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const std::size_t found = text.find(separator, start);
        const std::string_view piece = text.substr(start, found == std::string_view::npos ? found : found - start);
        if (keepEmpty || !piece.empty()) pieces.push_back(piece);
        if (found == std::string_view::npos) return pieces;
        start = found + 1;
    }
}

// The readings of a lexicon line after its key: `mid` and six optional ones, empty ones
// absent; fields after the eighth are ignored.
QuorTtsG2p::Row rowOfFields(std::string_view readings) {
    // Columns the line does not reach stay empty views and so end up absent: "x\t\ty" gives `mid`
    // "x", no second reading, "y" as the third and nothing after it.
    std::array<std::string_view, 7> fields{};
    std::size_t count = 0;
    for (std::size_t start = 0; count < fields.size();) {
        const std::size_t tab = readings.find('\t', start);
        fields[count++] = readings.substr(start, tab == std::string_view::npos ? tab : tab - start);
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    const auto optional = [&fields](std::size_t index) { return nonEmpty(fields[index]); };
    return QuorTtsG2p::Row{std::string(fields[0]), optional(1), optional(2), optional(3),
                           optional(4),            optional(5), optional(6)};
}

// Cut to 32 bits to fit a slot. Two keys may share a hash, so a match must still be confirmed on
// the key's bytes. The values may differ between runs and library builds, so they must not be
// stored on disk.
std::uint32_t hashOf(std::string_view key) { return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key)); }

[[noreturn]] void malformedAux() { throw QuorTtsError::tokenizerFailed("malformed G2P aux JSON"); }

// The reference points into `parent`, which must stay alive and unmodified while it is used.
const nlohmann::json& objectMember(const nlohmann::json& parent, const char* name) {
    const auto found = parent.find(name);
    if (found == parent.end() || !found->is_object()) malformedAux();
    return *found;
}

// A member of the wrong type counts as absent, so a phrase with a null or numeric reading loads
// without that reading instead of failing.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool isArrayOfStrings(const nlohmann::json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& item) { return item.is_string(); });
}

}  // namespace

QuorTtsG2p::QuorTtsG2p()
    : QuorTtsG2p(bundledFile(kLexiconResource, kLexiconExtension), bundledFile(kAuxResource, kAuxExtension)) {}

// The order matters: the index stores offsets into `lexiconText_`, so the text must be final
// before indexLexicon() runs. The JSON is checked in full before any table is filled from it.
QuorTtsG2p::QuorTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile) {
    lexiconText_ = inflateRaw(readWholeFile(lexiconFile));
    if (!UnicodeText::isValidUTF8(lexiconText_)) throw QuorTtsError::tokenizerFailed("lexicon is not UTF-8");
    indexLexicon();

    nlohmann::json aux;
    const std::string auxText = readWholeFile(auxFile);
    try {
        // Both ways a parse can fail, the callback and the library's exception, end in the same
        // kind of error naming the file.
        aux = platform::JsonInput::parse(auxText, [&](const std::string& reason) {
            throw QuorTtsError::tokenizerFailed("cannot parse " + auxFile.string() + ": " + reason);
        });
    } catch (const nlohmann::json::parse_error& error) {
        throw QuorTtsError::tokenizerFailed("cannot parse " + auxFile.string() + ": " + error.what());
    }
    if (!aux.is_object()) malformedAux();
    const nlohmann::json& phrases = objectMember(aux, "phrases");
    const nlohmann::json& homographs = objectMember(aux, "homographs");
    const nlohmann::json& flagSets = objectMember(aux, "flag_sets");
    const nlohmann::json& letters = objectMember(aux, "letters");
    // The shape checks from here on let the later `get` conversions assume strings and arrays of
    // strings; without them a bad file would raise the JSON library's own type errors instead of a
    // tokenizer error.
    for (const auto& [key, value] : phrases.items()) {
        if (!value.is_object()) malformedAux();
    }
    for (const auto& [word, readings] : homographs.items()) {
        if (!readings.is_object()) malformedAux();
        for (const auto& reading : readings) {
            if (!reading.is_string()) malformedAux();
        }
    }
    for (const auto& words : flagSets) {
        if (!isArrayOfStrings(words)) malformedAux();
    }
    for (const auto& phonemes : letters) {
        if (!phonemes.is_string()) malformedAux();
    }

    for (const auto& [key, value] : phrases.items()) {
        // Initialised by position: seven readings, the end-only mark and the word list must keep
        // the order of PhraseEntry's fields.
        PhraseEntry entry{stringMember(value, "mid"),   stringMember(value, "midcap"), stringMember(value, "final"),
                          stringMember(value, "vowel"), stringMember(value, "start"),  stringMember(value, "startcap"),
                          stringMember(value, "r"),     false,                         {}};
        if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array()) {
            // "$atend" is the one flag read here; others are ignored, and a missing or non-array
            // "flags" leaves the mark false.
            entry.atEndOnly = std::find(flags->begin(), flags->end(), "$atend") != flags->end();
        }
        // The key's words without its spaces; runs of spaces add no empty words. The map below
        // still uses the key exactly as written.
        for (std::string_view word : split(key, ' ', false)) entry.flagWords.emplace_back(word);
        // Counted in words, not bytes: a longest key of "a b c" gives 3.
        maxPhraseLength_ = std::max(maxPhraseLength_, entry.flagWords.size());
        phrases_.emplace(key, std::move(entry));
    }
    for (const auto& [word, readings] : homographs.items()) {
        homographs_.emplace(word, readings.get<std::unordered_map<std::string, std::string>>());
    }

    // A set the file lacks becomes an empty one, so a misspelt name here would go unnoticed rather
    // than fail.
    const auto wordSet = [&flagSets](const char* name) {
        const auto found = flagSets.find(name);
        return found == flagSets.end() ? WordSet() : found->get<WordSet>();
    };
    verbf_ = wordSet("verbf");
    verbsf_ = wordSet("verbsf");
    nounf_ = wordSet("nounf");
    pastf_ = wordSet("pastf");
    verbextend_ = wordSet("verbextend");
    pauseWords_ = wordSet("pause");
    // Joins two lists into one set; a word present in both is kept once.
    pauseWords_.merge(wordSet("brk"));
    allcapsWords_ = wordSet("allcaps");
    abbrevWords_ = wordSet("abbrev");
    // A word listed as both counts as an abbreviation alone. This must come after both sets are
    // loaded.
    for (const std::string& word : abbrevWords_) allcapsWords_.erase(word);
    subjectWords_ = wordSet("subjf");
    imperativeCues_ = wordSet("verbnext");
    pastCues_ = wordSet("pastcue");
    afterVerbWords_ = wordSet("afterverb");
    letters_ = letters.get<std::unordered_map<std::string, std::string>>();
}

// Builds an open-addressing table with linear probing. Slots hold offsets and lengths instead of
// strings, so the keys are not copied out of the text.
void QuorTtsG2p::indexLexicon() {
    const std::string_view text = lexiconText_;
    // Keeps every line's offset below the value that marks an unused slot; otherwise a real entry
    // could look empty.
    if (text.size() >= kEmptySlot) throw QuorTtsError::tokenizerFailed("lexicon is too large");
    // Room for every line at a load of at most three quarters.
    const std::size_t lineBound = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    // Doubling from 16 keeps the capacity a power of two, which the mask needs. Twelve lines fit
    // in 16 slots (48 is not below 48), while thirteen need 32 (48 is below 52).
    std::size_t capacity = 16;
    while (capacity * 3 < lineBound * 4) capacity *= 2;
    lexiconTable_.assign(capacity, LexiconSlot{});
    const std::size_t mask = capacity - 1;

    const auto addLine = [&](std::size_t start, std::size_t end) {
        const std::string_view line = text.substr(start, end - start);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return;  // fewer than two fields
        const std::string_view key = line.substr(0, tab);
        const std::uint32_t hash = hashOf(key);
        // Wraps round at the table's end. The loop must meet a match or an empty slot, because at
        // least a quarter of the slots stay free.
        for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
            LexiconSlot& slot = lexiconTable_[index];
            if (slot.lineStart == kEmptySlot) {
                // Counts distinct keys: a repeated key lands on its own slot and does not pass
                // here.
                ++entryCount_;
            } else if (slot.hash != hash || text.substr(slot.lineStart, slot.keyLength) != key) {
                continue;
            }
            // A new key, or a repeated one whose later line replaces the earlier.
            slot = {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(tab),
                    static_cast<std::uint32_t>(line.size()), hash};
            return;
        }
    };
    // Lines end at LF alone: a CR LF pair is one character and does not end a line.
    std::size_t lineStart = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        if (at > 0 && text[at - 1] == '\r') continue;
        addLine(lineStart, at);
        lineStart = at + 1;
    }
    // The last line may lack a newline. If the text does end in one, this passes an empty line,
    // which has no tab and is dropped.
    addLine(lineStart, text.size());
}

// The pointer refers into the table and holds until the table is rebuilt; null means no such key.
// The key must match byte for byte, so changes of case or accent are left to lookup().
const QuorTtsG2p::LexiconSlot* QuorTtsG2p::findSlot(std::string_view key) const {
    // With no slots the mask would wrap to the largest value and the first probe would read out of
    // bounds.
    if (lexiconTable_.empty()) return nullptr;
    const std::uint32_t hash = hashOf(key);
    const std::size_t mask = lexiconTable_.size() - 1;
    for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
        const LexiconSlot& slot = lexiconTable_[index];
        // A gap ends the search because entries are not removed: a key that collided would have
        // been stored before it.
        if (slot.lineStart == kEmptySlot) return nullptr;
        if (slot.hash == hash && std::string_view(lexiconText_).substr(slot.lineStart, slot.keyLength) == key) {
            return &slot;
        }
    }
}

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The exact spelling goes first, so an entry with capitals wins over its lower-case twin; "Apple"
// without an entry of its own finds "apple". A typographic apostrophe is made ASCII beforehand, so
// the lexicon's keys need the ASCII one.
std::optional<QuorTtsG2p::Row> QuorTtsG2p::lookup(std::string_view word) const {
    const std::string key = StringUtils::replacingAll(std::string(word), "\u2019", "'");
    const LexiconSlot* slot = findSlot(key);
    if (!slot) {
        const std::string lowered = lowercased(key);
        slot = findSlot(lowered);
        // Beyond ASCII: the accented word as the lexicon writes it (composed), else with its
        // accents taken off ("café" -> "cafe").
        if (!slot && !isAscii(key)) {
            const std::string composed = UnicodeText::nfc(lowered);
            if (composed != lowered) slot = findSlot(composed);
            if (!slot) slot = findSlot(UnicodeText::foldingDiacritics(lowered));
        }
    }
    if (!slot) return std::nullopt;
    // Skips the key and its tab. For "cat\tkˈæt" at offset 100 the readings start at 104 and, with
    // a line length of 10 bytes, run for 6.
    const std::size_t readings = slot->lineStart + slot->keyLength + 1;
    return rowOfFields(std::string_view(lexiconText_).substr(readings, slot->lineStart + slot->lineLength - readings));
}

}  // namespace sonwright

namespace sonwright {
namespace {

constexpr std::array<std::string_view, 19> kVowelScalars{"a", "e", "i", "o", "u", "æ", "ɑ", "ɐ", "ɔ", "ə",
                                                         "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ"};
constexpr std::array<std::string_view, 7> kVoiceless{"p", "t", "k", "f", "θ", "s", "ʃ"};
// "s" and "ʃ" are also in kVoiceless, so suffixS() has to test this set first. Affricates such as
// "tʃ" and "dʒ" are covered by their last character.
constexpr std::array<std::string_view, 4> kSibilant{"s", "z", "ʃ", "ʒ"};
constexpr std::string_view kPrimaryStress = "ˈ";
constexpr std::string_view kSecondaryStress = "ˌ";

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view character) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// The apostrophe counts as lower case so that camelParts() keeps "don't" in one piece.
bool isLowercaseOrApostrophe(const std::string& character) {
    return character == "'" || UnicodeCharacter::isLowercase(character);
}

std::string joined(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t at = from; at < to; ++at) text += characters[at];
    return text;
}

}  // namespace

// The whole word is not looked up here, so a caller should have tried lookup() first. The result
// can be empty, for instance when no character has a letter name.
std::string QuorTtsG2p::oovPron(std::string_view word) const {
    const std::string lowered = StringUtils::replacingAll(lowercased(word), "\u2019", "'");
    // The possessive of a word ending in s is the word itself: "James'" is read "James".
    if (lowered.ends_with("s'")) {
        if (auto row = lookup(std::string_view(lowered).substr(0, lowered.size() - 1))) return row->mid;
    }
    // Each ending is tried in turn, and a stem without an entry moves on to the next. "dog's"
    // finds "dog" at once; for "cats", "cat" is found at the plain "s". suffixS() then picks the
    // sound of the ending.
    for (std::string_view suffix : {std::string_view("'s"), std::string_view("s'"), std::string_view("s")}) {
        if (!std::string_view(lowered).ends_with(suffix)) continue;
        if (auto row = lookup(std::string_view(lowered).substr(0, lowered.size() - suffix.size()))) {
            return suffixS(row->mid);
        }
    }
    const std::size_t length = StringUtils::characters(word).size();
    // Text without case, such as digits, also equals its upper-case form and is taken here. A
    // single character or a word with an ASCII apostrophe goes on to the camel-case split.
    if (length > 1 && UnicodeCharacter::uppercased(word) == word && word.find('\'') == std::string_view::npos) {
        return spellLetters(word);
    }
    const std::vector<std::string> parts = camelParts(word);
    // One part would be the whole word again, and calling oovPron() on it would not end. With two
    // or more, each part is shorter than the word, so the recursion stops.
    if (parts.size() < 2) return spellLetters(word);
    std::string reading;
    for (const std::string& part : parts) {
        std::string partReading;
        // Tested before the lexicon so that a lone letter gets its name: the "A" of "VitaminA" is
        // not read as the article "a".
        if (StringUtils::characters(part).size() == 1 && UnicodeCharacter::isLetter(part)) {
            // A letter with no name (a Chinese character, a Greek letter) is left out, not read
            // as a bare stress mark.
            if (const std::string* name = letterName(part)) partReading = letterNameWithStress(*name, kPrimaryStress);
        } else if (auto row = lookup(part)) {
            partReading = row->mid;
        } else {
            partReading = oovPron(part);
        }
        // Skipped before the space is added, so a silent part leaves no double or trailing space.
        if (partReading.empty()) continue;
        if (!reading.empty()) reading += ' ';
        reading += partReading;
    }
    return reading;
}

std::string QuorTtsG2p::spellLetters(std::string_view word) const {
    // Names are gathered first because the main stress belongs to the last one that exists: in
    // "AB3" the digit is dropped and B carries it. The pointers refer into `letters_`.
    std::vector<const std::string*> names;
    for (const std::string& character : StringUtils::characters(lowercased(word))) {
        if (!UnicodeCharacter::isLetter(character)) continue;
        if (const std::string* name = letterName(character)) names.push_back(name);
    }
    std::string reading;
    for (std::size_t at = 0; at < names.size(); ++at) {
        // "GPT" gets secondary stress on G and P and primary on T, joined without spaces so that
        // it reads as one word.
        reading += letterNameWithStress(*names[at], at + 1 == names.size() ? kPrimaryStress : kSecondaryStress);
    }
    return reading;
}

// An accented letter without a name of its own borrows the plain one's, as "é" that of "e". Null
// when neither exists; the pointer stays owned by `letters_`.
const std::string* QuorTtsG2p::letterName(std::string_view letter) const {
    const std::string lowered = lowercased(letter);
    auto found = letters_.find(lowered);
    if (found == letters_.end() && !isAscii(letter)) found = letters_.find(UnicodeText::foldingDiacritics(lowered));
    return found == letters_.end() ? nullptr : &found->second;
}

// The last phoneme decides: "bˈʌs" takes "ɪz", "kˈæt" takes "s" and "dˈɔɡ" takes "z". An empty
// reading stays empty instead of becoming a bare ending.
std::string QuorTtsG2p::suffixS(std::string_view phonemes) {
    if (phonemes.empty()) return std::string(phonemes);
    const std::string last = StringUtils::characters(phonemes).back();
    if (isOneOf(kSibilant, last)) return std::string(phonemes) + "ɪz";
    if (isOneOf(kVoiceless, last)) return std::string(phonemes) + "s";
    return std::string(phonemes) + "z";
}

// Splits at changes of case without losing a character, so the parts joined give the word again:
// "iPhone" becomes "i", "Phone". A digit starts a part of its own, so "abc12" gives "abc", "1",
// "2".
std::vector<std::string> QuorTtsG2p::camelParts(std::string_view word) {
    const std::vector<std::string> characters = StringUtils::characters(word);
    const std::size_t count = characters.size();
    std::vector<std::string> parts;
    const auto emit = [&parts](std::string part) {
        if (!part.empty()) parts.push_back(std::move(part));
    };
    // The part from `start`, through the lower-case letters and apostrophes after `from`.
    const auto partThroughLowercase = [&](std::size_t start, std::size_t from) {
        std::size_t end = from;
        while (end < count && isLowercaseOrApostrophe(characters[end])) ++end;
        emit(joined(characters, start, end));
        return end;
    };
    std::size_t at = 0;
    while (at < count) {
        if (!UnicodeCharacter::isUppercase(characters[at])) {
            // The character at `at` is taken whatever it is, which guarantees that the loop
            // advances even on digits and symbols.
            at = partThroughLowercase(at, at + 1);
            continue;
        }
        std::size_t runEnd = at;
        while (runEnd < count && UnicodeCharacter::isUppercase(characters[runEnd])) ++runEnd;
        // In "HTMLParser" the run is "HTMLP": "HTML" is emitted and "Parser" starts at its last
        // capital. With a run of one, as in "Phone", the piece before is empty and emit() drops
        // it.
        if (runEnd < count && isLowercaseOrApostrophe(characters[runEnd])) {
            // The run's last capital begins the word that the lower-case letters continue.
            emit(joined(characters, at, runEnd - 1));
            at = partThroughLowercase(runEnd - 1, runEnd);
        } else {
            emit(joined(characters, at, runEnd));
            at = runEnd;
        }
    }
    return parts;
}

// Moves the stress of a letter name: its own marks are removed first, so exactly one is left.
// "dˈʌbəljuː" with the secondary mark becomes "dˌʌbəljuː".
std::string QuorTtsG2p::letterNameWithStress(std::string_view name, std::string_view mark) {
    std::vector<std::string> characters = StringUtils::characters(name);
    std::erase_if(characters, [](const std::string& character) {
        return character == kPrimaryStress || character == kSecondaryStress;
    });
    const auto vowel = std::find_if(characters.begin(), characters.end(),
                                    [](const std::string& character) { return isOneOf(kVowelScalars, character); });
    // The mark goes directly before the first vowel, not before the syllable's consonants; a name
    // without a listed vowel gets it at the front.
    characters.insert(vowel == characters.end() ? characters.begin() : vowel, std::string(mark));
    return joined(characters, 0, characters.size());
}

}  // namespace sonwright
