/*
 * Checks how the transform feeds embeddings to its model and reads the answers back. Embeddings of
 * 256 values go in as batches of at most 32, after a warm-up call with a single row, and come out
 * as rows of 128 doubles in input order. In-process functions stand in front of or in place of the
 * model and log each batch size before answering, so the log tells which calls got that far.
 * Failures are matched by kind and full text, while cosine scoring is checked without a model.
 */
#include "sonwright/diarizer/offline/PLDATransform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>

#include "OfflineTestSupport.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/shared/Error.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyOfflineDiarizerBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Kind = OfflineDiarizationError::Kind;

// Embedding i: value 0.01 × i at index i mod 256, value 1 at index 255, 0 elsewhere.
std::vector<std::vector<float>> distinctEmbeddings(std::size_t count) {
    // In terms of the code, row i holds 0.01 × (i + 1) at index i mod 128: row 5 has 0.06 at index
    // 5, row 69 has 0.7 at index 69. Up to 128 rows each mark has its own index, so a swapped or
    // repeated row shows in the output.
    std::vector<std::vector<float>> embeddings(count, std::vector<float>(256, 0.0f));
    for (std::size_t i = 0; i < count; ++i) {
        embeddings[i][i % 128] = 0.01f * static_cast<float>(i + 1);
        embeddings[i][255] = 1.0f;
    }
    return embeddings;
}

// A projection answering `rho` for every batch and recording the batch sizes.
std::shared_ptr<coreml::MLModel> recordingProjection(offlinetest::BatchLog& log,
                                                     std::function<offlinetest::Outputs(std::int64_t n)> answer) {
    // The first dimension may run from 1 to 32, so the one-row warm-up and a full batch both fit
    // the declared input.
    coreml::MLMultiArrayShapeConstraint ranges{.type = coreml::MLMultiArrayShapeConstraint::Type::range,
                                               .sizeRangeForDimension = {{1, 32}, {256, 256}}};
    return offlinetest::functionModel(
        {testsupport::arrayFeature("embedding", {1, 256}, MLMultiArrayDataType::float32, ranges)},
        {testsupport::arrayFeature("rho", {1, 128})}, [&log, answer](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            // The function refers to the caller's `log` but owns a copy of `answer`, so the log
            // must outlive the model. Recording comes before answering, which keeps a call that
            // throws in the log.
            const auto n = inputs.multiArray("embedding")->shape()[0];
            log.record(n);
            return answer(n);
        });
}

TEST(PLDATransform, SeventyEmbeddingsGoThroughOneWarmUpAndThreeBatchesInOrder) {
    testsupport::TemporaryDirectory folder;
    const auto bundle = coreml::MLModel::load(testsupport::TinyOfflineDiarizerBundles::writePldaRho(folder.path()));
    // A model in front of the bundle that records the batch sizes.
    offlinetest::BatchLog log;
    const auto forwarding = offlinetest::functionModel(
        bundle->modelDescription().inputs, bundle->modelDescription().outputs,
        [&](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            log.record(inputs.multiArray("embedding")->shape()[0]);
            return offlinetest::Outputs{{"rho", bundle->prediction(inputs)->multiArray("rho")}};
        });
    const PLDATransform plda(forwarding, {1.0, 2.0});
    const auto embeddings = distinctEmbeddings(70);
    const auto rho = plda.transform(embeddings);

    // 70 splits into 32 + 32 + 6. The leading 1 is the warm-up, whose answer must not reach the
    // result: 70 rows come back, not 71.
    EXPECT_EQ(log.rows(), (std::vector<std::int64_t>{1, 32, 32, 6}));
    ASSERT_EQ(rho.size(), 70u);
    for (std::size_t i = 0; i < rho.size(); ++i) {
        ASSERT_EQ(rho[i].size(), 128u);
        // rho[j] = e[j] + 0.5 × e[j + 128]
        EXPECT_FLOAT_EQ(rho[i][i % 128], 0.01f * static_cast<float>(i + 1)) << i;
        // Index 127 takes half of the 1 stored at index 255, hence 0.5 in each row. With 70 rows i
        // mod 128 stops at 69, so the extra term stays 0 here.
        EXPECT_FLOAT_EQ(rho[i][127], (i % 128 == 127 ? 0.01f * static_cast<float>(i + 1) : 0.0f) + 0.5f) << i;
    }
    // Psi comes back as it was given; projecting does not depend on its length matching the 128
    // output values.
    EXPECT_EQ(plda.phiParameters(), (std::vector<double>{1.0, 2.0}));
    // One embedding adds two log entries, a warm-up and a batch of one row, taking the count from
    // 4 to 6.
    EXPECT_EQ(plda.transformOne(embeddings[5]), rho[5]);
    EXPECT_EQ(log.rows().size(), 6u);  // the single form warms up too
}

