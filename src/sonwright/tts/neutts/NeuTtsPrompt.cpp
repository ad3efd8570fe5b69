/*
 * Builds the id sequence the language model continues and turns generated ids back into codec
 * codes. A speaker file is parsed and checked first; its transcript and the input text are then
 * cleaned and encoded, framed by special tokens and followed by the recording's codes shifted into
 * the speech ids. Reading codes back undoes that same shift, so both directions depend on the id
 * of "<|speech_0|>". Bad input ends in a typed error rather than a shortened or altered prompt.
 */
#include "sonwright/tts/neutts/NeuTtsPrompt.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/shared/IcuStrings.hpp"
#include "sonwright/shared/JsonNumbers.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsConstants.hpp"
#include "sonwright/tts/shared/FileBytes.hpp"

namespace sonwright {

namespace {

using PromptError = NeuTtsPrompt::PromptError;

template <class Names>
std::string joined(const Names& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// The search resumes behind the inserted text, so a replacement that contains `find` is not
// replaced again. `find` must not be empty, since an empty string matches at every position and
// the loop would not end.
void replaceAll(std::string& text, std::string_view find, std::string_view replacement) {
    for (auto at = text.find(find); at != std::string::npos; at = text.find(find, at + replacement.size())) {
        text.replace(at, find.size(), replacement);
    }
}

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
}

void append(std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& more) { ids.insert(ids.end(), more.begin(), more.end()); }

// A code that would give an id outside the speech tokens.
void requireSpeechCodes(const std::vector<std::int64_t>& codes, const std::filesystem::path& file) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Code 65,535 passes and 65,536 throws; the message names the first bad code and its
        // index.
        if (codes[i] < 0 || codes[i] >= NeuTtsConstants::codebookSize) {
            throw PromptError::invalidSpeakerReference(file, "code " + std::to_string(codes[i]) + " at index " + std::to_string(i) +
                                                                 " lies outside 0 … " +
                                                                 std::to_string(NeuTtsConstants::codebookSize - 1));
        }
    }
}

}  // namespace

PromptError PromptError::unknownSpeaker(const std::string& name) {
    return PromptError(Kind::unknownSpeaker, "Unknown speaker '" + name + "'. Available: " + joined(NeuTtsConstants::speakers), name);
}

PromptError PromptError::unknownEmotion(const std::string& name) {
    return PromptError(Kind::unknownEmotion, "Unknown emotion '" + name + "'. Available: " + joined(NeuTtsConstants::emotions), name);
}

PromptError PromptError::missingSpecialToken(const std::string& token) {
    return PromptError(Kind::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary", token);
}

PromptError PromptError::promptTooLong(std::int64_t count, std::int64_t limit) {
    return PromptError(Kind::promptTooLong, "Prompt is " + std::to_string(count) + " tokens; prefill window is " +
                                                std::to_string(limit) + ". Use shorter text.");
}

PromptError PromptError::invalidSpeakerReference(const std::filesystem::path& file, const std::string& detail) {
    return PromptError(Kind::invalidSpeakerReference, "Speaker reference " + file.string() + " is unusable: " + detail, detail, file);
}

NeuTtsPrompt::SpeakerReference NeuTtsPrompt::SpeakerReference::load(const std::filesystem::path& file) {
    const FileBytes bytes = readWholeFile(file);
    const auto json = platform::JsonInput::parse(
        bytes.text(), [&](const std::string& reason) { throw PromptError::invalidSpeakerReference(file, reason); });
    // find() on a non-object gives end(), so without this check a top-level array would be
    // reported as a missing "codes" key.
    if (!json.is_object()) throw PromptError::invalidSpeakerReference(file, "not a JSON object");
    const auto codes = json.find("codes");
    const auto text = json.find("text");
    // The end() test has to come first, because the iterator may be dereferenced only when the key
    // was found.
    if (codes == json.end() || !codes->is_array()) throw PromptError::invalidSpeakerReference(file, "missing array \"codes\"");
    if (text == json.end() || !text->is_string()) throw PromptError::invalidSpeakerReference(file, "missing string \"text\"");
    SpeakerReference reference;
    reference.codes.reserve(codes->size());
    for (const auto& code : *codes) {
        const auto value = JsonNumbers::int64Value(code);
        if (!value) throw PromptError::invalidSpeakerReference(file, "code " + platform::JsonInput::excerpt(code) + " is not an integer");
        reference.codes.push_back(*value);
    }
    // An empty "codes" array passes this check too; such a reference adds no speech ids to the
    // prompt.
    requireSpeechCodes(reference.codes, file);
    reference.text = text->get<std::string>();
    return reference;
}

// The quotes need their own step because NFKC leaves curly ones alone; it folds compatibility
// forms, such as the ligature "ﬁ" into "fi". If ICU reports a failure, the text with straightened
// quotes is returned instead of an error.
std::string NeuTtsPrompt::cleanText(std::string_view text) {
    std::string cleaned(text);
    replaceAll(cleaned, "\u2018", "'");
    replaceAll(cleaned, "\u2019", "'");
    replaceAll(cleaned, "\u201C", "\"");
    replaceAll(cleaned, "\u201D", "\"");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return cleaned;
    const auto normalized = nfkc->normalize(icu::UnicodeString::fromUTF8(cleaned), status);
    if (U_FAILURE(status)) return cleaned;
    return utf8String(normalized);
}

std::int64_t NeuTtsPrompt::special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token) {
    if (const auto added = tokenizer.addedTokens().find(token); added != tokenizer.addedTokens().end()) return added->second;
    if (const auto piece = tokenizer.vocab().find(token); piece != tokenizer.vocab().end()) return piece->second;
    throw PromptError::missingSpecialToken(token);
}

