// Feeds arbitrary bytes to the readers of the JSON files a model hub serves: the first byte
// picks the reader, the rest is the file. Each reader must refuse what it cannot use with an
// error of its own (or the parser's); anything else, or a crash, is a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "coreml/MLModelError.hpp"
#include "coreml/mil/BundleMetadata.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/package/PackageManifest.hpp"
#include "platform/JsonInput.hpp"
#include "platform/TemporaryFile.hpp"
#include "sonwright/asr/parakeet/ctc/CtcModels.hpp"
#include "sonwright/asr/parakeet/streaming/Tokenizer.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModelsError.hpp"
#include "sonwright/asr/parakeet/tdt/AsrVocabulary.hpp"
#include "sonwright/asr/parakeet/vocabulary/BpeTokenizer.hpp"
#include "sonwright/asr/parakeet/vocabulary/CustomVocabularyContext.hpp"
#include "sonwright/asr/shared/FamilyVocabulary.hpp"
#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDMetadata.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/tts/chatterbox/ChatterboxError.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "sonwright/tts/chatterbox/nano/ChatterboxNanoTokenizer.hpp"
#include "sonwright/tts/g2p/G2PModel.hpp"
#include "sonwright/tts/g2p/G2PVocabulary.hpp"
#include "sonwright/tts/g2p/LexiconAssetCache.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivVocab.hpp"
#include "sonwright/tts/neutts/NeuTtsBpeTokenizer.hpp"
#include "sonwright/tts/neutts/NeuTtsPrompt.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"

namespace {

namespace fs = std::filesystem;

// The function-local static creates the directory on the first call and keeps it for the process,
// so each input reuses one folder and files written for earlier inputs stay in it.
const fs::path& folder() {
    static const fs::path path = platform::TemporaryFile::createPrivateDirectory();
    return path;
}

// Returns the full path, so a call can stand directly as a reader's argument. Several cases share
// a name such as vocab.json, which works because each of them writes its file again before reading
// it.
fs::path write(const std::string& name, const std::string& contents) {
    const auto path = folder() / name;
    // Truncation keeps the tail of a longer earlier input out of this one, and binary mode keeps
    // the bytes unchanged. The stream is a temporary, destroyed at the end of this statement, so
    // the file is closed before a reader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

void read(std::uint8_t reader, const std::string& text) {
    // The divisor must equal the number of cases: a new case 19 is reached only once it becomes
    // 20. That also changes which reader a saved input selects; today byte 20 gives case 1 and
    // byte 255 gives case 8.
    switch (reader % 19) {
        case 0: platform::JsonInput::parse(text); break;
        case 1: coreml::parseBundleMetadata(text, "metadata.json"); break;
        case 2: coreml::PackageManifest::parse(text, "Manifest.json"); break;
        case 3: sonwright::LSEENDMetadata::decodeFromModel(text).validate(); break;
        // The comma operator writes the file first, drops the returned path and passes the folder,
        // which is what this loader takes.
        case 4: sonwright::OfflineDiarizerModels::loadPLDAPsi((write("plda-parameters.json", text), folder())); break;
        case 5: sonwright::Tokenizer(write("vocab.json", text)).vocabulary(); break;
        case 6: sonwright::AsrVocabularyFile::parse(write("parakeet_vocab.json", text), sonwright::AppLogger("fuzz")); break;
        case 7: sonwright::BpeTokenizer::load((write("tokenizer.json", text), folder()))->encode("Kestrel ab", true, true); break;
        case 8: sonwright::CtcModels::loadVocabulary((write("vocab.json", text), folder())); break;
        case 9: sonwright::CustomVocabularyContext::load(write("terms.json", text)); break;
        case 10: sonwright::FamilyVocabulary::parse(text); break;
        case 11: sonwright::ChatterboxTokenizer(write("tokenizer.json", text)).encode("Hi there", "en"); break;
        case 12:
            // Only the vocabulary is fuzzed; the merges and added tokens are fixed. The three
            // writes may run in any order, as they go to different files.
            sonwright::ChatterboxNanoTokenizer(write("vocab.json", text), write("merges.txt", "l l\n"),
                                               write("added_tokens.json", "{}"))
                .encode("Hello world");
            break;
        case 13: sonwright::G2PVocabulary::read(write("g2p_vocab.json", text)); break;
        // The braces end the cache's scope before the next label, since a switch may not jump past
        // its initialization.
        case 14: {
            write("us_lexicon_cache.json", text);
            sonwright::LexiconAssetCache cache;
            cache.ensureLoaded(folder(), {"h", "l"});
            break;
        }
        case 15: sonwright::RozuriZivVocab::load(write("vocab.json", text)); break;
        case 16: sonwright::NeuTtsBpeTokenizer(write("tokenizer.json", text)).encode("Hello world, 2024."); break;
        case 17: sonwright::NeuTtsPrompt::SpeakerReference::load(write("speaker.json", text)); break;
        case 18: sonwright::Supertonic3Config::decode(text); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without this check data[0] would be read out of bounds and size - 1 would wrap. A single
    // byte passes and gives its reader an empty text.
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // An exception matching no handler escapes and stops the fuzzer: std::out_of_range does, while
    // the JSON library's own out_of_range is caught as a json::exception.
    try {
        read(data[0], text);
    } catch (const std::bad_alloc&) {
        throw;  // memory that grows with the file is a finding
    } catch (const std::length_error&) {
        // Thrown when a string or vector is asked to exceed its maximum size, for example through
        // an unchecked length.
        throw;
    } catch (const sonwright::Error&) {  // every family's error
    } catch (const nlohmann::json::exception&) {
    } catch (const coreml::MilError&) {
    } catch (const coreml::MLModelError&) {
    } catch (const fs::filesystem_error&) {
    }
    // Accepted and refused inputs both end here.
    return 0;
}
