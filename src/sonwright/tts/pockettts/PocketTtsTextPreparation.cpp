// Text preparation and chunking of PocketTtsSynthesizer: cleaning and normalizing text,
// cutting it into chunks that fit the token budget and the key-value cache, the budgets and
// frame estimates, token embedding and the small step-input arrays.

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/StringUtils.hpp"
#include "sonwright/shared/UnicodeText.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstants.hpp"
#include "sonwright/tts/pockettts/PocketTtsConstantsBundle.hpp"
#include "sonwright/tts/pockettts/PocketTtsLanguage.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "sonwright/tts/pockettts/SentencePieceTokenizer.hpp"
#include "sonwright/shared/UnicodeCharacter.hpp"

namespace sonwright {

namespace {

using Strings = std::vector<std::string>;

// The first scalar of a character; U+FFFD for an invalid or empty one.
UChar32 firstScalar(std::string_view character) {
    if (character.empty()) return 0xFFFD;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(character.data());
    std::int32_t next = 0;
    UChar32 c;
    // U8_NEXT stores a negative value for an ill-formed sequence, which the next line turns into
    // U+FFFD.
    U8_NEXT(bytes, next, static_cast<std::int32_t>(character.size()), c);
    return c < 0 ? 0xFFFD : c;
}

// These tests look at the first scalar alone, so an accented letter built from a base and a
// combining mark counts by its base. The U+FFFD given for empty or invalid input has none of these
// properties, so each test answers false for it.
bool isWhitespace(std::string_view character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_WHITE_SPACE); }
bool isLetter(std::string_view character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_ALPHABETIC); }
bool isUppercase(std::string_view character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_UPPERCASE); }
// Accepts any numeric type, so "½" counts as well as "5".
bool isNumeric(std::string_view character) {
    return u_getIntPropertyValue(firstScalar(character), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The whole view is compared, so only the ASCII marks match; full-width or other Unicode
// punctuation does not split or end anything.
bool isClauseMark(std::string_view character) { return character == "," || character == ";" || character == ":"; }
bool isSentenceMark(std::string_view character) { return character == "." || character == "!" || character == "?"; }

std::string_view trimWhitespace(std::string_view text) { return UnicodeText::trimmingWhitespace(text); }
std::string_view trimWhitespaceAndNewlines(std::string_view text) { return UnicodeText::trimmingWhitespaceAndNewlines(text); }

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty one would be found at each step and the
// loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The pieces between single spaces, empty ones dropped.
Strings spaceSeparatedWords(std::string_view text) {
    Strings words;
    std::size_t start = 0;
    // The bound includes text.size() so that the last piece is handled; start then becomes size +
    // 1 and ends the loop. Only the space character separates, so a tab or newline would stay
    // inside a word. "a  b " gives "a" and "b".
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string joined(const Strings& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// Every run of "\s" (the White_Space scalars) replaced by one space. ASCII text, most of
// what is spoken, takes a plain pass over its bytes, where "\s" is tab to carriage return
// and the space; other text goes through the pattern, compiled once, one matcher per thread.
std::string collapseWhitespaceRuns(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string result;
        result.reserve(text.size());
        bool inRun = false;
        for (const char c : text) {
            const bool space = c == ' ' || (c >= '\t' && c <= '\r');
            if (!space) {
                result += c;
            } else if (!inRun) {
                result += ' ';
            }
            // Remembering whether the previous byte was a space makes only the first of a run
            // write one: "a \t b" becomes "a b".
            inRun = space;
        }
        return result;
    }
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(u"\\s+", 0, status));
        if (U_FAILURE(status)) fatalError("PocketTtsSynthesizer: invalid whitespace pattern", "PocketTtsSynthesizer");
        return compiled;
    }();
    // A compiled pattern can be shared between threads, but a matcher holds the state of a match
    // and cannot, hence one for each thread.
    thread_local std::unique_ptr<icu::RegexMatcher> matcher = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> made(pattern->matcher(status));
        if (U_FAILURE(status)) fatalError("PocketTtsSynthesizer: cannot make a regex matcher", "PocketTtsSynthesizer");
        return made;
    }();
    // The matcher refers to this string instead of copying it, so it has to be a named local that
    // outlives the replacement.
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    matcher->reset(input);
    const icu::UnicodeString replaced = matcher->replaceAll(u" ", status);
    static const icu::UnicodeString nothing;
    // The matcher outlives this call while `input` does not, so it is pointed at a static empty
    // string before returning. This must also happen on failure, which is why the status is
    // checked afterwards.
    matcher->reset(nothing);
    // A failed replacement gives back the text with its whitespace unchanged.
    if (U_FAILURE(status)) return text;
    return utf8String(replaced);
}

