/*
 * Checks how the synthesizer keeps its key/value cache: the limit of 512 positions, loading from
 * voice snapshots, cloning, and the conditioning and flow passes that fill it. An in-process model
 * writes each vector it receives into the cache as a recognisable key row and its negation as the
 * value row, and two readers fetch them back from either cache layout. A state passes through one
 * call after another, and each pass replaces its arrays and position counters with the model's
 * outputs. Most tests therefore compare a number at a given position with the row that should have
 * landed there. The last test repeats the prefill through a compiled bundle instead of the
 * in-process model.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "coreml/MLModelDescription.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"
#include "sonwright/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceData.hpp"
#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::ElementsAre;
using testsupport::arrayFeature;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using KVCacheState = PocketTtsSynthesizer::KVCacheState;
using Synth = PocketTtsSynthesizer;
using ModelKind = PocketTtsLayerKeys::ModelKind;

// One position takes 16 x 64 = 1024 floats. In the single-tensor layout this is also the offset at
// which the values begin, right after all 512 key rows.
constexpr std::int64_t slots = 512 * 1024;  // floats of one half of a layer's cache

// Matches the complete message, including the prefix that this kind of error puts in front, so a
// changed number or word in the text fails the test.
auto failsWith(const std::string& message) {
    return ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                      WhatIs(testing::StrEq("Processing failed: " + message)));
}

// Selects the inputs the model declares and the number of rows it writes: one for condStep,
// valid_len of them for condPrefill, and one short row of 32 values for flowLM.
enum class Pass { condStep, condPrefill, flowLM };

// An in-process stand-in of cond_step, cond_prefill or flowlm_step: it writes each given
// vector (the conditioning rows, or the sequence's 32 values) as the key row at the position
// it is given and its negation as the value row, and advances the position by the vectors
// written. Cache outputs are named as the GPU builds name them (single-tensor layout) or as
// the Neural Engine builds do (split layout).
struct TinyFlowModel {
    Pass pass;
    int layers;
    bool split;
    float eosLogit = -5.0F;
    // Name of an output to leave out of the result. The description still declares it, so the keys
    // are found as usual and the gap shows only once the model has run.
    std::string droppedOutput;
    std::atomic<int> calls = 0;
    // Guards the two records below, which the model's function writes during a prediction.
    std::mutex mutex;
    std::vector<float> validLengths;
    std::set<std::string> lastInputNames;

    // Single-tensor names count in odd numbers: layer 0 gives new_cache_1 and layer 1 gives
    // new_cache_3, so the number in the name is not the layer. In the split layout it is.
    std::string cacheOut(int i) const { return split ? "new_k_cache" + std::to_string(i) : "new_cache_" + std::to_string(2 * i + 1); }
    std::string valueOut(int i) const { return "new_v_cache" + std::to_string(i); }
    std::string positionOut(int i) const { return split ? "new_position" + std::to_string(i) : "pos_" + std::to_string(i); }

    // Split models use a fixed naming scheme and need only the layer count; single-tensor names
    // are discovered from the description. Both conditioning passes share one kind of keys.
    PocketTtsLayerKeys keys() const {
        const auto kind = pass == Pass::flowLM ? ModelKind::flowLM : ModelKind::conditioner;
        if (split) return PocketTtsLayerKeys::aneKeys(layers, kind);
        return PocketTtsLayerKeys::discover(description(), kind, layers, "test");
    }

    // Declares what the function in model() reads and returns. The two must stay in step, because
    // the single-tensor keys are derived from this description and not from the outputs
    // themselves.
    coreml::MLModelDescription description() const {
        coreml::MLModelDescription d;
        // One half holds 512 x 16 x 64 = 524288 floats. The single tensor puts a dimension of 2 in
        // front, with the keys at index 0 and the values at index 1.
        const MLMultiArray::Shape half = {1, 512, 16, 64};
        const MLMultiArray::Shape whole = {2, 1, 512, 16, 64};
        if (pass == Pass::condStep) d.inputs.push_back(arrayFeature("conditioning", {1, 1, 1024}));
        if (pass == Pass::condPrefill) {
            d.inputs.push_back(arrayFeature("conditioning", {1, 256, 1024}));
            d.inputs.push_back(arrayFeature("valid_len", {1}));
        }
        if (pass == Pass::flowLM) {
            d.inputs.push_back(arrayFeature("sequence", {1, 1, 32}));
            // Only the single-tensor flow model takes the begin-of-sequence embedding, which a
            // test below checks through the recorded input names.
            if (!split) d.inputs.push_back(arrayFeature("bos_emb", {32}));
            d.outputs.push_back(arrayFeature(split ? "transformer_out" : "hidden", {1, 1, 1024}));
            d.outputs.push_back(arrayFeature(split ? "is_eos" : "eos", {1, 1, 1}));
        }
        for (int i = 0; i < layers; ++i) {
            const std::string n = std::to_string(i);
            if (split) {
                d.inputs.push_back(arrayFeature("k_cache" + n, half));
                d.inputs.push_back(arrayFeature("v_cache" + n, half));
                d.outputs.push_back(arrayFeature(cacheOut(i), half));
                d.outputs.push_back(arrayFeature(valueOut(i), half));
            } else {
                d.inputs.push_back(arrayFeature("cache" + n, whole));
                d.outputs.push_back(arrayFeature(cacheOut(i), whole));
            }
            d.inputs.push_back(arrayFeature("position" + n, {1}));
            d.outputs.push_back(arrayFeature(positionOut(i), {1}));
        }
        return d;
    }

    // The returned model refers back to this object for its settings and counters, so the object
    // must outlive it.
    std::shared_ptr<coreml::MLModel> model() {
        return testsupport::makeFunctionModel(description(), [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            ++calls;
            std::vector<std::vector<float>> rows;  // the vectors this pass writes
            if (pass == Pass::flowLM) {
                const auto sequence = inputs.multiArray("sequence");
                rows.emplace_back(sequence->dataAs<float>(), sequence->dataAs<float>() + 32);
            } else {
                const auto conditioning = inputs.multiArray("conditioning");
                std::int64_t count = 1;
                if (pass == Pass::condPrefill) {
                    // Only the first valid_len rows are written. The zero padding behind them in
                    // the fixed 256-row input must not reach the cache.
                    count = static_cast<std::int64_t>(inputs.multiArray("valid_len")->value(0).floatValue());
                    std::lock_guard lock(mutex);
                    validLengths.push_back(static_cast<float>(count));
                }
                for (std::int64_t r = 0; r < count; ++r) {
                    rows.emplace_back(conditioning->dataAs<float>() + r * 1024, conditioning->dataAs<float>() + (r + 1) * 1024);
                }
            }
            {
                std::lock_guard lock(mutex);
                lastInputNames = inputs.featureNames();
            }
            coreml::MLDictionaryFeatureProvider::Dictionary outputs;
            for (int i = 0; i < layers; ++i) {
                const std::string n = std::to_string(i);
                // The position is read per layer from the inputs, so a pass fed with stale
                // counters would overwrite earlier rows and show up in the tests.
                const int p = static_cast<int>(inputs.multiArray("position" + n)->value(0).floatValue());
                // Works on copies, so the arrays of the caller's state stay untouched. That lets a
                // test compare the state before and after a failed step.
                auto keys = MLMultiArray::makeCopy(*inputs.multiArray(split ? "k_cache" + n : "cache" + n));
                // In the single-tensor layout the values are not a second array: this is the same
                // tensor, and the data pointer below skips the key half.
                auto values = split ? MLMultiArray::makeCopy(*inputs.multiArray("v_cache" + n)) : keys;
                float* keyData = keys->dataAs<float>();
                float* valueData = split ? values->dataAs<float>() : keyData + slots;
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    for (std::size_t k = 0; k < rows[r].size(); ++k) {
                        // Row r of the pass lands at position p + r. With p = 1, row 2 starts at
                        // float 3 x 1024 = 3072. The index stays inside its half only while p + r
                        // is below 512. A flow row fills just the first 32 of the 1024 floats.
                        keyData[(p + r) * 1024 + k] = rows[r][k];
                        valueData[(p + r) * 1024 + k] = -rows[r][k];
                    }
                }
                outputs.emplace(cacheOut(i), keys);
                if (split) outputs.emplace(valueOut(i), values);
                // Each layer's counter moves on by the rows written, so 44 rows at position 257
                // give 301.
                outputs.emplace(positionOut(i), testsupport::arrayOf({1}, {static_cast<double>(p + rows.size())}));
            }
            if (pass == Pass::flowLM) {
                outputs.emplace(split ? "transformer_out" : "hidden", testsupport::arrayOf({1, 1, 1024}, std::vector<double>(1024, 0.5)));
                outputs.emplace(split ? "is_eos" : "eos", testsupport::arrayOf({1, 1, 1}, {eosLogit}));
            }
            // Removed last, after the call was counted and all outputs were built. A name that
            // matches no output changes nothing.
            outputs.erase(droppedOutput);
            return outputs;
        });
    }
};

// One formula serves both layouts, since the keys come first in the single tensor and have an
// array of their own in the split one.
float keyAt(const KVCacheState& state, int layer, std::int64_t position, std::int64_t k = 0) {
    return state.caches[static_cast<std::size_t>(layer)]->dataAs<float>()[position * 1024 + k];
}
// The presence of vCaches tells the layouts apart. Without it the values lie in the same tensor,
// `slots` floats after the keys.
float valueAt(const KVCacheState& state, int layer, std::int64_t position, std::int64_t k = 0) {
    if (state.vCaches) return (*state.vCaches)[static_cast<std::size_t>(layer)]->dataAs<float>()[position * 1024 + k];
    return state.caches[static_cast<std::size_t>(layer)]->dataAs<float>()[slots + position * 1024 + k];
}

// A row of one repeated number, so that reading a single float of the cache is enough to tell
// which row was written there.
std::vector<float> vector(float value, std::size_t count = 1024) { return std::vector<float>(count, value); }

// The sum may reach 512 but not pass it: 500 + 12 fits and 500 + 13 does not. A negative position
// or count is refused, and so is position 513 even when nothing more is requested.
TEST(PocketTtsKVCache, CapacityAndPositionChecks) {
    EXPECT_NO_THROW(Synth::validateKVCacheCapacity(500, 12));
    EXPECT_NO_THROW(Synth::validateKVCacheCapacity(0, 512));
    EXPECT_THAT([] { Synth::validateKVCacheCapacity(500, 13); },
                failsWith("PocketTTS KV cache capacity exceeded: position 500, requested 13 additional position(s), "
                          "capacity 512"));
    EXPECT_THROW(Synth::validateKVCacheCapacity(-1, 1), PocketTTSError);
    EXPECT_THROW(Synth::validateKVCacheCapacity(3, -1), PocketTTSError);
    EXPECT_THROW(Synth::validateKVCacheCapacity(513, 0), PocketTTSError);

    KVCacheState state = Synth::emptyKVCacheState(2, false);
    EXPECT_EQ(Synth::kvCachePosition(state), 0);
    // Counters are cut to whole numbers before they are compared, so 7.9 and 7.2 agree on 7.
    state.positions = {testsupport::arrayOf({1}, {7.9}), testsupport::arrayOf({1}, {7.2})};
    EXPECT_EQ(Synth::kvCachePosition(state), 7);
    // Layer 0 still counts as 7, so the 8 in layer 1 is a real mismatch.
    state.positions[1] = testsupport::arrayOf({1}, {8});
    EXPECT_THAT([&] { Synth::kvCachePosition(state); }, failsWith("PocketTTS KV cache layer positions are inconsistent"));
    state.positions = {};
    EXPECT_THAT([&] { Synth::kvCachePosition(state); }, failsWith("PocketTTS KV cache state has no position counters"));
    // Values that have no int: not a number, infinite, and 3e9, which is finite but above
    // 2147483647.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 3e9}) {
        state.positions = {testsupport::arrayOf({1}, {bad})};
        EXPECT_THROW(Synth::kvCachePosition(state), PocketTTSError) << bad;
    }
}

TEST(PocketTtsKVCache, SnapshotsLoadIntoEitherLayoutUpToCapacity) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 512;
    // A snapshot layer has 2048 floats per position, all the keys first and then all the values.
    // The keys are filled with 1 and the values with 2, and a single 9 marks position 5, element
    // 3.
    std::vector<float> cache(512 * 2048);
    for (std::size_t i = 0; i < cache.size(); ++i) cache[i] = i < cache.size() / 2 ? 1.0F : 2.0F;
    cache[5 * 1024 + 3] = 9.0F;
    snapshot.layers = {{cache, 300}};

    const auto whole = Synth::kvCacheStateFromSnapshot(snapshot, 1, false);
    EXPECT_EQ(whole.caches[0]->shape(), (MLMultiArray::Shape{2, 1, 512, 16, 64}));
    EXPECT_FALSE(whole.vCaches);
    EXPECT_EQ(keyAt(whole, 0, 5, 3), 9.0F);
    // The last float of the key half and, in the next line, the first of the value half: together
    // they pin the border between the two.
    EXPECT_EQ(keyAt(whole, 0, 511, 1023), 1.0F);
    EXPECT_EQ(valueAt(whole, 0, 0), 2.0F);
    // The layer's offset is its position, not the snapshot length.
    EXPECT_EQ(Synth::kvCachePosition(whole), 300);

    const auto split = Synth::kvCacheStateFromSnapshot(snapshot, 1, true);
    ASSERT_TRUE(split.vCaches);
    EXPECT_EQ(split.caches[0]->shape(), (MLMultiArray::Shape{1, 512, 16, 64}));
    EXPECT_EQ(keyAt(split, 0, 5, 3), 9.0F);
    EXPECT_EQ(valueAt(split, 0, 511, 1023), 2.0F);

    // A shorter snapshot leaves the rest zero.
    PocketTtsVoiceCacheSnapshot two{.layers = {{vector(1.0F, 2 * 2048), 2}}, .cacheSeqLen = 2};
    // In this snapshot the values begin after 2 x 1024 floats, in the cache after 512 x 1024, so
    // the halves have to be copied separately. One straight copy of the 4096 floats would also
    // fill key positions 2 and 3.
    const auto partial = Synth::kvCacheStateFromSnapshot(two, 1, false);
    EXPECT_EQ(keyAt(partial, 0, 1), 1.0F);
    EXPECT_EQ(keyAt(partial, 0, 2), 0.0F);
    EXPECT_EQ(valueAt(partial, 0, 3), 0.0F);

    // The cache still has the size for 512 positions, so the message shows that the length is
    // compared with the capacity before the floats are counted.
    snapshot.cacheSeqLen = 513;
    EXPECT_THAT([&] { Synth::kvCacheStateFromSnapshot(snapshot, 1, false); },
                failsWith("voice snapshot seqLen 513 exceeds model capacity 512"));
    // One layer in the snapshot cannot serve a model with two.
    EXPECT_THAT([&] { Synth::kvCacheStateFromSnapshot(two, 2, false); },
                failsWith("voice snapshot layer count 1 != model layer count 2"));
    // Two positions need 2 x 2048 = 4096 floats; one less is refused, with the layer named.
    two.layers[0].cache.pop_back();
    EXPECT_THAT([&] { Synth::kvCacheStateFromSnapshot(two, 1, false); },
                failsWith("voice snapshot layer 0 has 4095 floats, expected 4096"));
}

// Changes the keys, values and position of the source after cloning and expects none of it in the
// clone. A copy that shared its arrays would fail here.
TEST(PocketTtsKVCache, ACloneIsIndependentOfItsSource) {
    KVCacheState source = Synth::emptyKVCacheState(1, true);
    // A float16 counter shows that the clone keeps the element type of the source instead of a
    // default one.
    source.positions[0] = testsupport::arrayOf({1}, {4}, MLMultiArrayDataType::float16);
    const KVCacheState clone = Synth::cloneKVCacheState(source);
    source.caches[0]->dataAs<float>()[7] = 1.0F;
    (*source.vCaches)[0]->dataAs<float>()[7] = 1.0F;
    source.positions[0]->setValue(0, 9);
    EXPECT_EQ(clone.caches[0]->dataAs<float>()[7], 0.0F);
    EXPECT_EQ((*clone.vCaches)[0]->dataAs<float>()[7], 0.0F);
    EXPECT_EQ(clone.positions[0]->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(Synth::kvCachePosition(clone), 4);
}

// Runs one single step and then a long prefill on the same state, in both layouts. Rows carry
// distinct numbers, so each check ties a cache position to the row that belongs there.
TEST(PocketTtsKVCache, ConditioningPassesWriteAtThePositionAndAdvanceIt) {
    for (const bool split : {false, true}) {
        TinyFlowModel step{.pass = Pass::condStep, .layers = 2, .split = split};
        TinyFlowModel prefill{.pass = Pass::condPrefill, .layers = 2, .split = split};
        const auto stepModel = step.model();
        const auto prefillModel = prefill.model();
        KVCacheState state = Synth::emptyKVCacheState(2, split);

        std::vector<float> two = vector(1.0F);
        two.insert(two.end(), 1024, 2.0F);
        // The second argument is an offset in floats, not a row number: 1024 picks the second row,
        // hence the 2 at position 0.
        Synth::runCondStep(two, 1024, state, *stepModel, step.keys());
        EXPECT_EQ(Synth::kvCachePosition(state), 1);
        EXPECT_EQ(keyAt(state, 1, 0), 2.0F);
        EXPECT_EQ(valueAt(state, 1, 0), -2.0F);

        // 300 vectors run as passes of 256 and 44; the last one is zero-padded.
        std::vector<float> rows(300 * 1024);
        // Row t is filled with t + 10. The step before took position 0, so row t ends up at
        // position t + 1.
        for (std::size_t t = 0; t < 300; ++t) std::fill_n(rows.begin() + static_cast<std::ptrdiff_t>(t * 1024), 1024, static_cast<float>(t + 10));
        Synth::runCondPrefill(rows, 300, state, *prefillModel, prefill.keys());
        EXPECT_THAT(prefill.validLengths, ElementsAre(256.0F, 44.0F));
        EXPECT_EQ(Synth::kvCachePosition(state), 301);
        // Position 1 holds row 0, which is 10; position 300 holds row 299, which is 309, checked
        // at its last float.
        EXPECT_EQ(keyAt(state, 0, 1), 10.0F);
        EXPECT_EQ(keyAt(state, 0, 300, 1023), 309.0F);
        // Position 256 holds row 255, the last one of the first pass: 255 + 10 = 265, negated
        // because this is the value half.
        EXPECT_EQ(valueAt(state, 1, 256), -265.0F);

        // Nothing runs and nothing is checked for no tokens.
        Synth::runCondPrefill({}, 0, state, *prefillModel, prefill.keys());
        EXPECT_EQ(prefill.calls, 2);
        // 212 more would pass the end: refused before any pass.
        EXPECT_THAT([&] { Synth::runCondPrefill(rows, 212, state, *prefillModel, prefill.keys()); },
                    failsWith("PocketTTS KV cache capacity exceeded: position 301, requested 212 additional position(s), "
                              "capacity 512"));
        // 301 + 212 = 513 is one too many for the whole request. The count is unchanged, so not
        // even the first rows that would still fit were run.
        EXPECT_EQ(prefill.calls, 2);
    }
}

// Checks a flow step in both layouts, then the ways it can fail. A failed step must not leave the
// state half updated, with new caches beside an old position or the reverse.
TEST(PocketTtsKVCache, FlowStepsSendBosOnlyInTheSingleTensorLayout) {
    const auto bos = Synth::createBosEmbedding(vector(0.25F, 32));
    const auto sequence = Synth::createSequenceFromLatent(vector(3.0F, 32));
    for (const bool split : {false, true}) {
        TinyFlowModel flow{.pass = Pass::flowLM, .layers = 1, .split = split};
        // Differs from the default of -5, so the value returned by the step must come from the
        // model's output.
        flow.eosLogit = -3.5F;
        const auto model = flow.model();
        KVCacheState state = Synth::emptyKVCacheState(1, split);
        const auto output = Synth::runFlowLMStep(sequence, bos, state, *model, flow.keys());
        EXPECT_EQ(output.eosLogit, -3.5F);
        EXPECT_EQ(output.transformerOut->count(), 1024);
        EXPECT_EQ(Synth::kvCachePosition(state), 1);
        // Element 31 is the last of the 32 sequence values, so the sequence arrived in full.
        EXPECT_EQ(keyAt(state, 0, 0, 31), 3.0F);
        EXPECT_EQ(flow.lastInputNames.contains("bos_emb"), !split) << split;
    }

    TinyFlowModel flow{.pass = Pass::flowLM, .layers = 1, .split = false};
    const auto model = flow.model();
    const KVCacheState fresh = Synth::emptyKVCacheState(1, false);
    auto keys = flow.keys();
    // The keys lack the name of the end-of-speech output. This is noticed before the prediction,
    // so the call count stays at 0.
    keys.eosLogit.reset();
    // A plain copy shares its arrays with `fresh`, unlike a clone. The comparisons below can
    // therefore check that the very same arrays are still in place.
    KVCacheState state = fresh;
    EXPECT_THAT([&] { Synth::runFlowLMStep(sequence, bos, state, *model, keys); },
                failsWith("flowlm_step layer keys missing transformer/eos outputs"));
    EXPECT_EQ(flow.calls, 0);
    // A missing output fails and leaves every array of the state where it was.
    for (const auto& [dropped, message] : std::vector<std::pair<std::string, std::string>>{
             {"hidden", "Missing flowlm_step transformer output"},
             {"eos", "Missing flowlm_step EOS logit"},
             {"pos_0", "Missing flowlm_step position output: pos_0"},
             {"new_cache_1", "Missing flowlm_step cache output: new_cache_1"}}) {
        // The model runs and then withholds one output, so these failures arise while the results
        // are read. The other outputs were delivered, yet none may be taken over.
        flow.droppedOutput = dropped;
        EXPECT_THAT([&] { Synth::runFlowLMStep(sequence, bos, state, *model, flow.keys()); }, failsWith(message));
        EXPECT_EQ(state.caches, fresh.caches);
        EXPECT_EQ(state.positions, fresh.positions);
    }
    // A counter that is not a number is refused before the model runs.
    const int callsBefore = flow.calls;
    state.positions[0] = testsupport::arrayOf({1}, {std::nan("")});
    EXPECT_THROW(Synth::runFlowLMStep(sequence, bos, state, *model, flow.keys()), PocketTTSError);
    EXPECT_EQ(flow.calls, callsBefore);
}

// Order in the cache is begin-of-voice, voice frames, text: 0.5, 1, 2, 3, 7, 8 at positions 0 to
// 5. The slow and the fast path must both produce it, and malformed input must be refused before a
// model runs.
TEST(PocketTtsKVCache, PrefillConditionsOnTheVoiceThenTheText) {
    TinyFlowModel step{.pass = Pass::condStep, .layers = 1, .split = false};
    TinyFlowModel prefill{.pass = Pass::condPrefill, .layers = 1, .split = false};
    const auto stepModel = step.model();
    const auto prefillModel = prefill.model();
    const auto stepKeys = step.keys();
    const auto prefillKeys = prefill.keys();
    const std::vector<std::vector<float>> text = {vector(7.0F), vector(8.0F)};
    PocketTtsVoiceData cloned{.audioPrompt = {}, .promptLength = 3, .cacheSnapshot = std::nullopt};
    // Frame k is filled with k + 1, so three frames make 3 x 1024 = 3072 floats with the values 1,
    // 2 and 3.
    for (int k = 0; k < 3; ++k) cloned.audioPrompt.insert(cloned.audioPrompt.end(), 1024, static_cast<float>(k + 1));
    const auto bosBeforeVoice = std::optional(vector(0.5F));

    // Fast prefill without its keys: one cond_step per vector (begin-of-voice, 3 frames, 2 rows).
    testsupport::LogCapture log;
    // Fast prefill is asked for and its model is given, but without keys it cannot be used, and
    // the step model does all the work.
    const auto slow = Synth::prefillKVCache(cloned, text, bosBeforeVoice, *stepModel, stepKeys, prefillModel.get(), nullptr, true);
    EXPECT_EQ(step.calls, 6);
    EXPECT_EQ(prefill.calls, 0);
    EXPECT_TRUE(log.contains("KV cache prefilled to position 6", "PocketTtsSynthesizer"));
    // With them: one pass for the voice, one for the text, the same cache.
    const auto fast = Synth::prefillKVCache(cloned, text, bosBeforeVoice, *stepModel, stepKeys, prefillModel.get(), &prefillKeys, true);
    EXPECT_EQ(prefill.calls, 2);
    for (std::int64_t position = 0; position < 6; ++position) {
        EXPECT_EQ(keyAt(fast, 0, position), keyAt(slow, 0, position)) << position;
    }
    // Checked against fixed numbers too, since the comparison above would also hold if both paths
    // made the same mistake. Position 3 is the last voice frame and position 5 the last text row.
    EXPECT_EQ(keyAt(fast, 0, 0), 0.5F);
    EXPECT_EQ(keyAt(fast, 0, 3), 3.0F);
    EXPECT_EQ(keyAt(fast, 0, 5), 8.0F);

    // A prepared voice starts from its snapshot; no text leaves the snapshot's cache as it is.
    PocketTtsVoiceData prepared{.audioPrompt = {}, .promptLength = 0,
                                .cacheSnapshot = PocketTtsVoiceCacheSnapshot{.layers = {{vector(4.0F, 2048), 1}}, .cacheSeqLen = 1}};
    // The begin-of-voice constant is absent here, which is allowed because a snapshot has no
    // prompt to introduce.
    const auto fromSnapshot = Synth::prefillKVCache(prepared, {}, std::nullopt, *stepModel, stepKeys, nullptr, nullptr, false);
    EXPECT_EQ(Synth::kvCachePosition(fromSnapshot), 1);
    EXPECT_EQ(keyAt(fromSnapshot, 0, 0), 4.0F);
    // Still the 6 steps of the slow run: neither the snapshot nor the empty text needed a pass.
    EXPECT_EQ(step.calls, 6);

    // Refused before any pass.
    const int calls = step.calls;
    EXPECT_THAT([&] { Synth::prefillKVCache(cloned, text, std::nullopt, *stepModel, stepKeys, nullptr, nullptr, false); },
                failsWith("PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language "
                          "pack to get constants_bin/bos_before_voice.bin (added in the Sonwright #592 fix)."));
    EXPECT_THAT([&] { Synth::prefillKVCache(cloned, text, vector(0.5F, 1023), *stepModel, stepKeys, nullptr, nullptr, false); },
                failsWith("bos_before_voice has 1023 floats, expected 1024"));
    // A copy, so the good prompt stays usable for the next check. The promised 3 frames need 3072
    // floats and only 3071 are left.
    PocketTtsVoiceData shortPrompt = cloned;
    shortPrompt.audioPrompt.pop_back();
    EXPECT_THAT([&] { Synth::prefillKVCache(shortPrompt, text, bosBeforeVoice, *stepModel, stepKeys, nullptr, nullptr, false); },
                failsWith("voice prompt has 3071 floats, expected 3072 for 3 frames"));
    // Row 0 is fine and row 1 is not. All rows are checked before the first pass, otherwise the
    // voice and row 0 would already have been run.
    EXPECT_THAT([&] { Synth::prefillKVCache(cloned, {vector(1.0F), vector(1.0F, 1000)}, bosBeforeVoice, *stepModel, stepKeys,
                                            nullptr, nullptr, false); },
                failsWith("text embedding row 1 has 1000 floats, expected 1024"));
    EXPECT_EQ(step.calls, calls);
    // Without a prompt no begin-of-voice constant is needed.
    EXPECT_NO_THROW(Synth::prefillKVCache(PocketTtsVoiceData{}, text, std::nullopt, *stepModel, stepKeys, nullptr, nullptr, false));
}

// Feeds 300 rows through a loaded model, which takes two passes of 256 and 44, and reads from the
// result how often the cache went round.
TEST(PocketTtsKVCache, PrefillPassesRunThroughACompiledBundle) {
    // A one-layer cond_prefill bundle: the cache comes back plus one, the position plus the
    // valid length, so both show that every pass was fed the last pass's outputs.
    testsupport::TemporaryDirectory dir;
    testsupport::BundleWriter writer;
    // Names and shapes must match the program text below. The conditioning input is declared
    // because the prefill supplies it, though the program does not use it in its results.
    writer.input("conditioning", "Float32", {1, 256, 1024}).input("valid_len", "Float32", {1});
    writer.input("cache0", "Float32", {2, 1, 512, 16, 64}).input("position0", "Float32", {1});
    writer.output("new_cache_1", "Float32", {2, 1, 512, 16, 64}).output("pos_0", "Float32", {1});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 256, 1024]> conditioning, tensor<fp32, [1]> valid_len, tensor<fp32, [2, 1, 512, 16, 64]> cache0, tensor<fp32, [1]> position0) {
            tensor<fp32, [2, 1, 512, 16, 64]> new_cache_1 = add(x = cache0, y = fp32(1))[name = string("new_cache_1")];
            tensor<fp32, [1]> pos_0 = add(x = position0, y = valid_len)[name = string("pos_0")];
    } -> (new_cache_1, pos_0);
}
)");
    const auto model = coreml::MLModel::load(writer.write(dir.path(), "cond_prefill"));
    // The keys come from the loaded model's own description, so discovery is exercised on a
    // compiled bundle as well.
    const auto keys = PocketTtsLayerKeys::discover(*model, ModelKind::conditioner, 1, "cond_prefill");
    KVCacheState state = Synth::emptyKVCacheState(1, false);
    Synth::runCondPrefill(std::vector<float>(300 * 1024, 1.0F), 300, state, *model, keys);
    EXPECT_EQ(Synth::kvCachePosition(state), 300);
    // The cache starts at zero and each pass adds 1 to every float, so two chained passes give 2.
    // Had the second pass received the empty cache again, this would be 1.
    EXPECT_EQ(keyAt(state, 0, 0), 2.0F);
    EXPECT_EQ(valueAt(state, 0, 511, 1023), 2.0F);
    // 300 + 213 = 513 goes past the end. The rows hold floats for one vector only, so the message
    // also shows that the capacity is checked before the amount of data.
    EXPECT_THAT([&] { Synth::runCondPrefill(std::vector<float>(1024), 213, state, *model, keys); },
                failsWith("PocketTTS KV cache capacity exceeded: position 300, requested 213 additional position(s), "
                          "capacity 512"));
}

}  // namespace
}  // namespace sonwright
