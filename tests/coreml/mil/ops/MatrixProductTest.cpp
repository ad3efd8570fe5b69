#include "coreml/mil/ops/MatrixProduct.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "coreml/Float16.hpp"
#include "coreml/mil/ThreadPool.hpp"
#include "support/BundleWriter.hpp"

namespace {

using coreml::ConstantProduct;
using coreml::Epilogue;
using coreml::MatrixView;
using coreml::ProcessorFeatures;
using coreml::ThreadPool;

std::vector<float> randomValues(std::size_t count, float scale, std::uint64_t seed) {
    const std::vector<double> values = testsupport::pseudoRandomWeights(count, seed, scale);
    return std::vector<float>(values.begin(), values.end());
}

std::vector<float> halfValues(std::vector<float> values) {
    for (float& v : values) v = coreml::halfBitsToFloat(coreml::floatToHalfBits(v));
    return values;
}

struct Case {
    std::int64_t k, n, rowsHint, m;
    bool biasAndSilu, residual, half;  // half: weights a float16 holds (kept 16-bit)
};

// A case's operands, made once.
struct Operands {
    explicit Operands(const Case& c)
        : weights(c.half ? halfValues(randomValues(static_cast<std::size_t>(c.k * c.n), 0.03f, 1))
                         : randomValues(static_cast<std::size_t>(c.k * c.n), 0.03f, 1)),  // [K, N]
          x(randomValues(static_cast<std::size_t>(c.m * c.k), 1.0f, 2)),
          residual(randomValues(static_cast<std::size_t>(c.m * c.n), 1.0f, 3)) {
        if (c.biasAndSilu) {
            epilogue.bias = randomValues(static_cast<std::size_t>(c.n), 1.0f, 4);
            epilogue.activation = Epilogue::Activation::silu;
        }
        epilogue.residual = c.residual;
    }
    std::vector<float> weights, x, residual;
    Epilogue epilogue;
};

std::vector<float> runProduct(const Case& c, const Operands& o, ThreadPool& pool, ConstantProduct::Precision precision,
                              const ProcessorFeatures& processor, std::string* description = nullptr) {
    const ConstantProduct product(o.weights.data(), MatrixView{c.n, 1}, c.k, c.n, o.epilogue, precision, pool, c.rowsHint, 0, processor);
    if (description) *description = product.description();
    std::vector<float> y(static_cast<std::size_t>(c.m * c.n));
    product.run(pool, o.x.data(), c.m, MatrixView{c.k, 1}, y.data(), MatrixView{c.n, 1}, c.residual ? o.residual.data() : nullptr);
    return y;
}

std::int64_t differingBits(const std::vector<float>& a, const std::vector<float>& b) {
    std::int64_t differing = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differing += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
    return differing;
}

// A product's blocks follow from its shape alone and any thread may claim any of them (or a
// piece of its rows): the results are the same bits on any pool, for weights kept 16-bit and
// widened block by block as for float32 ones, for the rows the layout was made for, more and
// fewer, and on a last block of another width. The widening kernels of every processor class
// give the same bits too.
TEST(ConstantProduct, ResultsDoNotDependOnThePoolOrTheWideningKernel) {
    const Case cases[] = {
        {512, 2048, 188, 188, true, false, true},   // a feed-forward layer
        {2048, 512, 188, 188, false, true, true},   // and its way back, onto the residual
        {512, 2048, 188, 600, true, false, true},   // more rows than planned: cut into pieces
        {512, 2048, 188, 9, false, false, false},   // fewer, float32 weights
        {256, 1000, 300, 2000, false, true, true},  // columns no multiple of the blocks'
    };
    const ProcessorFeatures here = ProcessorFeatures::current();
    std::vector<ConstantProduct::Precision> precisions{ConstantProduct::Precision::float32};
    if (here.multipliesBfloat16()) precisions.push_back(ConstantProduct::Precision::bfloat16);
    for (const Case& c : cases) {
        const Operands operands(c);
        for (const auto precision : precisions) {
            SCOPED_TRACE("k " + std::to_string(c.k) + " n " + std::to_string(c.n) + " rows " + std::to_string(c.m) +
                         (precision == ConstantProduct::Precision::bfloat16 ? " bfloat16" : " float32"));
            ThreadPool alone(0);
            std::string description;
            const std::vector<float> expected = runProduct(c, operands, alone, precision, here, &description);
            const bool widened = description.find("widened block by block") != std::string::npos;
            EXPECT_EQ(widened, c.half && precision == ConstantProduct::Precision::float32) << description;
            for (const int workers : {2, 7}) {
                ThreadPool pool(workers);
                EXPECT_EQ(differingBits(runProduct(c, operands, pool, precision, here), expected), 0) << workers + 1 << " threads";
            }
            for (const char* name : {"baseline", "avx2"}) {
                ThreadPool pool(3);
                const auto processor = ProcessorFeatures::ofClass(name)->narrowedTo(here);
                EXPECT_EQ(differingBits(runProduct(c, operands, pool, precision, processor), expected), 0) << name;
            }
        }
    }
}

// Widened float16 weights compute what their float32 values compute, and 16-bit weights in
// bfloat16 products keep bfloat16's accuracy: against a float64 product of the same values.
TEST(ConstantProduct, WidenedWeightsMatchAFloat64Product) {
    const Case c{640, 1000, 64, 64, true, true, true};
    const Operands operands(c);
    const std::vector<float>& weights = operands.weights;
    const std::vector<float>& x = operands.x;
    const std::vector<float>& residual = operands.residual;
    const std::vector<float>& bias = operands.epilogue.bias;
    std::vector<double> expected(static_cast<std::size_t>(c.m * c.n));
    for (std::int64_t r = 0; r < c.m; ++r) {
        for (std::int64_t o = 0; o < c.n; ++o) {
            double sum = bias[static_cast<std::size_t>(o)];
            for (std::int64_t i = 0; i < c.k; ++i) sum += double(x[static_cast<std::size_t>(r * c.k + i)]) * weights[static_cast<std::size_t>(i * c.n + o)];
            expected[static_cast<std::size_t>(r * c.n + o)] = sum / (1.0 + std::exp(-sum)) + residual[static_cast<std::size_t>(r * c.n + o)];
        }
    }
    const ProcessorFeatures here = ProcessorFeatures::current();
    for (const auto precision : {ConstantProduct::Precision::float32, ConstantProduct::Precision::bfloat16}) {
        if (precision == ConstantProduct::Precision::bfloat16 && !here.multipliesBfloat16()) continue;
        ThreadPool pool(3);
        const std::vector<float> y = runProduct(c, operands, pool, precision, here);
        double worst = 0;
        for (std::size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - expected[i]) / (1.0 + std::abs(expected[i])));
        EXPECT_LT(worst, precision == ConstantProduct::Precision::float32 ? 1e-5 : 2e-2);
    }
}

}  // namespace
