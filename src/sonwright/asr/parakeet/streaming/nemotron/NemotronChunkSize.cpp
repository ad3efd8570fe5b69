/*
 * Maps each chunk size to its milliseconds, its repository and its folder name. rawValue() is the
 * one table of numbers: fromRawValue() searches allCases through it and subdirectory() builds its
 * text from it, so 1120 gives "nemotron_coreml_1120ms".
 */
#include "sonwright/asr/parakeet/streaming/nemotron/NemotronChunkSize.hpp"

namespace sonwright {

std::int64_t NemotronChunkSizes::rawValue(NemotronChunkSize size) {
    switch (size) {
        case NemotronChunkSize::ms2240: return 2240;
        case NemotronChunkSize::ms1120: return 1120;
        case NemotronChunkSize::ms560: return 560;
    }
    // Reached only by a value outside the enumerators; repo() falls back to the same 2,240 ms
    // case.
    return 2240;
}

std::optional<NemotronChunkSize> NemotronChunkSizes::fromRawValue(std::int64_t milliseconds) {
    for (const auto size : allCases) {
        if (rawValue(size) == milliseconds) return size;
    }
    return std::nullopt;
}

Repo NemotronChunkSizes::repo(NemotronChunkSize size) {
    switch (size) {
        case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
        case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
        case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    }
    return Repo::nemotronStreaming2240;
}

std::string NemotronChunkSizes::subdirectory(NemotronChunkSize size) {
    return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

}  // namespace sonwright
