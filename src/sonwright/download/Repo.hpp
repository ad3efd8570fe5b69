#pragma once
// The catalogue of model repositories on the hub.
//
// Every model family names the repository it loads from with a Repo case; from it the hub
// client derives addresses (remotePath, revision), which files to take (subPath) and where
// they live on disk (folderName, relative to a models root the caller chooses). All values
// are constants; the functions are pure and safe from any thread.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

enum class Repo {
    tessaroForms,
    vad,
    parakeetV3,
    parakeetVantor,
    parakeetKelmar,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    rozuriZiv,
    rozuriZivZh,
    rozuriZivJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    quortts,
    cadenzoMicro,
    cadenzoNano,
    chatterbox,
    chatterboxNano,
};

// Every case in declaration order.
extern const std::array<Repo, 45> allRepoCases;

// "Marrowfield/" + name(repo).
std::string rawValue(Repo repo);
// The case whose raw value equals `text` exactly (case-sensitive), or nullopt.
std::optional<Repo> repoFromRawValue(std::string_view text);

// The hub repository name, followed by "/" and a sub-folder for entries that live in one.
std::string_view name(Repo repo);
// "Marrowfield/" + the hub repository name without any sub-folder: what addresses, listings
// and revision lookups are formed from.
std::string remotePath(Repo repo);
// The folder inside the hub repository that holds this entry's files, if any.
std::optional<std::string_view> subPath(Repo repo);
// The local cache folder, relative to the models root; may hold one "/".
std::string folderName(Repo repo);
// "main", except the pinned diarization repository.
std::string_view revision(Repo repo);

}  // namespace sonwright

// A case hashes like its raw value.
template <>
struct std::hash<sonwright::Repo> {
    std::size_t operator()(sonwright::Repo repo) const noexcept {
        return std::hash<std::string>{}(sonwright::rawValue(repo));
    }
};