// Cleaning steps 1 to 4, shared by normalizeText and chunkTextWithMetadata.
std::string cleanText(std::string_view input, PocketTtsLanguage language) {
    std::string text(trimWhitespaceAndNewlines(input));
    replaceAll(text, "\u2018", "'");
    replaceAll(text, "\u2019", "'");
    replaceAll(text, "\u201C", "\"");
    replaceAll(text, "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        replaceAll(text, "\u00AB", "\"");
        replaceAll(text, "\u00BB", "\"");
        replaceAll(text, "\u00A0", " ");
        replaceAll(text, "\u202F", " ");
    }
    // Collapsing comes last because the replacements above can put spaces next to each other. It
    // also turns newlines and tabs into spaces, which spaceSeparatedWords relies on, since it
    // splits at spaces alone.
    return collapseWhitespaceRuns(text);
}

// Entries are lower case and without their period, the form periodContinues looks up. The French
// set replaces the general one instead of extending it, so "prof." keeps a sentence open in other
// languages but not in French.
const std::unordered_set<std::string>& abbreviationsFor(PocketTtsLanguage language) {
    static const std::unordered_set<std::string> abbreviations = {
        "dr",  "mr",  "mrs",  "ms",   "prof", "sr",     "jr",  "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt", "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    static const std::unordered_set<std::string> frenchAbbreviations = {
        "m",   "mm",   "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr", "drs", "pr",  "prs", "me",
        "mes", "st",   "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op", "cit", "ndlr", "nb", "p",
        "pp",  "vol",  "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no", "nos"};
    return language == PocketTtsLanguage::french24L ? frenchAbbreviations : abbreviations;
}

// Whether a "." just appended to `sentence` leaves the sentence open.
bool periodContinues(const std::string& sentence, std::optional<std::string_view> nextCharacter,
                     PocketTtsLanguage language) {
    std::string_view trimmed = trimWhitespace(sentence);
    // Removes just the period that was appended, so "See Dr." leaves "Dr" as the last word, which
    // is found in lower case as "dr".
    if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
    const Strings words = spaceSeparatedWords(trimmed);
    const std::string lastWord = words.empty() ? std::string() : words.back();
    if (abbreviationsFor(language).contains(UnicodeCharacter::lowercased(lastWord))) return true;
    const auto characters = StringUtils::characterViews(lastWord);
    // A single capital is taken for an initial, as in "J. Smith". The same rule keeps "Plan B."
    // open, so the text after it joins that sentence.
    if (characters.size() == 1 && isUppercase(characters[0])) return true;
    // A numeral directly after the period means a number such as "3.14". In "in 1999. 5 people"
    // the next character is a space, so the sentence ends there. At the end of the text there is
    // no next character and the answer is false.
    return nextCharacter && isNumeric(*nextCharacter);
}

std::size_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer) {
    return text.empty() ? 0 : tokenizer.encode(text).size();
}

// The cache budget part of `fits`, for a normalized text of `tokens` tokens.
bool fitsCache(std::string_view normalized, std::size_t tokens, std::optional<int> voiceCachePosition) {
    if (!voiceCachePosition) return true;
    return static_cast<std::int64_t>(*voiceCachePosition) + static_cast<std::int64_t>(tokens) +
               PocketTtsSynthesizer::estimateRequiredCacheFrames(normalized) <=
           PocketTtsConstants::kvCacheMaxLen;
}

}  // namespace

