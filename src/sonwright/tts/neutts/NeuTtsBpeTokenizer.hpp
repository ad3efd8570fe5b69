#pragma once
// The byte-level BPE tokenizer of the NeuTts language model, read from its "tokenizer.json":
// text is split with the file's split pattern (or the GPT-2 pattern), every UTF-8 byte of a
// piece becomes its printable GPT-2 character, the merges join them by priority and the
// vocabulary gives the ids.
//
//     NeuTtsBpeTokenizer tokenizer(folder / "tokenizer.json");
//     auto ids = tokenizer.encode("Hello world");      // pieces "Hello", "Ġworld"
//     auto speech0 = tokenizer.addedTokens().at("<|speech_0|>");
//
// Encoding only; added tokens are not recognised inside the text. Immutable after
// construction; encode may run on any number of threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

enum class NeuTtsTokenizerErrorKind { malformedTokenizerJson };

class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public KindedError<NeuTtsTokenizerErrorKind> {
    public:
        // "Malformed tokenizer.json: " + detail.
        static TokenizerError malformedTokenizerJson(std::string detail) {
            return TokenizerError(Kind::malformedTokenizerJson, "Malformed tokenizer.json: " + detail, detail);
        }
        using KindedError::detail;

    private:
        using KindedError::KindedError;
    };

    using Ids = std::unordered_map<std::string, std::int64_t>;

    // The GPT-2 split pattern, used when the file names none.
    static constexpr std::string_view defaultSplitPattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    // Reads "model.vocab" (entries whose value is not an integer skipped), "model.merges"
    // (strings or pairs of strings), "added_tokens" (objects without a string "content" and
    // an integer "id" skipped) and the split pattern. Throws std::filesystem::filesystem_error
    // when the file cannot be read, nlohmann::json::parse_error when it is not JSON,
    // TokenizerError "root is not an object", "missing model.vocab", "missing model.merges",
    // and "invalid split pattern: " + the regular expression error for a pattern that does
    // not compile.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);
    ~NeuTtsBpeTokenizer();
    NeuTtsBpeTokenizer(const NeuTtsBpeTokenizer&) = delete;
    NeuTtsBpeTokenizer& operator=(const NeuTtsBpeTokenizer&) = delete;

    // The ids of every piece of `text` found in the vocabulary, in order; pieces without an
    // id are dropped. Throws TokenizerError naming the file only when the file's split pattern
    // runs past ICU's match limits on this text (a pattern that backtracks without end); the
    // default pattern never does.
    std::vector<std::int64_t> encode(std::string_view text) const;

    const Ids& vocab() const;
    const Ids& addedTokens() const;

    // The pattern of "pre_tokenizer" when it is a "Split" with a "Regex" pattern, else of the
    // first such entry of its "pretokenizers"; nullopt when there is none.
    static std::optional<std::string> extractSplitPattern(const nlohmann::json& root);

private:
    // The limits the split pattern runs under, in ICU's units: a budget of match steps for the
    // whole text (splitTimeBase, plus one per splitTextPerTimeUnit UTF-16 units of text; one
    // unit is some ten thousand steps, about half a millisecond here) and a backtracking stack
    // of splitStackLimit bytes.
    static constexpr std::int32_t splitTimeBase = 100;
    static constexpr std::int32_t splitTextPerTimeUnit = 64;
    static constexpr std::int32_t splitStackLimit = 8 << 20;
    static std::int32_t splitTimeLimit(std::int32_t textLength);

    struct Index;
    std::unique_ptr<const Index> index_;
};

}  // namespace sonwright