TEST(PLDATransform, AnEmptyListTouchesNoModelAndAWrongLengthIsNamedFirst) {
    offlinetest::BatchLog log;
    const auto model = recordingProjection(log, [](std::int64_t n) {
        return offlinetest::Outputs{{"rho", MLMultiArray::make({n, 128}, MLMultiArrayDataType::float32)}};
    });
    const PLDATransform plda(model, {});
    EXPECT_TRUE(plda.transform({}).empty());
    auto embeddings = distinctEmbeddings(5);
    // Only the third of five rows is short, so the length check has to look past the first row.
    embeddings[2].pop_back();
    EXPECT_THAT([&] { plda.transform(embeddings); },
                ThrowsKind<OfflineDiarizationError>(Kind::invalidConfiguration,
                                                    WhatIs("Invalid configuration: Expected 256-dim embeddings, got 255")));
    EXPECT_THAT([&] { plda.transformOne(embeddings[2]); },
                ThrowsKind<OfflineDiarizationError>(Kind::invalidConfiguration,
                                                    WhatIs("Invalid configuration: Expected 256-dim embedding, got 255")));
    // Still empty after all three calls: lengths are checked before the warm-up, so bad input
    // costs no prediction.
    EXPECT_TRUE(log.rows().empty());
}

TEST(PLDATransform, RefusesOutputsWithoutRhoOrWithTooFewValuesAndConvertsOtherTypes) {
    struct Case {
        const char* name;
        std::function<offlinetest::Outputs(std::int64_t)> answer;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"no rho", [](std::int64_t n) { return offlinetest::Outputs{{"other", MLMultiArray::make({n, 128}, MLMultiArrayDataType::float32)}}; },
         "PldaRho model did not produce rho output"},
        {"rho not an array", [](std::int64_t) { return offlinetest::Outputs{{"rho", coreml::MLFeatureValue::fromDouble(1.0)}}; },
         "PldaRho model did not produce rho output"},
        {"one row for every batch",
         [](std::int64_t) { return offlinetest::Outputs{{"rho", MLMultiArray::make({1, 128}, MLMultiArrayDataType::float32)}}; },
         "PldaRho output Float32 [1, 128] holds 128 values, fewer than the 384 of 3 embeddings"},
        {"half precision", [](std::int64_t n) {
             // 0.5 is exact in half precision, so the converted doubles can be compared without a
             // tolerance.
             auto rho = MLMultiArray::make({n, 128}, MLMultiArrayDataType::float16);
             rho->fill(0.5f);
             return offlinetest::Outputs{{"rho", rho}};
         }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offlinetest::BatchLog log;
        const PLDATransform plda(recordingProjection(log, c.answer), {});
        if (c.error) {
            // Three embeddings need 3 × 128 = 384 values. The one-row answer is large enough for
            // the warm-up and falls short only on the real batch, so the message names 3
            // embeddings.
            EXPECT_THAT([&] { plda.transform(distinctEmbeddings(3)); },
                        ThrowsKind<OfflineDiarizationError>(Kind::processingFailed, WhatIs("Processing failed: " + *c.error)));
        } else {
            const auto rho = plda.transform(distinctEmbeddings(3));
            ASSERT_EQ(rho.size(), 3u);
            EXPECT_THAT(rho[2], testing::Each(0.5));
        }
    }
}

TEST(PLDATransform, AFailingWarmUpIsLoggedAndAStopEndsBetweenBatches) {
    offlinetest::BatchLog log;
    int calls = 0;
    const PLDATransform plda(recordingProjection(log, [&](std::int64_t n) {
                                 // Only the very first call throws, and that is the warm-up; the
                                 // batch after it must still deliver both rows.
                                 if (calls++ == 0) throw std::runtime_error("not yet");
                                 return offlinetest::Outputs{{"rho", MLMultiArray::make({n, 128}, MLMultiArrayDataType::float32)}};
                             }),
                             {});
    testsupport::LogCapture capture;
    EXPECT_EQ(plda.transform(distinctEmbeddings(2)).size(), 2u);
    EXPECT_TRUE(capture.contains("PLDA warmup skipped due to error: not yet", "OfflinePLDA"));

    std::stop_source stop;
    // The stop is requested before the call, and 40 embeddings would need two batches. The caller
    // gets an exception, not a partial list.
    stop.request_stop();
    EXPECT_THROW(plda.transform(distinctEmbeddings(40), stop.get_token()), CancellationError);
}

TEST(PLDATransform, ScoresCosineSimilarity) {
    std::vector<double> a(128, 0.0);
    a[0] = 3.0;
    a[5] = 4.0;
    std::vector<double> b(128, 0.0);
    b[0] = 1.0;
    // The norm of `a` is 5 (3-4-5) and that of `b` is 1, so their dot product of 3 scores 3 / 5 =
    // 0.6.
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    EXPECT_NEAR(PLDATransform::score(a, b), 0.6, 1e-12);
    // Two equal vectors would score 1, but a length other than 128 gives 0. A zero vector also
    // gives 0 instead of dividing by its zero norm.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(127, 1.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(std::vector<double>(128, 0.0), a), 0.0);
}

}  // namespace
}  // namespace sonwright
