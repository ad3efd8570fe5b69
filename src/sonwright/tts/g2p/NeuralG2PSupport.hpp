#pragma once
// What the two neural grapheme-to-phoneme models share: where their files live, the "CI"
// switch, loading their bundles on the CPU, the greedy choice of the next token and the
// growing token row their decoders read. Internal to the G2P models.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/shared/MLModelExtensions.hpp"

namespace sonwright {

struct NeuralG2PSupport {
    NeuralG2PSupport() = delete;

    // The synthesis cache root plus "Models/kokoro"; the root is created when missing (its
    // std::filesystem::filesystem_error passes on).
    static std::filesystem::path modelFolder();

    // Whether the process environment holds a variable named "CI", whatever its value: a
    // failed load then makes phonemize give nothing instead of failing.
    static bool isContinuousIntegration();

    // "<fileName> not found at <path>" when nothing stands at `folder`/`fileName`.
    static std::optional<std::string> missingBundleMessage(const std::filesystem::path& folder, std::string_view fileName);

    // The compiled bundle, loaded with cpuOnly compute units; the runtime's error passes on.
    static std::shared_ptr<coreml::MLModel> loadOnCpu(const std::filesystem::path& bundle);

    // The greedy choice at [0, row, ·] of [1, n, V] logits: the index of the greatest value,
    // the lowest on ties, never a NaN (all NaN or -inf give 0), 0 when V is 0. nullopt when
    // the logits are not of rank 3 or lack that row.
    static std::optional<std::int32_t> greedyToken(const coreml::MLMultiArray& logits, std::int64_t row);

    // `model`'s array output `outputName` for `inputs`. When the run fails or the output is
    // missing or not an array, throws what `fail(cause)` returns.
    template <typename Fail>
    static std::shared_ptr<coreml::MLMultiArray> predictArray(const coreml::MLModel& model,
                                                              const coreml::MLFeatureProvider& inputs,
                                                              const std::string& outputName, Fail fail) {
        std::shared_ptr<coreml::MLMultiArray> array;
        try {
            array = compatPrediction(model, inputs)->multiArray(outputName);
        } catch (const std::exception& error) {
            throw fail(std::string(error.what()));
        }
        if (!array) throw fail("no \"" + outputName + "\" array among the outputs");
        return array;
    }

    // greedyToken at the last row of the decoder's [1, n, V] logits, throwing what
    // `fail(cause)` returns when they lack it.
    template <typename Fail>
    static std::int32_t nextToken(const coreml::MLMultiArray& logits, std::int64_t n, Fail fail) {
        if (const auto token = greedyToken(logits, n - 1)) return *token;
        throw fail("logits " + coreml::MLMultiArray::describeShape(logits.shape()) + " lack row " + std::to_string(n - 1));
    }
};

// A 32-bit integer row of fixed capacity, filled in order and handed to a model as the
// [1, n] array of its first n values (a view: nothing is copied).
class TokenRow {
public:
    explicit TokenRow(std::int64_t capacity);

    void clear() { count_ = 0; }
    // Fails with std::length_error past the capacity.
    void append(std::int32_t token);
    std::int64_t count() const { return count_; }
    std::int32_t operator[](std::int64_t i) const { return data_[i]; }
    // The [1, count()] array over the row.
    std::shared_ptr<coreml::MLMultiArray> array() const { return prefix(count_); }
    std::shared_ptr<coreml::MLMultiArray> prefix(std::int64_t count) const;

private:
    std::shared_ptr<coreml::MLMultiArray> storage_;
    std::int32_t* data_;
    std::int64_t count_ = 0;
};

}  // namespace sonwright
