#pragma once
// Walking the rows of strided arrays: the shared loop under fills and copies.
//
// A row is the innermost axis. forEachRow calls f(offsetA, offsetB) with the storage offsets
// (in elements) of the start of every row of two arrays of one shape, outer indices in
// row-major order; a rank-0 shape has one row of one element.

#include <cstdint>
#include <vector>

namespace coreml {

template <typename F>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& stridesA,
                const std::vector<std::int64_t>& stridesB, F&& f) {
    const std::size_t rank = shape.size();
    for (auto d : shape) {
        if (d == 0) return;
    }
    if (rank <= 1) {
        f(std::int64_t{0}, std::int64_t{0});
        return;
    }
    const std::size_t outer = rank - 1;
    std::vector<std::int64_t> index(outer, 0);
    std::int64_t offsetA = 0;
    std::int64_t offsetB = 0;
    while (true) {
        f(offsetA, offsetB);
        std::size_t axis = outer;
        while (axis > 0) {
            --axis;
            if (++index[axis] < shape[axis]) {
                offsetA += stridesA[axis];
                offsetB += stridesB[axis];
                break;
            }
            offsetA -= stridesA[axis] * (shape[axis] - 1);
            offsetB -= stridesB[axis] * (shape[axis] - 1);
            index[axis] = 0;
            if (axis == 0) return;
        }
    }
}

// Row length and innermost strides of a shape (1 and 0 stride-irrelevant for rank 0).
inline std::int64_t rowLength(const std::vector<std::int64_t>& shape) { return shape.empty() ? 1 : shape.back(); }
inline std::int64_t innerStride(const std::vector<std::int64_t>& strides) { return strides.empty() ? 1 : strides.back(); }

}  // namespace coreml