// Produces the text to be tokenized together with a frame count chosen by its length. A whole
// sentence is cleaned, loses trailing clause marks, gets a capital and ends in a sentence mark:
// "hello," becomes "Hello.". A mid-sentence piece is only cleaned, so that it reads on from the
// piece before it. Cleaning text that is already clean changes nothing, so callers may pass
// cleaned text.
PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view input, bool isMidSentence,
                                                                         PocketTtsLanguage language) {
    std::string text = cleanText(input, language);
    if (!isMidSentence) {
        // Runs until no clause mark is last, so "wait,;" loses both. It has to come before the
        // final period is added, or the result would end in ",.".
        while (!text.empty() && isClauseMark(StringUtils::lastCharacter(text))) {
            text.resize(text.size() - StringUtils::lastCharacter(text).size());
        }
        text = std::string(trimWhitespace(text));
        const auto characters = StringUtils::characterViews(text);
        if (!characters.empty() && isLetter(characters[0])) {
            // The string is rebuilt because the upper-case form can have a different byte length.
            // Text that starts with a quote or a digit keeps its case.
            text = UnicodeCharacter::uppercased(characters[0]) + text.substr(characters[0].size());
        }
        // Any other last character gets a period, a closing quote included. Empty text stays empty
        // here.
        if (!text.empty() && !isSentenceMark(StringUtils::lastCharacter(text))) text += '.';
    }
    const std::size_t words = spaceSeparatedWords(text).size();
    if (!isMidSentence && words < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
        // The leading spaces are part of the returned text, so whatever tokens they produce count
        // in fits. They add no words to the frame estimates. A mid-sentence piece skips this
        // however short it is.
        return {std::string(8, ' ') + text, PocketTtsConstants::shortTextPadFrames};
    }
    return {std::move(text), PocketTtsConstants::longTextExtraFrames};
}

// Walks the characters and closes a sentence at each ".", "!" or "?", except at a period that
// periodContinues keeps open. "Hi Dr. Lee. Bye!" gives "Hi Dr. Lee." and "Bye!". The marks stay
// with their sentence, and pieces that are blank after trimming are dropped.
std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, PocketTtsLanguage language) {
    Strings sentences;
    std::string current;
    const auto characters = StringUtils::characterViews(text);
    const auto emit = [&] {
        // The view points into `current`, so it must be copied into the list before `current` is
        // cleared.
        const std::string_view trimmed = trimWhitespace(current);
        if (!trimmed.empty()) sentences.emplace_back(trimmed);
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        // Appended before the test because periodContinues expects the period to be in the text
        // already.
        current += character;
        if (!isSentenceMark(character)) continue;
        if (character == ".") {
            const auto next = i + 1 < characters.size() ? std::optional(characters[i + 1]) : std::nullopt;
            if (periodContinues(current, next, language)) continue;
        }
        emit();
    }
    // Keeps a tail that has no closing mark, or whose last period was held open.
    emit();
    return sentences;
}

// Cuts after each ",", ";" or ":" and keeps the mark at the end of its clause. "1,000, then go"
// gives "1,000," and "then go". The exception for numerals covers the comma only, so "10:30" is
// cut after the colon.
std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    Strings clauses;
    std::string current;
    const auto characters = StringUtils::characterViews(text);
    const auto emit = [&] {
        const std::string_view trimmed = trimWhitespace(current);
        if (!trimmed.empty()) clauses.emplace_back(trimmed);
        current.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        current += character;
        if (!isClauseMark(character)) continue;
        // A comma between numerals separates thousands.
        if (character == "," && i > 0 && i + 1 < characters.size() && isNumeric(characters[i - 1]) &&
            isNumeric(characters[i + 1])) {
            continue;
        }
        emit();
    }
    emit();
    return clauses;
}

