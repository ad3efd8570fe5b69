#pragma once
// Token ids of the auxiliary CTC model's vocabulary for a text: a BpeTokenizer loaded from the
// CTC model's folder, with the three encodings the vocabulary code needs.
//
//     auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
//     auto ids = tokenizer->encode("Kestrel");   // with the word-boundary mark in front
//
// Loading blocks (callers use threads). A loaded tokenizer never changes and may be used from
// several threads at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonwright/asr/parakeet/vocabulary/BpeTokenizer.hpp"
#include "sonwright/shared/KindedError.hpp"

namespace sonwright {

class CtcTokenizer {
public:
    enum class ErrorKind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    class Error : public KindedError<ErrorKind> {
    public:
        static Error tokenizerNotFound(std::filesystem::path folder);
        static Error missingFile(std::string fileName, std::filesystem::path folder);
        // `underlyingDescription` is the description of the tokenizer's own error.
        static Error initializationFailed(std::string underlyingDescription);
        static Error applicationSupportNotFound();

        // The folder of tokenizerNotFound and missingFile; empty otherwise.
        using KindedError::location;
        // The file name of missingFile, the underlying description of initializationFailed.
        using KindedError::detail;

    private:
        Error(Kind kind, std::filesystem::path location, std::string detail, std::string description)
            : KindedError(kind, std::move(description), std::move(detail), std::move(location)) {}
    };

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer);

    // From the default model folder (that of the 110M CTC model, whatever variant is in use).
    static std::shared_ptr<const CtcTokenizer> load();
    // From folder/"tokenizer.json": tokenizerNotFound (naming the folder) when it is absent;
    // every failure of the BPE reader becomes initializationFailed carrying its description.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // Application Support/Sonwright/Models/parakeet-ctc-110m-coreml; not created.
    static std::filesystem::path getCtcModelDirectory();

    // With the word-boundary mark in front: never empty.
    std::vector<std::int64_t> encode(std::string_view text) const;
    std::vector<std::int64_t> encodeWithoutBoundary(std::string_view text) const;
    // The encoding with the mark, then the one without it when the two differ.
    std::vector<std::vector<std::int64_t>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonwright
