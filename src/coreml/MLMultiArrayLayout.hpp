#pragma once
// Walking the rows of strided arrays: the shared loop under fills and copies.
//
// A row is the innermost axis. forEachRow calls f(offsetA, offsetB) with the storage offsets
// (in elements) of the start of every row of two arrays of one shape, outer indices in
// row-major order; a rank-0 shape has one row of one element.

#include <cstdint>
#include <cstring>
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
    // Outer indices live on the stack for every practical rank: copies run on the prediction
    // path, which must not allocate.
    std::int64_t inlineIndex[8] = {};
    std::vector<std::int64_t> heapIndex;
    std::int64_t* index = inlineIndex;
    if (outer > 8) {
        heapIndex.assign(outer, 0);
        index = heapIndex.data();
    }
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

// Sets `count` consecutive elements to `value`: one 4 KB block is written element by element
// (a fixed-size inner loop the compiler vectorises), then copied along with memcpy, whose
// wide stores keep the fill near memset's bandwidth for any element type.
template <typename T>
void fillRun(T* data, std::int64_t count, T value) {
    constexpr std::int64_t lane = 64;
    constexpr std::int64_t chunk = 4096 / static_cast<std::int64_t>(sizeof(T));
    const std::int64_t first = count < chunk ? count : chunk;
    std::int64_t i = 0;
    for (; i + lane <= first; i += lane) {
        for (std::int64_t j = 0; j < lane; ++j) data[i + j] = value;
    }
    for (; i < first; ++i) data[i] = value;
    std::int64_t done = first;
    for (; done < count; done += chunk) {
        const std::int64_t n = count - done < chunk ? count - done : chunk;
        std::memcpy(data + done, data, static_cast<std::size_t>(n) * sizeof(T));
    }
}

// Row length and innermost strides of a shape (1 and 0 stride-irrelevant for rank 0).
inline std::int64_t rowLength(const std::vector<std::int64_t>& shape) { return shape.empty() ? 1 : shape.back(); }
inline std::int64_t innerStride(const std::vector<std::int64_t>& strides) { return strides.empty() ? 1 : strides.back(); }

}  // namespace coreml