// Measures the text as it would be spoken as a whole sentence, so an added period and leading
// spaces count too. Both limits must hold: the token count against maxTokens, and tokens plus
// voice and estimated frames against the cache.
bool PocketTtsSynthesizer::fits(std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
                                std::optional<int> voiceCachePosition, PocketTtsLanguage language) {
    const std::string normalized = normalizeText(text, false, language).text;
    const std::size_t tokens = tokenCount(normalized, tokenizer);
    return static_cast<std::int64_t>(tokens) <= maxTokens && fitsCache(normalized, tokens, voiceCachePosition);
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens, std::optional<int> voiceCachePosition,
                                                                     PocketTtsLanguage language) {
    const Strings words = spaceSeparatedWords(text);
    // A single word cannot be cut further and is returned as it is, even if it exceeds the budget.
    if (words.size() < 2) return {std::string(text)};
    const auto fitting = [&](const std::string& piece) {
        return fits(piece, tokenizer, maxTokens, voiceCachePosition, language);
    };

    std::vector<Strings> chunks;
    Strings current;
    for (const std::string& word : words) {
        Strings candidate = current;
        candidate.push_back(word);
        // The first word of a chunk is accepted without a test. Otherwise a word that does not fit
        // alone could never be placed; as it is, it becomes a chunk of its own that may exceed the
        // limits.
        if (current.empty() || fitting(joined(candidate))) {
            current = std::move(candidate);
        } else {
            chunks.push_back(std::move(current));
            current = {word};
        }
    }
    if (!current.empty()) chunks.push_back(std::move(current));

    // A lone word at the end takes the previous chunk's last word along, when both still fit.
    if (chunks.size() >= 2 && chunks.back().size() == 1 && chunks[chunks.size() - 2].size() >= 2) {
        Strings previous = chunks[chunks.size() - 2];
        Strings last = chunks.back();
        last.insert(last.begin(), previous.back());
        previous.pop_back();
        // The shortened chunk is tested again because having fewer words does not guarantee fewer
        // tokens: falling below the short-text threshold makes normalizeText add leading spaces.
        // If either test fails, the copies are dropped and the chunks stay as they were.
        if (fitting(joined(previous)) && fitting(joined(last))) {
            chunks[chunks.size() - 2] = std::move(previous);
            chunks.back() = std::move(last);
        }
    }
    Strings pieces;
    pieces.reserve(chunks.size());
    for (const auto& chunk : chunks) pieces.push_back(joined(chunk));
    return pieces;
}

// Packs clauses greedily into parts that fit, and cuts a clause at its words only when it does not
// fit by itself. The order of the text is kept, and at least one part is returned.
std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens,
                                                                      std::optional<int> voiceCachePosition,
                                                                      PocketTtsLanguage language) {
    const auto fitting = [&](const std::string& piece) {
        return fits(piece, tokenizer, maxTokens, voiceCachePosition, language);
    };
    Strings parts;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fitting(candidate)) {
            current = candidate;
            continue;
        }
        // The part collected so far goes out before the clause that did not fit, which keeps the
        // order. The clear that follows gives the moved-from string a known empty state.
        if (!current.empty()) parts.push_back(std::move(current));
        current.clear();
        if (fitting(clause)) {
            current = clause;
        } else {
            // Word pieces go straight to `parts` and `current` stays empty, so the next clause
            // starts a new part and is not joined to the last word piece.
            for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens, voiceCachePosition, language)) {
                parts.push_back(std::move(piece));
            }
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    if (parts.empty()) parts.emplace_back(sentence);
    return parts;
}

