#pragma once
// The token sequence the NeuTts language model continues: the text part (an optional emotion
// token, the speaker's reference transcript and the input text, BPE-encoded) framed by
// special tokens, then the speaker's reference recording as speech tokens; and the way back
// from generated ids to codec codes.
//
//     auto reference = NeuTtsPrompt::SpeakerReference::load(repo / "samples/emily.json");
//     auto ids = NeuTtsPrompt::buildIds(tokenizer, "Hello there.", reference, "happy");
//     auto codes = NeuTtsPrompt::extractCodes(tokenizer, generated);
//
// Static operations without state; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

class NeuTtsBpeTokenizer;

enum class NeuTtsPromptErrorKind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong, invalidSpeakerReference };

struct NeuTtsPrompt {
    NeuTtsPrompt() = delete;

    class PromptError : public KindedError<NeuTtsPromptErrorKind> {
    public:
        // "Unknown speaker '<name>'. Available: emily, paul, sophie, steven".
        static PromptError unknownSpeaker(const std::string& name);
        // "Unknown emotion '<name>'. Available: angry, disgusted, …, surprised".
        static PromptError unknownEmotion(const std::string& name);
        // "Special token <token> missing from tokenizer vocabulary".
        static PromptError missingSpecialToken(const std::string& token);
        // "Prompt is <count> tokens; prefill window is <limit>. Use shorter text."
        static PromptError promptTooLong(std::int64_t count, std::int64_t limit);
        // "Speaker reference <file> is unusable: <detail>".
        static PromptError invalidSpeakerReference(const std::filesystem::path& file, const std::string& detail);

        // The name, token or detail the case carries.
        using KindedError::detail;
        // The speaker file of invalidSpeakerReference.
        using KindedError::location;

    private:
        using KindedError::KindedError;
    };

    // A speaker's reference recording as codec codes (time order) and its transcript. JSON:
    // {"codes": [...], "text": "..."}, both required, other keys ignored.
    struct SpeakerReference {
        std::vector<std::int64_t> codes;
        std::string text;

        // Reads and decodes `file`. Throws std::filesystem::filesystem_error when it cannot be
        // read, nlohmann::json::parse_error when it is not JSON, and PromptError
        // invalidSpeakerReference naming the file for a missing or mistyped key or a code
        // outside 0 … 65,535 (it would make an id outside the speech tokens).
        static SpeakerReference load(const std::filesystem::path& file);

        bool operator==(const SpeakerReference&) const = default;
    };

    // The prompt ids: "<|TEXT_PROMPT_START|>", the text ids, "<|TEXT_PROMPT_END|>",
    // "<|SPEECH_GENERATION_START|>", then "<|speech_0|>" + each reference code. Text ids:
    // for "neutral" the cleaned transcript and text encoded as one string joined by a space;
    // for another emotion its token "<|EMOTION|>", then the two encoded apart. Cleaning: curly
    // quotes and apostrophes straightened, then NFKC. Throws PromptError: unknownEmotion
    // (exact names only), missingSpecialToken (added tokens searched before the vocabulary),
    // invalidSpeakerReference for a code outside 0 … 65,535, promptTooLong past 768 ids.
    static std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                              const SpeakerReference& reference, std::string_view emotion);

    // The codec codes among `ids`: id − id("<|speech_0|>") where that lies in 0 … 65,535;
    // other ids are dropped. Throws PromptError missingSpecialToken.
    static std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int64_t>& ids);

    // The id of a special token: among the added tokens first, then in the vocabulary.
    // Throws PromptError missingSpecialToken.
    static std::int64_t special(const NeuTtsBpeTokenizer& tokenizer, const std::string& token);

    // Straight quotes for curly ones, then NFKC.
    static std::string cleanText(std::string_view text);
};

}  // namespace sonwright
