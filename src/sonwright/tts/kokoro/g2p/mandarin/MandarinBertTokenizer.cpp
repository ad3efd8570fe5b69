/*
 * Reads a one-token-per-line vocabulary into a map and lays a sentence out as equally long rows of
 * integers for the model. load builds the map and hands it to the constructor, which looks up the
 * four special ids once. encode can then rely on them, and an unknown character becomes [UNK]
 * instead of an error.
 */
#include "sonwright/tts/kokoro/g2p/mandarin/MandarinBertTokenizer.hpp"

#include <system_error>

#include "platform/MappedFile.hpp"
#include "sonwright/shared/UnicodeText.hpp"

namespace sonwright {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) {
    return {Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'", token};
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(std::filesystem::path file) {
    return {Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty", {}, file};
}

MandarinBertTokenizer::MandarinBertTokenizer(Vocab vocab) : vocab_(std::move(vocab)) {
    const auto idOf = [this](const char* token) {
        const auto found = vocab_.find(token);
        if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId_ = idOf("[CLS]");
    sepId_ = idOf("[SEP]");
    padId_ = idOf("[PAD]");
    unkId_ = idOf("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& file) {
    const platform::MappedFile mapped(file);
    const std::string_view text(reinterpret_cast<const char*>(mapped.bytes().data()), mapped.bytes().size());
    if (!UnicodeText::isValidUTF8(text)) {
        throw std::filesystem::filesystem_error("the BERT vocabulary is not UTF-8 text", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    }
    Vocab vocab;
    std::int32_t id = 0;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        auto line = text.substr(start, last ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only an empty piece after the last line feed is skipped; a blank line further up takes
        // an id, which keeps later ids equal to their line numbers. "a\n\nb\n" gives a 0, the
        // empty token 1 and b 2.
        if (!(last && line.empty())) vocab.insert_or_assign(std::string(line), id);
        if (last) break;
        ++id;
        start = end + 1;
    }
    if (vocab.empty()) throw LoadError::emptyVocab(file);
    return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(std::span<const std::string> characters,
                                                             std::size_t maxLength) const {
    // Two places go to [CLS] and [SEP]: with maxLength 5 and 7 characters, 3 are kept. The test
    // stops the unsigned subtraction from wrapping below 2.
    const auto kept = std::min(characters.size(), maxLength >= 2 ? maxLength - 2 : 0);
    Encoded encoded;
    encoded.inputIds.reserve(maxLength);
    encoded.inputIds.push_back(clsId_);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto found = vocab_.find(characters[i]);
        encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
        // [CLS] holds index 0, so character i sits at i + 1. Characters cut off get no entry, so
        // this vector can be shorter than the input.
        encoded.tokenPositionForChar.push_back(i + 1);
    }
    encoded.inputIds.push_back(sepId_);
    // Set while inputIds holds only real tokens; after the padding its size would mark [PAD] as
    // text too.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    if (encoded.inputIds.size() < maxLength) {
        encoded.inputIds.resize(maxLength, padId_);
        encoded.attentionMask.resize(maxLength, 0);
    }
    encoded.tokenTypeIds.assign(maxLength, 0);
    return encoded;
}

}  // namespace sonwright
