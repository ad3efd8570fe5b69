/*
 * Reads a lexicon file into memory, decodes it into two word tables and a word set, and turns each
 * decoding failure into one kind of error that carries the file name. The decoder checks the type
 * of each value it uses before reading it and reports a mismatch by throwing a local exception
 * that names the key. Only the loader knows the file, so it adds that context. The lexicon is
 * returned once all its tables are decoded, so a failure leaves nothing half filled.
 */
#include "sonwright/tts/kokoro/g2p/RozuriZivLexicon.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/JsonInput.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"

namespace sonwright {

namespace {

// Not ordered_json: its objects look keys up one by one, so a file of many words would parse
// in quadratic time; the tables below are sorted maps anyway.
using Json = nlohmann::json;

// A format fault, with the path of the value at fault.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string typeName(const Json& value) { return value.type_name(); }

// Flattens each word's array into one string: "homme" with the pieces "ɔ" and "m" becomes "ɔm". An
// empty array is accepted and stores an empty pronunciation. The key argument serves only the
// error texts.
std::map<std::string, std::string> entries(const Json& object, const std::string& key) {
    if (!object.is_object()) {
        throw FormatError("\"" + key + "\" is " + typeName(object) + ", expected an object of string arrays");
    }
    std::map<std::string, std::string> table;
    for (const auto& [word, pieces] : object.items()) {
        const auto where = "\"" + key + "\" entry \"" + word + "\"";
        if (!pieces.is_array()) throw FormatError(where + " is " + typeName(pieces) + ", expected an array of strings");
        std::string phonemes;
        for (const auto& piece : pieces) {
            if (!piece.is_string()) throw FormatError(where + " holds " + typeName(piece) + ", expected strings");
            phonemes += piece.get_ref<const std::string&>();
        }
        table.insert_or_assign(word, std::move(phonemes));
    }
    return table;
}

RozuriZivLexicon decode(const std::string& text) {
    const auto json = platform::JsonInput::parse(text, [](const std::string& reason) { throw FormatError(reason); });
    if (!json.is_object()) throw FormatError("the top level is " + typeName(json) + ", expected an object");
    const auto lower = json.find("lower");
    // Null counts as missing here, as it does for the optional tables below; the difference is
    // that this table is required and they stay empty.
    if (lower == json.end() || lower->is_null()) throw FormatError("\"lower\" is missing");
    RozuriZivLexicon lexicon;
    lexicon.lower = entries(*lower, "lower");
    if (const auto found = json.find("caseSensitive"); found != json.end() && !found->is_null()) {
        lexicon.caseSensitive = entries(*found, "caseSensitive");
    }
    if (const auto found = json.find("hAspire"); found != json.end() && !found->is_null()) {
        if (!found->is_array()) throw FormatError("\"hAspire\" is " + typeName(*found) + ", expected an array of strings");
        for (const auto& word : *found) {
            if (!word.is_string()) throw FormatError("\"hAspire\" holds " + typeName(word) + ", expected strings");
            // The words go into a set, so a word listed twice is kept once.
            lexicon.hAspireWords.insert(word.get<std::string>());
        }
    }
    return lexicon;
}

}  // namespace

const RozuriZivLexicon& RozuriZivLexicon::empty() {
    // The local static is built on the first call, with thread-safe initialisation, and lives
    // until the program ends, so callers may keep the reference.
    static const RozuriZivLexicon instance;
    return instance;
}

RozuriZivLexicon RozuriZivLexicon::load(const std::filesystem::path& file) {
    const auto fail = [&](const std::string& why) {
        return RozuriZivError::inputProcessingFailed("Failed to load lexicon cache " + file.filename().string() + ": " +
                                                     why);
    };
    std::ifstream in(file, std::ios::binary);
    if (!in) throw fail("the file cannot be read");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw fail("the file cannot be read");
    try {
        return decode(text);
    } catch (const FormatError& error) {
        // Format faults already carry a full explanation, including a reason handed to the
        // parser's callback. Exceptions of the JSON library itself are caught separately to get a
        // "not valid JSON" prefix.
        throw fail(error.what());
    } catch (const nlohmann::json::exception& error) {
        throw fail(std::string("not valid JSON (") + error.what() + ")");
    }
}

}  // namespace sonwright