// Works from coarse to fine and then packs again. Text that fits whole becomes one chunk;
// otherwise it is cut into sentences, and those that do not fit into parts, after which neighbours
// are joined while both budgets allow. Each chunk records whether it continues a sentence, which
// decides how it is normalized.
std::vector<PocketTtsSynthesizer::TextChunk> PocketTtsSynthesizer::chunkTextWithMetadata(
    std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens,
    std::optional<int> preferredMaxTokens, std::optional<int> voiceCachePosition, PocketTtsLanguage language) {
    // The preferred size limits only how much is packed together and applies to the text before
    // normalization. maxTokens is the limit for the normalized text, and a preferred value at or
    // above it has no effect.
    const std::int64_t packingBudget =
        preferredMaxTokens && *preferredMaxTokens < maxTokens ? *preferredMaxTokens : maxTokens;
    const std::string cleaned = cleanText(text, language);
    if (static_cast<std::int64_t>(tokenCount(cleaned, tokenizer)) <= packingBudget &&
        fits(cleaned, tokenizer, maxTokens, voiceCachePosition, language)) {
        return {TextChunk{cleaned, false}};
    }

    std::vector<TextChunk> pieces;
    for (const std::string& sentence : splitSentences(cleaned, language)) {
        // Only the hard limits are tested here. With a preferred size of 50 and a maximum of 80, a
        // sentence of 60 tokens stays whole if it fits the cache, and is not cut to meet the
        // preference.
        if (fits(sentence, tokenizer, maxTokens, voiceCachePosition, language)) {
            pieces.push_back({sentence, false});
            continue;
        }
        bool first = true;
        for (auto& part : splitOversizedSentence(sentence, tokenizer, maxTokens, voiceCachePosition, language)) {
            // The first part opens the sentence and is normalized like one; the later parts are
            // marked as continuations.
            pieces.push_back({std::move(part), !first});
            first = false;
        }
    }
    // Text without any sentence still gives one chunk, and the packing below can rely on a first
    // piece.
    if (pieces.empty()) return {TextChunk{cleaned, false}};

    std::vector<TextChunk> chunks;
    TextChunk current = std::move(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        TextChunk& piece = pieces[i];
        // Only pieces of the same kind are joined, since one flag covers the whole chunk. For a
        // sentence A, the parts B1, B2 and B3 of a long one, and a sentence C, A may join B1 and
        // B2 may join B3, but B1 never joins B2, nor B3 C.
        bool join = piece.isMidSentence == current.isMidSentence;
        std::string joinedText;
        if (join) {
            joinedText = current.text + " " + piece.text;
            join = static_cast<std::int64_t>(tokenCount(joinedText, tokenizer)) <= packingBudget;
        }
        if (join) {
            // Unlike fits, this normalizes with the chunk's own flag, so joined continuations are
            // measured without the capital, period or leading spaces.
            const std::string normalized = normalizeText(joinedText, current.isMidSentence, language).text;
            const std::size_t tokens = tokenCount(normalized, tokenizer);
            join = static_cast<std::int64_t>(tokens) <= maxTokens && fitsCache(normalized, tokens, voiceCachePosition);
        }
        if (join) {
            current.text = std::move(joinedText);
        } else {
            chunks.push_back(std::move(current));
            current = std::move(piece);
        }
    }
    // The loop stores a chunk only when the next piece does not join it, so the last one is still
    // pending here.
    chunks.push_back(std::move(current));
    return chunks;
}

// Lowers the requested chunk size to what the cache can hold after the voice. Invalid arguments
// throw, so a returned value is at least 1.
int PocketTtsSynthesizer::effectiveMaxTokensPerChunk(int requested, int voiceCachePosition) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voiceCachePosition < 0) {
        throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    }
    constexpr int cacheLength = PocketTtsConstants::kvCacheMaxLen;
    // This bound keeps the result below positive: at the highest accepted position, cacheLength -
    // 2, the subtraction leaves exactly 1.
    if (voiceCachePosition > cacheLength - 2) {
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " + std::to_string(voiceCachePosition) +
                                               " of " + std::to_string(cacheLength) +
                                               " cache positions, leaving too little room for generation");
    }
    return std::min(requested, cacheLength - 1 - voiceCachePosition);
}

// Tells how many cache positions the voice takes up. A snapshot takes precedence over the prompt
// length.
int PocketTtsSynthesizer::voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        const auto& snapshot = *voice.cacheSnapshot;
        if (snapshot.layers.empty()) return static_cast<int>(snapshot.cacheSeqLen);
        std::int64_t largest = snapshot.layers.front().offset;
        // The layers may have different offsets, so the furthest one counts; a smaller value would
        // overstate the room left. The stored sequence length is used only when there are no
        // layers.
        for (const auto& layer : snapshot.layers) largest = std::max(largest, layer.offset);
        return static_cast<int>(largest);
    }
    // A prompt takes one position more than its length, so a length of 125 gives 126. Without a
    // prompt the position is 0.
    return voice.promptLength >= 1 ? static_cast<int>(voice.promptLength + 1) : 0;
}

