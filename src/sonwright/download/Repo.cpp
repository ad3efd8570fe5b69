/*
 * Maps a Repo case to its hub names, sub-folder, cache folder and revision through one constant
 * table. The numeric value of a case is its row index, and a compile-time check ties the two
 * together, so these lookups need no search. The way back from text to a case scans the row names
 * instead. The table is fixed at compile time and its views point at string literals, so returned
 * views stay valid for the whole run.
 */
#include "sonwright/download/Repo.hpp"

#include <algorithm>

namespace sonwright {
namespace {

// The slash belongs to the constant, so full names are formed by plain concatenation and the
// prefix test in repoFromRawValue also demands the separator.
constexpr std::string_view owner = "Marrowfield/";

// Rows may share a hub repository: kokoro and rozuriZiv both use kokoro-82m-coreml and differ in
// name, sub-path and folder.
struct Entry {
    Repo repo;
    // Must be unique among the rows, because repoFromRawValue returns the first match.
    std::string_view name;
    std::string_view repository;  // the hub repository name without sub-folder
    // Need not equal the tail of the name: nemotronStreaming560 has a name ending in /560ms, but
    // its sub-path is nemotron_coreml_560ms.
    std::string_view subPath;     // empty: none
    // Also set where the derived name would not do: parakeetCtc110m keeps its -coreml suffix this
    // way.
    std::string_view folder;      // empty: derived from the name
};

// Declaration order; the index of each row equals the case's position.
constexpr std::array<Entry, 45> entries = {{
    {Repo::tessaroForms, "tessaro-forms-coreml", "tessaro-forms-coreml", "", ""},
    {Repo::vad, "silero-vad-coreml", "silero-vad-coreml", "", ""},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml", "", ""},
    {Repo::parakeetVantor, "parakeet-vantor-coreml", "parakeet-vantor-coreml", "", ""},
    {Repo::parakeetKelmar, "parakeet-kelmar-coreml", "parakeet-kelmar-coreml", "", ""},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml", "", ""},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml", "", "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml", "", "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "sensevoice-small-coreml", "", ""},
    {Repo::campPlus, "campplus-coreml", "campplus-coreml", "", ""},
    {Repo::fsmnVad, "fsmn-vad-coreml", "fsmn-vad-coreml", "", ""},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "paraformer-large-zh-coreml", "", ""},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "parakeet-0.6b-ja-coreml", "", "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-realtime-eou-120m-coreml", "160ms",
     "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-realtime-eou-120m-coreml", "320ms",
     "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "parakeet-unified-en-0.6b-coreml", "", ""},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML",
     "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "speaker-diarization-coreml", "", ""},
    {Repo::kokoro, "kokoro-82m-coreml", "kokoro-82m-coreml", "", "kokoro"},
    {Repo::rozuriZiv, "kokoro-82m-coreml/ANE", "kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::rozuriZivZh, "kokoro-82m-coreml/ANE-zh", "kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::rozuriZivJa, "kokoro-82m-coreml/ANE-ja", "kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml", "", "sortformer"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", "nemotron-3-diarization-coreml", "", ""},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "pocket-tts-coreml", "", ""},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "charsiu-g2p-byt5-coreml", "", ""},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m-coreml", "",
     "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "cohere-transcribe-03-2026-coreml", "q8",
     "cohere-transcribe/q8"},
    {Repo::canary1bV2, "canary-1b-v2-coreml", "canary-1b-v2-coreml", "", ""},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "StyleTTS-2-coreml", "iteration_3/compiled",
     "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "supertonic-3-coreml", "", "supertonic-3"},
    {Repo::neuTts, "neutts-2e-coreml", "neutts-2e-coreml", "", ""},
    {Repo::quortts, "quortts-coreml", "quortts-coreml", "", ""},
    {Repo::cadenzoMicro, "cadenzo-v2-coreml/micro", "cadenzo-v2-coreml", "micro", "cadenzo-v2-coreml/micro"},
    {Repo::cadenzoNano, "cadenzo-v2-coreml/nano", "cadenzo-v2-coreml", "nano", "cadenzo-v2-coreml/nano"},
    {Repo::chatterbox, "chatterbox-multilingual-coreml", "chatterbox-multilingual-coreml", "", ""},
    {Repo::chatterboxNano, "chatterbox-nano-coreml", "chatterbox-nano-coreml", "", ""},
}};

// The index is not range-checked, so the argument must be a declared case that has a row.
const Entry& entry(Repo repo) { return entries[static_cast<std::size_t>(repo)]; }

// Copies the cases out of the table, so the public list follows the row order without a second
// hand-written list.
constexpr std::array<Repo, 45> makeAllCases() {
    std::array<Repo, 45> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = entries[i].repo;
    return cases;
}

// Catches swapped rows and also a forgotten one: if the array size is raised without adding a row,
// the last element is zero-initialised, holds case 0 and fails the comparison. A case appended to
// the enum without raising the size is not noticed here, so the sizes in this file and the header
// must grow with it.
constexpr bool rowsInDeclarationOrder() {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (static_cast<std::size_t>(entries[i].repo) != i) return false;
    }
    return true;
}
static_assert(rowsInDeclarationOrder());

}  // namespace

// The initialiser is a constant expression, so the list is ready before dynamic initialisation
// begins and other static objects may read it.
const std::array<Repo, 45> allRepoCases = makeAllCases();

// Keeps the sub-folder part that remotePath drops: parakeetEou160 gives
// Marrowfield/parakeet-realtime-eou-120m-coreml/160ms here, and the same text without /160ms
// there.
std::string rawValue(Repo repo) { return std::string(owner) + std::string(entry(repo).name); }

// Inverse of rawValue. For Marrowfield/kokoro-82m-coreml/ANE the 12-character prefix is cut off
// and the rest equals the name of rozuriZiv; the kokoro row does not match, because whole names
// are compared, not prefixes.
std::optional<Repo> repoFromRawValue(std::string_view text) {
    if (!text.starts_with(owner)) return std::nullopt;
    const auto rest = text.substr(owner.size());
    for (const auto& e : entries) {
        if (e.name == rest) return e.repo;
    }
    return std::nullopt;
}

std::string_view name(Repo repo) { return entry(repo).name; }

std::string remotePath(Repo repo) { return std::string(owner) + std::string(entry(repo).repository); }

// Turns the table's empty marker into nullopt, so callers need not treat an empty string as a
// folder.
std::optional<std::string_view> subPath(Repo repo) {
    const auto& e = entry(repo);
    if (e.subPath.empty()) return std::nullopt;
    return e.subPath;
}

// An explicit folder wins; otherwise the marker is cut out of the name, so silero-vad-coreml
// becomes silero-vad. Changing a result makes the cache folder of that model a different one.
std::string folderName(Repo repo) {
    const auto& e = entry(repo);
    if (!e.folder.empty()) return std::string(e.folder);
    std::string derived(e.name);
    constexpr std::string_view marker = "-coreml";
    // After an erase the following text has moved down to the same index, so the search resumes
    // there. The match is case-sensitive and would leave a -CoreML ending in place.
    for (auto at = derived.find(marker); at != std::string::npos; at = derived.find(marker, at)) {
        derived.erase(at, marker.size());
    }
    return derived;
}

// The diarizer stays at one fixed revision, while the other cases use whatever main currently
// holds.
std::string_view revision(Repo repo) {
    return repo == Repo::diarizer ? std::string_view("df2625ac79a7ac6b65ad868fee6d80f320da4232")
                                  : std::string_view("main");
}

}  // namespace sonwright
