/*
 * Text moves through stages that feed one another. phonemize cleans it with normalize, has the
 * tokenizer split it, reduces each token to a surface, a hiragana reading and a category, and
 * passes these to romajiTokens. That step groups words, gets phonemes from romajiWord, which walks
 * a reading kana by kana through singleMapping, and decides the spacing. The string-level passes
 * at the end of phonemize depend on their order, because the glottal stop rules expect single
 * spaces and guillemets instead of parentheses. foldingHalfWidthForms is a separate entry that
 * this path does not call.
 */
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseCutlet.hpp"

#include <algorithm>
#include <array>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/tts/kokoro/RozuriZivScalars.hpp"
#include "sonwright/tts/kokoro/g2p/japanese/JapaneseNumberReader.hpp"

namespace sonwright {
namespace {

using Characters = std::vector<std::string>;

// When ICU reports a failure the input comes back unnormalized, so callers get text either way and
// no error.
std::string nfkc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* normalizer = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    const auto source = icu::UnicodeString::fromUTF8(text);
    const auto normalized = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(text);
    return utf8String(normalized);
}

// U8_APPEND sets the error flag for a value that has no UTF-8 form, such as a surrogate; that
// scalar is then dropped and `out` stays as it was.
void appendScalar(std::string& out, char32_t scalar) {
    char buffer[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(scalar), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The scalar values of `text` (an invalid byte reads as U+FFFD).
std::vector<char32_t> cutletScalars(std::string_view text) {
    std::vector<char32_t> values;
    for (const auto& scalar : rozuriZivScalars(text)) values.push_back(scalar.value);
    return values;
}

// Wider than ASCII: full-width and other scripts' decimal digits count too, while kanji numerals
// such as 三 do not.
bool isDecimalScalar(char32_t scalar) {
    return u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL;
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <std::size_t N>
bool among(const std::string& character, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

// Hiragana forms suffice here because phonemize converts readings with katakanaToHiragana first.
// The small っ is left out on purpose of the rules below: singleMapping gives it a sound of its
// own.
constexpr std::array<std::string_view, 8> sutegana{"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
constexpr std::array<std::string_view, 6> odoriji{"〃", "々", "ゝ", "ゞ", "ヽ", "ヾ"};
constexpr std::array<std::string_view, 3> openingSurfaces{"「", "『", "«"};
constexpr std::array<std::string_view, 2> openingPhonemes{"(", "["};
constexpr std::array<std::string_view, 3> closingSurfaces{"」", "』", "»"};
constexpr std::array<std::string_view, 7> closingPhonemes{"]", ")", ".", ",", "?", "!", ":"};
// These hold » and the openers below hold «, but neither holds a parenthesis, so phonemize has to
// replace parentheses before the spaces are examined.
constexpr std::array<std::string_view, 11> punctuationBeforeGlottalStop{"!", "\"", ",", ".", ":", ";", "?",
                                                                         "»", "—", "…", "”"};
constexpr std::array<std::string_view, 3> openersAfterGlottalStop{"\"", "«", "“"};

// The small katakana U+31F0…U+31FF and their full-size forms.
constexpr std::array<std::pair<char32_t, std::string_view>, 16> katakanaPhoneticExtensions{{
    {U'ㇰ', "ク"}, {U'ㇱ', "シ"}, {U'ㇲ', "ス"}, {U'ㇳ', "ト"}, {U'ㇴ', "ヌ"}, {U'ㇵ', "ハ"}, {U'ㇶ', "ヒ"}, {U'ㇷ', "フ"},
    {U'ㇸ', "ヘ"}, {U'ㇹ', "ホ"}, {U'ㇺ', "ム"}, {U'ㇻ', "ラ"}, {U'ㇼ', "リ"}, {U'ㇽ', "ル"}, {U'ㇾ', "レ"}, {U'ㇿ', "ロ"},
}};

// Nullopt means the kana is not in the table; an empty string is a real entry, as for the
// combining voicing marks. Callers that test only for presence treat the two differently.
std::optional<std::string> kanaReading(const std::string& kana) {
    const auto& table = JapaneseCutlet::kanaTable();
    const auto found = table.find(kana);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// `text` without its last user-perceived character.
std::string withoutLastCharacter(const std::string& text) {
    const auto last = StringUtils::lastCharacter(text);
    return text.substr(0, text.size() - last.size());
}

// The moraic nasal before the kana `next` (nullopt at the end of a word).
std::string moraicNasal(const std::optional<std::string>& next) {
    // The choice rests on the first character of the next kana's reading, so the nasal takes on
    // its place of articulation. Before ば, read "ba", it is "m"; before が, read "ɡa", it is "ŋ";
    // before に, read "ɲi", it is "ɲ". Vowels, punctuation, unknown kana and the end of the word
    // fall through to "ɴ".
    const auto following = next ? kanaReading(*next) : std::nullopt;
    if (!following || following->empty()) return "ɴ";
    const auto first = StringUtils::characters(*following).front();
    if (first == "m" || first == "p" || first == "b") return "m";
    if (first == "k" || first == "ɡ") return "ŋ";
    if (first == "ɲ" || first == "ʨ" || first == "ʥ") return "ɲ";
    if (first == "n" || first == "t" || first == "d" || first == "ɾ" || first == "z") return "n";
    return "ɴ";
}

}  // namespace

// Built once on the first call and shared by reference afterwards. っ, ん, ー and the repetition
// marks have no entry because their sound depends on neighbours, which singleMapping handles.
// Adding a two-kana key changes behaviour there: the pair is then read as a unit instead of being
// merged from its two parts.
const std::unordered_map<std::string, std::string>& JapaneseCutlet::kanaTable() {
    static const std::unordered_map<std::string, std::string> table{
        {"ぁ", "a"},
        {"あ", "a"},
        {"ぃ", "i"},
        {"い", "i"},
        {"ぅ", "ɯ"},
        {"う", "ɯ"},
        {"ぇ", "e"},
        {"え", "e"},
        {"ぉ", "o"},
        {"お", "o"},
        {"か", "ka"},
        {"が", "ɡa"},
        {"き", "kʲi"},
        {"ぎ", "ɡʲi"},
        {"く", "kɯ"},
        {"ぐ", "ɡɯ"},
        {"け", "ke"},
        {"げ", "ɡe"},
        {"こ", "ko"},
        {"ご", "ɡo"},
        {"さ", "sa"},
        {"ざ", "ʣa"},
        {"し", "ɕi"},
        {"じ", "ʥi"},
        {"す", "sɨ"},
        {"ず", "zɨ"},
        {"せ", "se"},
        {"ぜ", "ʣe"},
        {"そ", "so"},
        {"ぞ", "ʣo"},
        {"た", "ta"},
        {"だ", "da"},
        {"ち", "ʨi"},
        {"ぢ", "ʥi"},
        {"つ", "ʦɨ"},
        {"づ", "zɨ"},
        {"て", "te"},
        {"で", "de"},
        {"と", "to"},
        {"ど", "do"},
        {"な", "na"},
        {"に", "ɲi"},
        {"ぬ", "nɯ"},
        {"ね", "ne"},
        {"の", "no"},
        {"は", "ha"},
        {"ば", "ba"},
        {"ぱ", "pa"},
        {"ひ", "çi"},
        {"び", "bʲi"},
        {"ぴ", "pʲi"},
        {"ふ", "ɸɯ"},
        {"ぶ", "bɯ"},
        {"ぷ", "pɯ"},
        {"へ", "he"},
        {"べ", "be"},
        {"ぺ", "pe"},
        {"ほ", "ho"},
        {"ぼ", "bo"},
        {"ぽ", "po"},
        {"ま", "ma"},
        {"み", "mʲi"},
        {"む", "mɯ"},
        {"め", "me"},
        {"も", "mo"},
        {"ゃ", "ja"},
        {"や", "ja"},
        {"ゅ", "jɯ"},
        {"ゆ", "jɯ"},
        {"ょ", "jo"},
        {"よ", "jo"},
        {"ら", "ɾa"},
        {"り", "ɾʲi"},
        {"る", "ɾɯ"},
        {"れ", "ɾe"},
        {"ろ", "ɾo"},
        {"ゎ", "βa"},
        {"わ", "βa"},
        {"ゐ", "i"},
        {"ゑ", "e"},
        {"を", "o"},
        {"ゔ", "vɯ"},
        {"ゕ", "ka"},
        {"ゖ", "ke"},
        {"ヷ", "va"},
        {"ヸ", "vʲi"},
        {"ヹ", "ve"},
        {"ヺ", "vo"},
        {"いぇ", "je"},
        {"うぃ", "βi"},
        {"うぇ", "βe"},
        {"うぉ", "βo"},
        {"きぇ", "kʲe"},
        {"きゃ", "kʲa"},
        {"きゅ", "kʲɨ"},
        {"きょ", "kʲo"},
        {"ぎゃ", "ɡʲa"},
        {"ぎゅ", "ɡʲɨ"},
        {"ぎょ", "ɡʲo"},
        {"くぁ", "kᵝa"},
        {"くぃ", "kᵝi"},
        {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"},
        {"ぐぁ", "ɡᵝa"},
        {"ぐぃ", "ɡᵝi"},
        {"ぐぇ", "ɡᵝe"},
        {"ぐぉ", "ɡᵝo"},
        {"しぇ", "ɕe"},
        {"しゃ", "ɕa"},
        {"しゅ", "ɕɨ"},
        {"しょ", "ɕo"},
        {"じぇ", "ʥe"},
        {"じゃ", "ʥa"},
        {"じゅ", "ʥɨ"},
        {"じょ", "ʥo"},
        {"ちぇ", "ʨe"},
        {"ちゃ", "ʨa"},
        {"ちゅ", "ʨɨ"},
        {"ちょ", "ʨo"},
        {"ぢゃ", "ʥa"},
        {"ぢゅ", "ʥɨ"},
        {"ぢょ", "ʥo"},
        {"つぁ", "ʦa"},
        {"つぃ", "ʦʲi"},
        {"つぇ", "ʦe"},
        {"つぉ", "ʦo"},
        {"てぃ", "tʲi"},
        {"てゅ", "tʲɨ"},
        {"でぃ", "dʲi"},
        {"でゅ", "dʲɨ"},
        {"とぅ", "tɯ"},
        {"どぅ", "dɯ"},
        {"にぇ", "ɲe"},
        {"にゃ", "ɲa"},
        {"にゅ", "ɲɨ"},
        {"にょ", "ɲo"},
        {"ひぇ", "çe"},
        {"ひゃ", "ça"},
        {"ひゅ", "çɨ"},
        {"ひょ", "ço"},
        {"びゃ", "bʲa"},
        {"びゅ", "bʲɨ"},
        {"びょ", "bʲo"},
        {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"},
        {"ぴょ", "pʲo"},
        {"ふぁ", "ɸa"},
        {"ふぃ", "ɸʲi"},
        {"ふぇ", "ɸe"},
        {"ふぉ", "ɸo"},
        {"ふゅ", "ɸʲɨ"},
        {"ふょ", "ɸʲo"},
        {"みゃ", "mʲa"},
        {"みゅ", "mʲɨ"},
        {"みょ", "mʲo"},
        {"りゃ", "ɾʲa"},
        {"りゅ", "ɾʲɨ"},
        {"りょ", "ɾʲo"},
        {"ゔぁ", "va"},
        {"ゔぃ", "vʲi"},
        {"ゔぇ", "ve"},
        {"ゔぉ", "vo"},
        {"ゔゅ", "bʲɨ"},
        {"ゔょ", "bʲo"},
        {"。", "."},
        {"、", ","},
        {"？", "?"},
        {"！", "!"},
        {"「", "“"},
        {"」", "”"},
        {"『", "“"},
        {"』", "”"},
        {"：", ":"},
        {"；", ";"},
        {"（", "("},
        {"）", ")"},
        {"《", "("},
        {"》", ")"},
        {"【", "["},
        {"】", "]"},
        {"・", " "},
        {"，", ","},
        {"～", "—"},
        {"〜", "—"},
        {"—", "—"},
        {"«", "“"},
        {"»", "”"},
        {"\u309A", ""},
        {"\u3099", ""},
    };
    return table;
}

std::string JapaneseCutlet::foldingHalfWidthForms(std::string_view text) {
    const auto scalars = cutletScalars(text);
    std::string output;
    // Half-width scalars wait here so that a kana and its voicing mark are normalized together: ｶ
    // followed by ﾞ gives the single ガ, which normalizing them one at a time could not do.
    std::string run;
    const auto flush = [&] {
        if (run.empty()) return;
        output += nfkc(run);
        run.clear();
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const auto scalar = scalars[i];
        if (scalar >= 0xFF61 && scalar <= 0xFF9F) {
            appendScalar(run, scalar);
            continue;
        }
        // The pending run must be written before this scalar, otherwise the two would change
        // places in the output.
        flush();
        const bool waveDash = scalar == 0xFF5E && i + 1 < scalars.size() && isDecimalScalar(scalars[i + 1]);
        appendScalar(output, waveDash ? char32_t{0x301C} : scalar);
    }
    flush();
    return output;
}

bool JapaneseCutlet::isDecimalDigit(std::string_view character) {
    const auto scalars = cutletScalars(character);
    return scalars.size() == 1 && isDecimalScalar(scalars[0]);
}

std::string JapaneseCutlet::normalize(std::string_view text) {
    const auto characters = StringUtils::characters(text);
    std::string cleaned;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& character = characters[i];
        // This has to come before NFKC, which turns the full-width ～ into an ASCII tilde that
        // would no longer match. The digit may be full-width: ３〜５ becomes ３から５ here, and its
        // digits are read in the second pass.
        if ((character == "〜" || character == "～") && i + 1 < characters.size() && isDecimalDigit(characters[i + 1])) {
            cleaned += "から";
            continue;
        }
        const auto scalars = cutletScalars(character);
        // The extension table is indexed by the offset from U+31F0, so its rows must stay in code
        // point order without gaps. A small kana carrying a combining mark has two scalars and is
        // copied unchanged.
        if (scalars.size() == 1 && scalars[0] >= 0x31F0 && scalars[0] <= 0x31FF) {
            cleaned += katakanaPhoneticExtensions[scalars[0] - 0x31F0].second;
            continue;
        }
        cleaned += character;
    }
    std::string result;
    std::string digits;
    const auto flush = [&] {
        if (digits.empty()) return;
        result += " " + JapaneseNumberReader::hiragana(digits);
        digits.clear();
    };
    // The text is split again because NFKC can join or expand characters. It also makes full-width
    // digits ASCII, so they are caught below; decimal digits of other scripts are left as they
    // are.
    for (const auto& character : StringUtils::characters(nfkc(cleaned))) {
        if (character.size() == 1 && character[0] >= '0' && character[0] <= '9') {
            digits += character;
            continue;
        }
        flush();
        result += character;
    }
    // Reads a number that ends the text, since no later character would trigger the flush.
    flush();
    return result;
}

std::string JapaneseCutlet::katakanaToHiragana(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const auto scalar : cutletScalars(text))
        appendScalar(result, scalar >= 0x30A1 && scalar <= 0x30F6 ? scalar - 0x60 : scalar);
    return result;
}

std::string JapaneseCutlet::phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordList& words) {
    if (text.empty()) return {};
    std::vector<Word> romajiInput;
    for (const auto& token : tokenizer.tokenize(normalize(text))) {
        // The pronunciation is preferred, then the kana, and the surface is the last resort. A
        // surface containing kanji adds nothing for those characters, because singleMapping has no
        // reading for them.
        const auto& spoken = !token.pron.empty() ? token.pron : !token.kana.empty() ? token.kana : token.surface;
        // Known tokens are read through their reading whatever their category, and so is unknown
        // katakana, which is hiragana by now. Other unknown tokens keep their category, so
        // romajiWord copies symbols through and leaves, for example, unknown kanji silent.
        const int type = token.isUnknown && token.charType != katakanaType ? token.charType : hiraganaType;
        romajiInput.push_back({token.surface, katakanaToHiragana(spoken), type});
    }
    std::string joined;
    for (const auto& token : romajiTokens(romajiInput, words)) {
        joined += token.surface;
        if (token.space) joined += ' ';
    }
    // Empty pieces between spaces are skipped, which removes leading, trailing and doubled spaces,
    // including those left by words without phonemes.
    std::string collapsed;
    std::size_t start = 0;
    while (start < joined.size()) {
        auto end = joined.find(' ', start);
        if (end == std::string::npos) end = joined.size();
        if (end > start) collapsed += (collapsed.empty() ? "" : " ") + joined.substr(start, end - start);
        start = end + 1;
    }
    std::string quoted;
    // Going byte by byte is sound in UTF-8, as the bytes of a multi-byte character never equal an
    // ASCII parenthesis.
    for (const char c : collapsed) {
        if (c == '(') {
            quoted += "«";
        } else if (c == ')') {
            quoted += "»";
        } else {
            quoted += c;
        }
    }
    return removingSpacesAroundGlottalStop(quoted);
}

std::vector<JapaneseCutlet::Token> JapaneseCutlet::romajiTokens(const std::vector<Word>& words,
                                                                const WordList& dictionaryWords) {
    // Grouping is greedy from the left. From each word the longest stretch of equal category is
    // tried against the list, then shortened by one word at a time; if nothing matches, the word
    // stands alone. Single words are not looked up, since the result would be the same.
    std::vector<Word> grouped;
    for (std::size_t current = 0; current < words.size();) {
        auto runEnd = current + 1;
        while (runEnd < words.size() && words[runEnd].charType == words[current].charType) ++runEnd;
        auto groupEnd = current + 1;
        for (auto end = runEnd; end > current + 1; --end) {
            std::string surface;
            for (auto k = current; k < end; ++k) surface += words[k].surface;
            if (dictionaryWords.contains(surface)) {
                groupEnd = end;
                break;
            }
        }
        // Joining the readings lets the context rules work across the old word border. If 日本橋 is
        // listed, にほん and ばし become にほんばし and ん is read "m" before ば; as separate words it would
        // be "ɴ".
        Word group{{}, {}, words[current].charType};
        for (auto k = current; k < groupEnd; ++k) {
            group.surface += words[k].surface;
            group.hira += words[k].hira;
        }
        grouped.push_back(std::move(group));
        current = groupEnd;
    }

    std::vector<Token> tokens;
    for (const auto& word : grouped) {
        auto phonemes = romajiWord(word);
        // An opening mark asks for a space before it and none after it, so it clings to the
        // following word. Matching on phonemes as well as on surfaces catches marks such as （ or 【
        // that only the table turns into "(" or "[".
        if (among(word.surface, openingSurfaces) || among(phonemes, openingPhonemes)) {
            if (!tokens.empty()) tokens.back().space = true;
            tokens.push_back({std::move(phonemes), false});
        } else if (among(word.surface, closingSurfaces) || among(phonemes, closingPhonemes)) {
            // Takes back the space the previous word was given, so です and 。 come out as "desɨ."
            // with the space after the stop.
            if (!tokens.empty()) tokens.back().space = false;
            tokens.push_back({std::move(phonemes), true});
        } else {
            // Must be computed before the phonemes are moved into the token. A word that is itself
            // a space, such as ・, gets no second one.
            const bool space = phonemes != " ";
            tokens.push_back({std::move(phonemes), space});
        }
    }
    // A literal っ can only come from a symbol word, where characters without a table entry are
    // copied as they are; the hiragana path has already turned it into "ʔ" or nothing.
    for (auto& token : tokens) {
        for (auto at = token.surface.find("っ"); at != std::string::npos; at = token.surface.find("っ", at)) {
            token.surface.erase(at, std::string_view("っ").size());
        }
    }
    return tokens;
}

std::string JapaneseCutlet::romajiWord(const Word& word) {
    // Tested first, so Latin words and ASCII punctuation keep their text whatever their category
    // or reading. An empty surface also counts as ASCII and yields an empty string.
    if (isAscii(word.surface)) return word.surface;
    if (word.charType == symbolType) {
        std::string result;
        for (const auto& character : StringUtils::characters(word.surface))
            result += kanaReading(character).value_or(character);
        return result;
    }
    if (word.charType != hiraganaType) return {};
    const auto kana = StringUtils::characters(word.hira);
    std::string result;
    // Every kana is mapped once with its neighbours, and a pair must be voiced by just one of its
    // halves. In きょう, き yields nothing because きょ is in the table, ょ yields "kʲo" for the pair,
    // and う yields "ɯ".
    for (std::size_t i = 0; i < kana.size(); ++i) {
        result += singleMapping(i > 0 ? std::optional(kana[i - 1]) : std::nullopt, kana[i],
                                i + 1 < kana.size() ? std::optional(kana[i + 1]) : std::nullopt);
    }
    return result;
}

// The two strings are matched by position, so they must keep equal length and order. A kana that
// is already voiced, or has no voiced form, gives nullopt.
std::optional<std::string> JapaneseCutlet::addDakuten(const std::string& character) {
    static const auto plain = StringUtils::characters("かきくけこさしすせそたちつてとはひふへほ");
    static const auto voiced = StringUtils::characters("がぎぐげござじずぜぞだぢづでどばびぶべぼ");
    const auto found = std::find(plain.begin(), plain.end(), character);
    if (found == plain.end()) return std::nullopt;
    return voiced[static_cast<std::size_t>(found - plain.begin())];
}

std::string JapaneseCutlet::singleMapping(const std::optional<std::string>& previous, const std::string& current,
                                          const std::optional<std::string>& next) {
    // Repetition marks look back one kana only. In いすゞ the mark sees す, voices it to ず and yields
    // "zɨ". With no kana before it, or with 々 and 〃, the result is empty.
    if (among(current, odoriji)) {
        if (!previous) return {};
        if (current == "ゝ" || current == "ヽ") return kanaReading(*previous).value_or("");
        if (current == "ゞ" || current == "ヾ") {
            const auto voiced = addDakuten(*previous);
            return voiced ? kanaReading(*voiced).value_or("") : std::string();
        }
        return {};
    }
    // The order of the next tests matters: the second half of a known pair speaks for both, the
    // first half stays silent, and only then are pairs missing from the table considered.
    if (previous) {
        if (const auto pair = kanaReading(*previous + current)) return *pair;
    }
    if (next && kanaReading(current + *next)) return {};
    // For a pair the table lacks, the final vowel is cut and the small kana's reading added: ふゃ is
    // "ɸɯ" without "ɯ" plus "ja", giving "ɸja". This call covers both kana.
    if (next && among(*next, sutegana)) {
        if (current == "っ") return {};
        return withoutLastCharacter(kanaReading(current).value_or("")) + kanaReading(*next).value_or("");
    }
    // The small kana was already voiced by the call for the kana before it, so reading it here
    // would double the sound. One that opens a word is silent as well, unless another small kana
    // follows.
    if (among(current, sutegana)) return {};
    if (current == "ー") return "ː";
    if (current == "っ") return "ʔ";
    if (current == "ん") return moraicNasal(next);
    return kanaReading(current).value_or("");
}

std::string JapaneseCutlet::removingSpacesAroundGlottalStop(std::string_view text) {
    const auto characters = StringUtils::characters(text);
    std::string result;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto& character = characters[i];
        if (character != " ") {
            result += character;
            continue;
        }
        // Neighbours are taken from the input, not from the result, so dropping one space does not
        // affect the decision on the next.
        const std::string* previous = i > 0 ? &characters[i - 1] : nullptr;
        const std::string* next = i + 1 < characters.size() ? &characters[i + 1] : nullptr;
        bool keep = false;
        // A space before "ʔ" survives only at the start of the text or after listed punctuation:
        // "i ʔte" becomes "iʔte", while ", ʔte" keeps its space.
        if (next && *next == "ʔ") {
            keep = !previous || among(*previous, punctuationBeforeGlottalStop);
        } else if (!previous || *previous != "ʔ") {
            keep = true;
        } else {
            // After "ʔ" the space goes unless an opening quote follows; a trailing space goes too,
            // as there is no next character.
            keep = next && among(*next, openersAfterGlottalStop);
        }
        if (keep) result += ' ';
    }
    return result;
}

}  // namespace sonwright
