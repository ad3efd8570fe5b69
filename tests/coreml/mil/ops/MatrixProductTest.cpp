#include "coreml/mil/ops/MatrixProduct.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coreml/mil/ThreadPool.hpp"
#include "support/BundleWriter.hpp"

namespace {

using coreml::ConstantProduct;
using coreml::Epilogue;
using coreml::MatrixView;
using coreml::ThreadPool;

std::vector<float> randomValues(std::size_t count, float scale, std::uint64_t seed) {
    const std::vector<double> values = testsupport::pseudoRandomWeights(count, seed, scale);
    return std::vector<float>(values.begin(), values.end());
}

// A product's results are defined by one block of columns per thread. Where the weights are
// laid out in narrower blocks (so that a thread the scheduler parks holds back less), every
// output must keep the bits of the block it belongs to, computed by itself in one call: for
// the rows the layout was made for, for rows oneDNN would multiply by packing its operands
// (where the narrow blocks are joined again), and on a last block of another width.
TEST(ConstantProduct, NarrowBlocksKeepTheBitsOfOneBlockPerThread) {
    struct Case {
        int workers;
        std::int64_t k, n, rowsHint, m;
        bool biasAndSilu, residual;
    };
    const Case cases[] = {
        {7, 1024, 4096, 188, 188, true, false},  // an encoder's feed-forward layer
        {7, 4096, 1024, 188, 188, false, true},  // and its way back, onto the residual
        {7, 1024, 4096, 188, 600, true, false},  // more rows than planned: packed, joined
        {7, 1024, 4096, 188, 9, false, false},   // fewer
        {1, 512, 1536, 400, 400, true, false},   // at the edge between the two ways
        {1, 512, 1536, 400, 401, true, false},   // just past it
        {3, 256, 1000, 300, 300, true, true},    // columns no multiple of the alignment
        {3, 256, 1000, 300, 2000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + " n " + std::to_string(c.n) + " rows " + std::to_string(c.m) + " threads " +
                     std::to_string(c.workers + 1));
        const std::vector<float> weights = randomValues(static_cast<std::size_t>(c.k * c.n), 0.03f, 1);  // [K, N]
        const std::vector<float> x = randomValues(static_cast<std::size_t>(c.m * c.k), 1.0f, 2);
        const std::vector<float> residual = randomValues(static_cast<std::size_t>(c.m * c.n), 1.0f, 3);
        Epilogue epilogue;
        if (c.biasAndSilu) {
            epilogue.bias = randomValues(static_cast<std::size_t>(c.n), 1.0f, 4);
            epilogue.activation = Epilogue::Activation::silu;
        }
        epilogue.residual = c.residual;

        ThreadPool pool(c.workers);
        const ConstantProduct product(weights.data(), MatrixView{c.n, 1}, c.k, c.n, epilogue, ConstantProduct::Precision::float32, pool,
                                      c.rowsHint);
        std::vector<float> y(static_cast<std::size_t>(c.m * c.n));
        product.run(pool, x.data(), c.m, MatrixView{c.k, 1}, y.data(), MatrixView{c.n, 1}, c.residual ? residual.data() : nullptr);

        // One block per thread, each computed alone on a pool of one thread.
        const std::int64_t threads = c.workers + 1;
        const std::int64_t width = std::min(c.n, ((c.n + threads - 1) / threads + 63) / 64 * 64);
        ThreadPool alone(0);
        std::vector<float> expected(y.size());
        for (std::int64_t first = 0; first < c.n; first += width) {
            const std::int64_t w = std::min(width, c.n - first);
            Epilogue part = epilogue;
            if (!part.bias.empty()) part.bias.assign(epilogue.bias.begin() + first, epilogue.bias.begin() + first + w);
            const ConstantProduct block(weights.data() + first, MatrixView{c.n, 1}, c.k, w, part, ConstantProduct::Precision::float32,
                                        alone, c.rowsHint);
            block.run(alone, x.data(), c.m, MatrixView{c.k, 1}, expected.data() + first, MatrixView{c.n, 1},
                      c.residual ? residual.data() + first : nullptr);
        }
        std::int64_t differing = 0;
        for (std::size_t i = 0; i < y.size(); ++i) differing += std::memcmp(&y[i], &expected[i], sizeof(float)) != 0;
        EXPECT_EQ(differing, 0);
    }
}

}  // namespace
