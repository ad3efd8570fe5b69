#pragma once
// The library's object-level entry to the text normalization engine: spoken-to-written and
// written-to-spoken normalization of texts and of recognition results, and the engine's
// custom rules.
//
//     auto& normalizer = sonwright::TextNormalizer::shared();
//     normalizer.addRule("gonna", "going to");
//     std::string written = normalizer.normalizeSentence("i'm gonna pay twenty dollars");
//
// Before sentence normalization, words that the engine would read as symbols ("period",
// "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent") are hidden when the
// lexical tagger says they are ordinary words of the sentence («the trial period ended»),
// and put back afterwards. Each occurrence is judged where it stands, and a mark typed
// against the word («period,», «"dot"») stays visible to the engine. Nothing throws: where
// the engine refuses a text (invalid UTF-8), the text comes back unchanged. A text holding a
// NUL character is normalized up to it.
//
// Thread safety: instances keep no mutable state; every operation may run on any thread at
// once. Custom rules live in the engine's one process-wide store, shared by every instance.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace sonwright {

struct ASRResult;
class LexicalTagger;

class TextNormalizer final {
public:
    // The instance callers normally use, created on first use, with the default tagger.
    static TextNormalizer& shared();

    // With the rule-based default tagger (RuleBasedLexicalTagger).
    TextNormalizer();
    explicit TextNormalizer(std::shared_ptr<const LexicalTagger> tagger);
    ~TextNormalizer();

    const bool isNativeAvailable = true;
    bool isTnAvailable() const { return true; }

    // The written form of the whole text read as one span; no masking.
    std::string normalize(const std::string& text) const;
    // The written form of a sentence (window of 16 tokens), with masking.
    std::string normalizeSentence(const std::string& text) const;
    // The same with a window of `maxSpanTokens` tokens (0 means 16).
    std::string normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const;
    // The spoken form of the whole text read as one span, and of a sentence; no masking.
    std::string tnNormalize(const std::string& text) const;
    std::string tnNormalizeSentence(const std::string& text) const;

    // `result` with its text normalized as normalizeSentence does. When the text changes, the
    // performance metrics are dropped (they describe the recognition, not the new text) and
    // every other field, token timings included, is kept; otherwise `result` comes back whole.
    ASRResult normalize(const ASRResult& result) const;

    void addRule(const std::string& spoken, const std::string& written) const;
    // True when a rule with that spoken form (any letter case) was removed.
    bool removeRule(const std::string& spoken) const;
    void clearRules() const;
    std::size_t ruleCount() const;

    // The engine's version ("0.3.0").
    std::optional<std::string> version() const;

private:
    struct MaskedText;
    MaskedText maskAmbiguousWords(const std::string& text) const;
    std::string normalizeMasked(const std::string& text, std::uint32_t maxSpanTokens) const;

    std::shared_ptr<const LexicalTagger> tagger_;
};

}  // namespace sonwright
