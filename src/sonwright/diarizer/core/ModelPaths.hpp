#pragma once
// Where the streaming diarizer's two model bundles lie. A plain value; any thread.

#include <filesystem>

namespace sonwright {

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;

    bool operator==(const ModelPaths&) const = default;
};

}  // namespace sonwright
