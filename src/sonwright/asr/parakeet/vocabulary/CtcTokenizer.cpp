/*
 * Wraps a shared, read-only BpeTokenizer to turn vocabulary text into token ids, and builds the
 * errors that loading can raise. Loading resolves a folder, checks for tokenizer.json there and
 * hands the folder to the BPE reader. The encoding methods then differ only in whether the
 * word-boundary mark is requested, and encodeVariants combines both results.
 */
#include "sonwright/asr/parakeet/vocabulary/CtcTokenizer.hpp"

#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(std::filesystem::path folder) {
    // The description is built before the return because the folder is moved into the error there.
    std::string description = "tokenizer.json not found at " + folder.string();
    return {Kind::tokenizerNotFound, std::move(folder), "", std::move(description)};
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string fileName, std::filesystem::path folder) {
    std::string description = "Missing required file '" + fileName + "' in " + folder.string();
    return {Kind::missingFile, std::move(folder), std::move(fileName), std::move(description)};
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::string underlyingDescription) {
    std::string description = "Failed to initialize HuggingFace tokenizer: " + underlyingDescription;
    return {Kind::initializationFailed, {}, std::move(underlyingDescription), std::move(description)};
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return {Kind::applicationSupportNotFound, {}, "", "Application Support directory not found"};
}

CtcTokenizer::CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    const auto folder = MLModelConfigurationUtils::defaultModelsDirectory("parakeet-ctc-110m-coreml");
    if (folder.empty()) throw Error::applicationSupportNotFound();
    return folder;
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code overload does not throw: a path that cannot be examined also counts as
    // absent. The check stays outside the try block, so its own error kind is not rewrapped as
    // initializationFailed.
    if (!std::filesystem::exists(folder / "tokenizer.json", error)) throw Error::tokenizerNotFound(folder);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (const std::exception& underlying) {
        throw Error::initializationFailed(underlying.what());
    }
}

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, true);
}

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
    auto withMark = encode(text);
    auto withoutMark = encodeWithoutBoundary(text);
    // Equal encodings collapse to one entry, so a caller trying each variant does not repeat the
    // same ids.
    if (withMark == withoutMark) return {std::move(withMark)};
    return {std::move(withMark), std::move(withoutMark)};
}

}  // namespace sonwright