std::vector<std::int64_t> NeuTtsPrompt::buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                                 const SpeakerReference& reference, std::string_view emotion) {
    const auto& emotions = NeuTtsConstants::emotions;
    // Runs before any encoding, and also ensures that only names from the fixed list are used to
    // form an emotion token below.
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end()) {
        throw PromptError::unknownEmotion(std::string(emotion));
    }
    const auto transcript = cleanText(reference.text);
    const auto cleaned = cleanText(text);

    std::vector<std::int64_t> textIds;
    if (emotion == "neutral") {
        // Encoding one string lets the tokenizer see the joining space and the words on both sides
        // of it: "Hi." and "Hello" go in as "Hi. Hello". The other branch adds no such space.
        textIds = tokenizer.encode(transcript + " " + cleaned);
    } else {
        // "happy" becomes "<|HAPPY|>", which must exist in the tokenizer or special() throws.
        textIds.push_back(special(tokenizer, "<|" + upper(emotion) + "|>"));
        append(textIds, tokenizer.encode(transcript));
        append(textIds, tokenizer.encode(cleaned));
    }

    const auto speech0 = special(tokenizer, "<|speech_0|>");
    // Checked again although load() did so, because a caller can fill a SpeakerReference by hand.
    // The literal stands where the message would show a file path.
    requireSpeechCodes(reference.codes, "the speaker reference");
    const auto start = special(tokenizer, "<|TEXT_PROMPT_START|>");
    const auto end = special(tokenizer, "<|TEXT_PROMPT_END|>");
    const auto speechStart = special(tokenizer, "<|SPEECH_GENERATION_START|>");

    std::vector<std::int64_t> ids;
    // The 3 counts the framing tokens: 40 text ids and 500 codes give 543 ids.
    ids.reserve(textIds.size() + 3 + reference.codes.size());
    ids.push_back(start);
    append(ids, textIds);
    ids.push_back(end);
    ids.push_back(speechStart);
    // Relies on the speech tokens having consecutive ids, so code 5 is the id of "<|speech_0|>"
    // plus 5.
    for (const auto code : reference.codes) ids.push_back(speech0 + code);
    const auto count = static_cast<std::int64_t>(ids.size());
    // 768 ids pass and 769 throw. The synthesizer copies the ids into an array of exactly this
    // length, so this limit also keeps that copy in bounds.
    if (count > NeuTtsConstants::prefillLength) throw PromptError::promptTooLong(count, NeuTtsConstants::prefillLength);
    return ids;
}

// Order is kept, and ids outside the speech range, such as those of text pieces, disappear without
// an error. The result may therefore be empty, which the caller has to handle.
std::vector<std::int64_t> NeuTtsPrompt::extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int64_t>& ids) {
    const auto speech0 = special(tokenizer, "<|speech_0|>");
    std::vector<std::int64_t> codes;
    for (const auto id : ids) {
        // Compared without forming id − speech0, which could overflow.
        if (id >= speech0 && id - speech0 < NeuTtsConstants::codebookSize) codes.push_back(id - speech0);
    }
    return codes;
}

}  // namespace sonwright
