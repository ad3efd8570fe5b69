#pragma once
// The folder under which the speech-synthesis families keep what they download: each family
// stores its repositories in "Models/<repository folder>" inside it, the neural G2P models and
// their vocabulary in "Models/kokoro".
//
//     const auto modelsFolder = sonwright::TtsCacheDirectory::ensure() / "Models" / "kokoro";
//
// Stateless; callable from any thread at once.

#include <filesystem>

namespace sonwright {

struct TtsCacheDirectory {
    TtsCacheDirectory() = delete;

    // "sonwright" in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache), the folder
    // ModelHub::clearAllCaches() removes. When nothing stands at that path the folder is
    // created with every missing parent; whatever stands there already (a plain file too) is
    // left alone, and later use of it fails there. Throws std::filesystem::filesystem_error
    // when the folder cannot be created. Logs nothing.
    static std::filesystem::path ensure();
};

}  // namespace sonwright
