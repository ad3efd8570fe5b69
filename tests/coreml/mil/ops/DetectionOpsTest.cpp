/*
 * Runs a small non-maximum suppression program on five hand-made boxes and compares the four
 * outputs exactly with results worked out by hand. Each case lists the box numbers it expects to
 * survive, best score first. The expected tensors are filled with padding, then overwritten from
 * the input rows of those boxes.
 */
#include <gtest/gtest.h>

#include "OpHarness.hpp"

using namespace testsupport;
using coreml::Tensor;

namespace {

TEST(DetectionOps, NonMaximumSuppressionKeepsTheBestOfEachOverlappingGroup) {
    // (centre x, centre y, width, height) and two class scores per box. Boxes 0, 1 and 3
    // overlap heavily; 3 belongs to the other class; 4 scores below the threshold.
    const std::vector<float> boxes = {0, 0, 2, 2, 0.2f, 0, 2, 2, 5, 5, 2, 2, 0.1f, 0.1f, 2, 2, 10, 10, 1, 1};
    const std::vector<float> scores = {0.9f, 0.1f, 0.8f, 0.0f, 0.1f, 0.7f, 0.05f, 0.75f, 0.02f, 0.03f};
    const Tensor b = Tensor::fromFloats({1, 5, 4}, boxes), p = Tensor::fromFloats({1, 5, 2}, scores);
    const struct {
        const char* name;
        bool perClass;
        int maxBoxes;
        // Boxes 0 and 1 share 3.6 of a 4.4 union, an IoU of about 0.82, above the 0.5 limit. Box 3
        // overlaps box 0 about as much, but its best class is the second, so it survives only with
        // per-class suppression. Its 0.75 then ranks it before box 2 at 0.7.
        std::vector<int> kept;
    } cases[] = {
        {"across classes", false, 4, {0, 2}},
        {"per class", true, 4, {0, 3, 2}},
        {"capped", true, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = std::to_string(c.maxBoxes);
        const auto out = runProgram({{"b", b}, {"p", p}},
                                    "tensor<fp32, [1, " + m + ", 4]> c, tensor<fp32, [1, " + m + ", 2]> s, tensor<int32, [1, " + m + "]> i, tensor<int32, [1]> n = "
                                    "non_maximum_suppression(boxes = b, iou_threshold = fp32(0x1p-1), max_boxes = int32(" + m + "), per_class_suppression = bool(" +
                                        (c.perClass ? "true" : "false") + "), score_threshold = fp32(0x1.99999ap-5), scores = p)[name = string(\"nms\")];",
                                    {"c", "s", "i", "n"}, "ios15");
        // Output sizes follow max_boxes, not the number kept: unused slots hold zero coordinates,
        // zero scores and index -1.
        RefTensor coords{{1, c.maxBoxes, 4}, std::vector<double>(static_cast<std::size_t>(c.maxBoxes) * 4, 0.0)};
        RefTensor kept{{1, c.maxBoxes, 2}, std::vector<double>(static_cast<std::size_t>(c.maxBoxes) * 2, 0.0)};
        RefTensor indices{{1, c.maxBoxes}, std::vector<double>(static_cast<std::size_t>(c.maxBoxes), -1.0)};
        for (std::size_t k = 0; k < c.kept.size(); ++k) {
            const auto from = static_cast<std::size_t>(c.kept[k]);
            for (std::size_t d = 0; d < 4; ++d) coords.values[k * 4 + d] = boxes[from * 4 + d];
            for (std::size_t d = 0; d < 2; ++d) kept.values[k * 2 + d] = scores[from * 2 + d];
            indices.values[k] = c.kept[k];
        }
        expectClose(out.at("c"), coords, 0);
        expectClose(out.at("s"), kept, 0);
        expectClose(out.at("i"), indices, 0);
        expectClose(out.at("n"), RefTensor{{1}, {double(c.kept.size())}}, 0);
    }
}

}  // namespace
