#pragma once
// A tiny g2pW polyphone model with the real features: "input_ids", "attention_mask",
// "token_type_ids" (int32 [1, n], n up to 512) and "target_position" (int32 [1]) in, "logits"
// out, whose scores are the row of a constant table chosen by the input id found at the target
// position (a gather). Written as a bundle for the runtime, or made in process with a call
// counter.
//
//     const std::vector<std::vector<float>> scores{{0, 0}, {0, 0}, {0.2f, 0.9f}};   // row per token id
//     auto bundle = TinyG2pwModel::writeBundle(dir.path(), scores);
//     auto counted = TinyG2pwModel::inProcess(scores, calls);

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "coreml/MLModel.hpp"

namespace testsupport {

struct TinyG2pwModel {
    enum class Logits { float32, float16, missing };

    // `dir`/g2pw.mlmodelc; every row of `scoresById` holds one score per catalog label.
    // `Logits::missing` names the output "scores" instead of "logits".
    static std::filesystem::path writeBundle(const std::filesystem::path& dir,
                                             const std::vector<std::vector<float>>& scoresById,
                                             Logits logits = Logits::float32);

    // The same computation in process, with its logits in `dataType` (float64 included);
    // each prediction adds one to `calls`.
    static std::shared_ptr<coreml::MLModel> inProcess(std::vector<std::vector<float>> scoresById,
                                                      std::atomic<int>& calls,
                                                      coreml::MLMultiArrayDataType dataType =
                                                          coreml::MLMultiArrayDataType::float32);
};

}  // namespace testsupport
