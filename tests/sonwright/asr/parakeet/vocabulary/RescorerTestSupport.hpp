/*
 * Builds ready-made rescorers for tests without loading real models. Constructing the class writes
 * the character model into a temporary folder and loads its tokenizer, which term uses to fill in
 * ids and rescorer passes on. Tests normally make their terms with term and hand them to rescorer,
 * so both sides share one set of ids.
 */
#pragma once
// Rescorers over the tiny character model's tokenizer, and terms for them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TinyCtcBundles.hpp"
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/VocabularyRescorer.hpp"
#include "support/TemporaryDirectory.hpp"

namespace testsupport {

// Keep the object alive while its folder is in use, since the temporary directory belongs to it.
class CharacterRescorers {
public:
    CharacterRescorers() {
        // The model files must be written before the load, which throws when the folder has no
        // tokenizer.json.
        TinyCtcBundles::writeCharacterModel(directory_.path());
        tokenizer_ = sonwright::CtcTokenizer::load(directory_.path());
    }

    const std::shared_ptr<const sonwright::CtcTokenizer>& tokenizer() const { return tokenizer_; }
    const std::filesystem::path& folder() const { return directory_.path(); }

    // A term carrying the character model's ids of its text.
    sonwright::CustomVocabularyTerm term(const std::string& text,
                                        std::optional<std::vector<std::string>> aliases = std::nullopt,
                                        std::optional<float> minSimilarity = std::nullopt) const {
        // The ids are those of the text with the boundary mark, and aliases are passed on without
        // ids of their own. Weight and tokenIds stay unset.
        return sonwright::CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, tokenizer_->encode(text),
                                               minSimilarity);
    }

    // The terms are the one part of the vocabulary set here, so its thresholds stay at the
    // context's defaults. Passing false for withTokenizer hands over a null tokenizer, for tests
    // of that case.
    sonwright::VocabularyRescorer rescorer(std::vector<sonwright::CustomVocabularyTerm> terms,
                                           sonwright::VocabularyRescorer::Config config = {},
                                           sonwright::VocabularyRescorer::Options options = sonwright::VocabularyRescorer::Options{},
                                           bool withTokenizer = true) const {
        sonwright::CustomVocabularyContext vocabulary;
        vocabulary.terms = std::move(terms);
        // The spotter gets an empty CtcModels, so it has no model to run, just the blank id that
        // goes with the character model.
        return sonwright::VocabularyRescorer(
            sonwright::CtcKeywordSpotter(sonwright::CtcModels{}, TinyCtcBundles::characterBlankId), std::move(vocabulary),
            withTokenizer ? tokenizer_ : nullptr, config, options);
    }

private:
    // Declared before tokenizer_, so it is destroyed after it, and the folder outlives this
    // object's hold on the tokenizer.
    TemporaryDirectory directory_;
    std::shared_ptr<const sonwright::CtcTokenizer> tokenizer_;
};

}  // namespace testsupport
