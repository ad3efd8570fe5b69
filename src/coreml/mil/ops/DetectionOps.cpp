// non_maximum_suppression over boxes [n, B, 4] given as (centre x, centre y, width, height) and
// scores [n, B, K]. Outputs box_coordinates [n, max_boxes, 4], box_scores [n, max_boxes, K],
// box_indices [n, max_boxes] (int32) and num_boxes [n] (int32); the rows past num_boxes are
// zeros, with index −1.

#include <algorithm>
#include <cstring>
#include <vector>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Turns centre and size into edges, takes the overlap rectangle and divides its area by the area
// of the union, in double precision. For (0, 0, 2, 2) and (1, 0, 2, 2) the overlap spans x 0 to 1
// and y −1 to 1, so inter is 2, unite is 4 + 4 − 2 = 6 and the result is 1/3.
double intersectionOverUnion(const float* a, const float* b) {
    // A negative width or height counts as zero area, so it cannot make the union smaller.
    const auto area = [](const float* r) { return std::max(0.0, double(r[2])) * std::max(0.0, double(r[3])); };
    const double left = std::max(a[0] - a[2] / 2.0, b[0] - b[2] / 2.0);
    const double right = std::min(a[0] + a[2] / 2.0, b[0] + b[2] / 2.0);
    const double top = std::max(a[1] - a[3] / 2.0, b[1] - b[3] / 2.0);
    const double bottom = std::min(a[1] + a[3] / 2.0, b[1] + b[3] / 2.0);
    // Boxes that are apart give a negative extent on some axis; clamping each axis on its own
    // keeps two negatives from multiplying into a positive overlap.
    const double inter = std::max(0.0, right - left) * std::max(0.0, bottom - top);
    const double unite = area(a) + area(b) - inter;
    // Two boxes without area have a union of 0 and count as not overlapping, which avoids 0/0.
    return unite > 0 ? inter / unite : 0.0;
}

// Greedy suppression, for each batch item on its own: rank the boxes by their best class score,
// then walk down the ranking and keep a box unless it overlaps one already kept by more than
// iou_threshold.
void nonMaximumSuppressionOp(OpContext& ctx) {
    const Tensor& boxes = ctx.input("boxes");
    const Tensor& scores = ctx.input("scores");
    if (boxes.dtype() != DType::float32 || boxes.rank() != 3 || boxes.dim(2) != 4) ctx.fail("boxes must be a float tensor [n, B, 4]");
    if (scores.dtype() != DType::float32 || scores.rank() != 3 || scores.dim(0) != boxes.dim(0) || scores.dim(1) != boxes.dim(1)) {
        ctx.fail("scores must be a float tensor [n, B, K] matching boxes");
    }
    const std::int64_t batch = boxes.dim(0), count = boxes.dim(1), classes = scores.dim(2);
    const double iouThreshold = ctx.floatParam("iou_threshold", 0.5f);
    const double scoreThreshold = ctx.floatParam("score_threshold", -INFINITY);
    const std::int64_t maxBoxes = ctx.intParam("max_boxes", count);
    const bool perClass = ctx.boolParam("per_class_suppression", false);
    // Bounds the rows allocated per batch item: more than 2^24 of them fails too.
    if (maxBoxes < 0 || maxBoxes > (std::int64_t{1} << 24)) ctx.fail("max_boxes must not be negative");
    if (ctx.outputCount() < 3) ctx.fail("declares too few outputs");

    Tensor& coordinates = ctx.output(0);
    Tensor& kept = ctx.output(1);
    Tensor& indices = ctx.output(2);
    coordinates.reset(DType::float32, Dims{batch, maxBoxes, 4});
    kept.reset(DType::float32, Dims{batch, maxBoxes, classes});
    indices.reset(DType::int32, Dims{batch, maxBoxes});
    // Filled up front because the copy loop at the end writes only the rows of kept boxes.
    std::memset(coordinates.f(), 0, static_cast<std::size_t>(coordinates.count()) * sizeof(float));
    std::memset(kept.f(), 0, static_cast<std::size_t>(kept.count()) * sizeof(float));
    std::fill(indices.i(), indices.i() + indices.count(), -1);
    // The fourth output is optional; the first three are required above.
    Tensor* number = ctx.outputCount() > 3 ? &ctx.output(3) : nullptr;
    if (number != nullptr) number->reset(DType::int32, Dims{batch});

    std::vector<float> best(static_cast<std::size_t>(count));
    std::vector<std::int64_t> label(static_cast<std::size_t>(count)), order, chosen;
    for (std::int64_t n = 0; n < batch; ++n) {
        const float* box = boxes.f() + n * count * 4;
        const float* score = scores.f() + n * count * classes;
        order.clear();
        for (std::int64_t b = 0; b < count; ++b) {
            const float* row = score + b * classes;
            // Without classes there is no element to dereference, so the box gets no score and
            // never becomes a candidate.
            const auto top = classes == 0 ? row : std::max_element(row, row + classes);
            best[static_cast<std::size_t>(b)] = classes == 0 ? -INFINITY : *top;
            label[static_cast<std::size_t>(b)] = top - row;
            // A score equal to the threshold passes.
            if (classes > 0 && *top >= scoreThreshold) order.push_back(b);
        }
        // Stable, so boxes with equal scores stay in input order and the result is deterministic.
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
            return best[static_cast<std::size_t>(a)] > best[static_cast<std::size_t>(b)];
        });
        chosen.clear();
        for (std::int64_t candidate : order) {
            if (static_cast<std::int64_t>(chosen.size()) >= maxBoxes) break;
            bool suppressed = false;
            // Compared with kept boxes only: if A overlaps B and B overlaps C but A does not
            // overlap C, dropping B leaves C in.
            for (std::int64_t k : chosen) {
                // A box's class here is the one with its highest score; its other scores play no
                // part.
                if (perClass && label[static_cast<std::size_t>(k)] != label[static_cast<std::size_t>(candidate)]) continue;
                if (intersectionOverUnion(box + k * 4, box + candidate * 4) > iouThreshold) {
                    suppressed = true;
                    break;
                }
            }
            if (!suppressed) chosen.push_back(candidate);
        }
        for (std::size_t s = 0; s < chosen.size(); ++s) {
            const std::int64_t row = n * maxBoxes + static_cast<std::int64_t>(s);
            std::copy(box + chosen[s] * 4, box + chosen[s] * 4 + 4, coordinates.f() + row * 4);
            // All K scores of the box are copied, not just the one it was ranked by.
            std::copy(score + chosen[s] * classes, score + (chosen[s] + 1) * classes, kept.f() + row * classes);
            // The index counts within this batch item's B boxes, not across the batch.
            indices.i()[row] = static_cast<std::int32_t>(chosen[s]);
        }
        if (number != nullptr) number->i()[n] = static_cast<std::int32_t>(chosen.size());
    }
}

}  // namespace

void registerDetectionOps(OpRegistry& r) { r.add("non_maximum_suppression", nonMaximumSuppressionOp); }

}  // namespace coreml
