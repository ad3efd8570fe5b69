/*
 * Holds the arrays that pass between the synthesis stages and names them for each model. The
 * constructor makes the arrays that do not depend on any stage; after that, inputs() and take()
 * alternate, stage by stage, in pipeline order. take() keeps outputs as the model returned them,
 * and inputs() converts them on demand, because one output may be needed in two element types.
 * Calling inputs() for a stage before the earlier ones have been taken would dereference null
 * arrays. The durations get extra treatment, as they are rounded to whole frames and their sum is
 * capped before the alignment stage.
 */
#include "sonwright/tts/kokoro/RozuriZivStageTensors.hpp"

#include "coreml/MLFeatureProvider.hpp"
#include "sonwright/tts/kokoro/RozuriZivArrays.hpp"
#include "sonwright/tts/kokoro/RozuriZivError.hpp"
#include "sonwright/tts/kokoro/RozuriZivSynthesizer.hpp"

namespace sonwright {
namespace {

using ArrayPtr = RozuriZivStageTensors::ArrayPtr;

// These two helpers keep the output's shape and change only the element type; the pointer must not
// be null.
ArrayPtr half(const ArrayPtr& output) { return RozuriZivArrays::float16Array(output->shape(), *output); }
ArrayPtr single(const ArrayPtr& output) { return RozuriZivArrays::float32Array(output->shape(), *output); }

}  // namespace

// The batch holds one unpadded sequence, so the mask is all ones: three ids give two [1, 3]
// arrays, the mask being 1, 1, 1. The timbre is built in both float widths because the noise stage
// takes 32 bits and the vocoder 16.
RozuriZivStageTensors::RozuriZivStageTensors(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                             std::span<const float> styleTimbre, float speed) {
    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    const std::vector<std::int32_t> ones(inputIds.size(), 1);
    const auto styleLength = static_cast<std::int64_t>(styleS.size());
    ids_ = RozuriZivArrays::int32Array({1, tokens}, inputIds);
    mask_ = RozuriZivArrays::int32Array({1, tokens}, ones);
    styleS16_ = RozuriZivArrays::float16Array({1, styleLength}, styleS);
    timbre32_ = RozuriZivArrays::float32Array({1, static_cast<std::int64_t>(styleTimbre.size())}, styleTimbre);
    timbre16_ = RozuriZivArrays::float16Array({1, static_cast<std::int64_t>(styleTimbre.size())}, styleTimbre);
    speed16_ = RozuriZivArrays::float16Array({1}, std::span<const float>(&speed, 1));
}

// The feature names must match the models' own input names. Ids, mask, style and speed are shared
// pointers to the same arrays each time, whereas stage outputs are converted anew on each call.
RozuriZivStageTensors::Inputs RozuriZivStageTensors::inputs(RozuriZivStage stage) const {
    switch (stage) {
        case RozuriZivStage::albert: return {{"input_ids", ids_}, {"attention_mask", mask_}};
        case RozuriZivStage::postAlbert:
            return {{"bert_dur", half(bertDuration_)},
                    {"input_ids", ids_},
                    {"style_s", styleS16_},
                    {"speed", speed16_},
                    {"attention_mask", mask_}};
        case RozuriZivStage::alignment:
            // The alignment stage gets the rounded integer frame counts, one per duration value,
            // not the raw floats the model returned.
            return {{"pred_dur", RozuriZivArrays::int32Array({1, static_cast<std::int64_t>(durations_.size())}, durations_)},
                    {"d", half(d_)},
                    {"t_en", half(tEn_)}};
        case RozuriZivStage::prosody: return {{"en", half(en_)}, {"style_s", styleS16_}};
        // The noise stage takes 32-bit floats only.
        case RozuriZivStage::noise: return {{"F0_curve", single(f0_)}, {"style_timbre", timbre32_}};
        case RozuriZivStage::vocoder:
            return {{"asr", half(asr_)},
                    {"F0_curve", half(f0_)},
                    {"N_pred", half(n_)},
                    {"x_source_0", half(xSource0_)},
                    {"x_source_1", half(xSource1_)},
                    {"style_timbre", timbre16_}};
        case RozuriZivStage::tail: return {{"x_pre", single(xPre_)}};
    }
    // Reached only by a value that is no enumerator; the caller then gets an empty set of inputs.
    return {};
}

// Each array is looked up through outputArray, which throws when it is missing, so a stored
// pointer is not null and inputs() can dereference it later.
void RozuriZivStageTensors::take(RozuriZivStage stage, const coreml::MLFeatureProvider& outputs) {
    const auto output = [&](const std::string& key) { return RozuriZivSynthesizer::outputArray(outputs, key, stage); };
    switch (stage) {
        case RozuriZivStage::albert: bertDuration_ = output("bert_dur"); return;
        case RozuriZivStage::postAlbert: {
            durations_ = RozuriZivSynthesizer::predictedDurations(RozuriZivArrays::readFloats(*output("duration")));
            // Summed in 64 bits, so many long durations cannot overflow. With a cap of 2,000
            // frames, 1,200 + 800 passes and 1,200 + 900 throws, before the alignment stage has
            // run.
            std::int64_t frames = 0;
            for (const auto duration : durations_) frames += duration;
            if (frames > RozuriZivConstants::maxAcousticFrames) {
                throw RozuriZivError::acousticFramesExceedCap(frames, RozuriZivConstants::maxAcousticFrames);
            }
            frames_ = frames;
            d_ = output("d");
            tEn_ = output("t_en");
            return;
        }
        case RozuriZivStage::alignment:
            en_ = output("en");
            asr_ = output("asr");
            return;
        case RozuriZivStage::prosody:
            f0_ = output("F0");
            n_ = output("N");
            return;
        case RozuriZivStage::noise:
            xSource0_ = output("x_source_0");
            xSource1_ = output("x_source_1");
            return;
        case RozuriZivStage::vocoder: xPre_ = output("x_pre"); return;
        // Read out into a plain vector, since no later stage needs the audio as an array.
        case RozuriZivStage::tail: samples_ = RozuriZivArrays::readFloats(*output("audio")); return;
    }
}

}  // namespace sonwright
