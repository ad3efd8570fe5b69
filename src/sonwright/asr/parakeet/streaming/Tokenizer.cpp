/*
 * Loads a JSON vocabulary once, in the constructor, and then answers lookups from two maps built
 * there. The file is read into a string, parsed, checked for shape and value types, and only then
 * copied: the full object into one map, and the entries whose key reads as a number into a second
 * map keyed by id. decode() and piece() use only the second map. Read, parse and format failures
 * leave the constructor as a Tokenizer::Error of the matching kind.
 */
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/JsonInput.hpp"
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"

namespace sonwright {

namespace {

std::string readWholeFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // Tested before the error code, because a missing path can set that code too and would then be
    // reported in the system's wording.
    if (status.type() == std::filesystem::file_type::not_found) throw Tokenizer::Error::fileNotReadable(path, "no such file");
    if (error) throw Tokenizer::Error::fileNotReadable(path, error.message());
    if (std::filesystem::is_directory(status)) throw Tokenizer::Error::fileNotReadable(path, "it is a folder");
    std::ifstream stream(path, std::ios::binary);
    if (!stream) throw Tokenizer::Error::fileNotReadable(path, std::strerror(errno));
    std::ostringstream contents;
    // An empty file gives an empty string here, not an error, so the verdict on it is left to the
    // JSON parser.
    contents << stream.rdbuf();
    if (stream.bad()) throw Tokenizer::Error::fileNotReadable(path, "the read failed");
    return std::move(contents).str();
}

}  // namespace

Tokenizer::Error Tokenizer::Error::fileNotReadable(const std::filesystem::path& file, const std::string& reason) {
    return {Kind::fileNotReadable, file, "Cannot read the vocabulary file " + file.string() + ": " + reason};
}

Tokenizer::Error Tokenizer::Error::invalidJson(const std::filesystem::path& file, const std::string& parserMessage) {
    return {Kind::invalidJson, file, "The vocabulary file " + file.string() + " is not valid JSON: " + parserMessage};
}

Tokenizer::Error Tokenizer::Error::unexpectedFormat(const std::filesystem::path& file, const std::string& problem) {
    return {Kind::unexpectedFormat, file,
            "The vocabulary file " + file.string() + " is not a JSON object of token pieces: " + problem};
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const std::string contents = readWholeFile(vocabPath);
    nlohmann::json document;
    try {
        document = platform::JsonInput::parse(contents);
    } catch (const std::exception& error) {  // a syntax error, or nesting past the limit
        throw Error::invalidJson(vocabPath, error.what());
    }
    if (!document.is_object())
        throw Error::unexpectedFormat(vocabPath, std::string("its top level is ") + document.type_name());
    // Every value is checked before the first is stored, so the get<std::string>() below cannot
    // meet another type.
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string())
            throw Error::unexpectedFormat(vocabPath, "the value of " + platform::JsonInput::quote(key) + " is " +
                                                         value.type_name() + ", not a string");
    }
    for (const auto& [key, value] : document.items()) {
        const auto& piece = vocab_.insert_or_assign(key, value.get<std::string>()).first->second;
        // The reference piece points into vocab_, and this copies it under the numeric id. Should
        // two keys read as the same id, the one met later replaces the earlier.
        if (const auto id = AsrVocabularyFile::tokenId(key)) idToToken_.insert_or_assign(*id, piece);
    }
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string joined;
    for (const std::int64_t id : ids) {
        const auto found = idToToken_.find(id);
        if (found != idToToken_.end()) joined += found->second;
    }
    // Markers are replaced after joining and the ends trimmed last: the first piece's leading
    // marker becomes a space, which the trim then removes.
    const std::string text = SentencePieceWords::replacingWordBoundaries(joined, " ");
    return std::string(SentencePieceWords::trimmingWhiteSpace(text));
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    const auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

}  // namespace sonwright