// Estimates the frames to reserve in the cache from the number of runs of non-whitespace, whatever
// whitespace separates them. Ten words give (10 * 0.5 + 2) * 12.5 = 87.5, rounded up to 88; empty
// text gives 25.
int PocketTtsSynthesizer::estimateRequiredCacheFrames(std::string_view text) {
    std::size_t runs = 0;
    bool inRun = false;
    for (const std::string_view character : StringUtils::characterViews(text)) {
        const bool space = isWhitespace(character);
        if (!space && !inRun) ++runs;
        inRun = !space;
    }
    const double frames = std::ceil((static_cast<double>(runs) * 0.5 + 2.0) * 12.5);
    return std::max(1, static_cast<int>(frames));
}

// Counts a full unit per word where estimateRequiredCacheFrames counts half, and rounds down: ten
// words give 150 against 88, three give 62 against 44. Words are split at spaces only.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const double words = static_cast<double>(spaceSeparatedWords(text).size());
    return static_cast<int>((words + 2.0) * 12.5);
}

// Copies one row of the embedding table for each id, in the order of the ids. The table is a flat
// array with `width` floats per row, so row r begins at r * width.
std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& ids,
                                                                  const PocketTtsConstantsBundle& constants) {
    constexpr std::size_t width = PocketTtsConstants::embeddingDim;
    const std::vector<float>& table = constants.textEmbedTable;
    const auto rows = static_cast<std::int64_t>(table.size() / width);
    std::vector<std::vector<float>> result;
    // An empty table must return here, because the clamp below would otherwise get an upper bound
    // of -1, under its lower bound of 0.
    if (ids.empty() || rows == 0) return result;
    static const AppLogger logger("PocketTtsSynthesizer");
    result.reserve(ids.size());
    for (const int id : ids) {
        std::int64_t row = id;
        if (row < 0 || row >= rows) {
            logger.warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                           "), clamping");
            // An id outside the table takes the nearest row instead of being skipped, so the
            // result keeps one vector per id.
            row = std::clamp<std::int64_t>(row, 0, rows - 1);
        }
        const auto begin = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(row) * width);
        result.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(width));
    }
    return result;
}

namespace {

std::shared_ptr<coreml::MLMultiArray> floatArray(coreml::MLMultiArray::Shape shape, const std::vector<float>& values) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    // Copies at most latentDim values and ignores any beyond them, so the shape passed in must
    // have room for latentDim floats.
    const std::size_t count = std::min<std::size_t>(values.size(), PocketTtsConstants::latentDim);
    // The check avoids calling memcpy with the data pointer of an empty vector, which may be null.
    if (count > 0) std::memcpy(array->dataAs<float>(), values.data(), count * sizeof(float));  // the rest stays zero
    return array;
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& values) {
    return floatArray({PocketTtsConstants::latentDim}, values);
}

std::shared_ptr<coreml::MLMultiArray> PocketTtsSynthesizer::createNaNSequence() {
    auto array = coreml::MLMultiArray::make({1, 1, PocketTtsConstants::latentDim}, coreml::MLMultiArrayDataType::float32);
    // This is the bit pattern of a quiet NaN. NaN is unequal to itself, so code that looks for
    // these values has to use an isnan test and not a comparison.
    std::fill_n(array->dataAs<float>(), PocketTtsConstants::latentDim, std::bit_cast<float>(std::uint32_t{0x7FC00000}));
    return array;
}

// Has the same shape as the array from createNaNSequence, while createBosEmbedding makes one with
// a single dimension. A latent shorter than latentDim is filled up with zeros.
std::shared_ptr<coreml::MLMultiArray> PocketTtsSynthesizer::createSequenceFromLatent(const std::vector<float>& latent) {
    return floatArray({1, 1, PocketTtsConstants::latentDim}, latent);
}

}  // namespace sonwright
