#pragma once
// The chunk sizes in which the English Nemotron streaming model is published, and the hub
// repository of each. The chunk size only chooses the repository: the frame geometry of each
// published model comes from its own "metadata.json" (NemotronStreamingConfig). Plain constant
// data; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sonwright/download/Repo.hpp"

namespace sonwright {

enum class NemotronChunkSize { ms2240, ms1120, ms560 };

struct NemotronChunkSizes {
    NemotronChunkSizes() = delete;

    static constexpr std::array<NemotronChunkSize, 3> allCases{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                                               NemotronChunkSize::ms560};

    // The chunk length in milliseconds: 2240, 1120, 560.
    static std::int64_t rawValue(NemotronChunkSize size);
    // The case of 2240, 1120 or 560; nothing for any other number.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t milliseconds);
    // Repo::nemotronStreaming2240, nemotronStreaming1120, nemotronStreaming560.
    static Repo repo(NemotronChunkSize size);
    // "nemotron_coreml_" + rawValue + "ms".
    static std::string subdirectory(NemotronChunkSize size);
};

}  // namespace sonwright
