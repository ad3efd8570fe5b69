// Feeds arbitrary bytes to the readers of voices and tables a model hub serves: Kokoro's voice
// packs in both forms, Supertonic-3's voice styles, and Chatterbox's tables and voice files.
// The first byte picks the reader, the rest is the file; an accepted file's values are read
// to the end.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/TemporaryFile.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/tts/chatterbox/ChatterboxTables.hpp"
#include "sonwright/tts/chatterbox/SafetensorsFile.hpp"
#include "sonwright/tts/kokoro/RozuriZivVoicePack.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Config.hpp"

namespace {

namespace fs = std::filesystem;

fs::path write(const std::string& contents) {
    static const fs::path folder = platform::TemporaryFile::createPrivateDirectory();
    const auto path = folder / "F1.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    return path;
}

float sum(const std::vector<float>& values) {
    float total = 0.0F;
    for (const float value : values) total += value;
    return total;
}

float read(std::uint8_t reader, const std::string& bytes) {
    switch (reader % 6) {
        case 0: return sum(sonwright::RozuriZivVoicePack::load(write(bytes)).storage());
        case 1: return sum(sonwright::RozuriZivVoicePack::loadFromJSON(bytes).storage());
        case 2: {
            const auto style = sonwright::Supertonic3VoiceStyle::load(write(bytes));
            return sum(style.ttlValues) + sum(style.dpValues);
        }
        case 3: {
            const sonwright::SafetensorsFile file(write(bytes));
            return sum(file.floatValues("text_emb"));
        }
        case 4: {
            const auto tables = sonwright::ChatterboxTables::load(write(bytes));
            return sum(tables.textEmb.values) + sum(tables.speechPos.values);
        }
        default: {
            const auto voice = sonwright::ChatterboxTables::loadVoice(write(bytes));
            return sum(voice.condEmb.values) + sum(voice.embedding) + static_cast<float>(voice.promptTokens.size());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        volatile float sink = read(data[0], std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        (void)sink;
    } catch (const std::bad_alloc&) {
        throw;  // memory that grows with the file is a finding
    } catch (const std::length_error&) {
        throw;
    } catch (const sonwright::Error&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const fs::filesystem_error&) {
    }
    return 0;
}
