/*
 * Turns audio samples into text, or into text pieces with start and end times, by running four
 * models in a fixed order. The front half goes from samples to features, encoder rows, firing
 * weights and token embeddings; the decoder then gives one id per embedding in a single pass. The
 * plain road turns those ids straight into a string. The timed road fires the same weights again
 * on a finer 20 ms grid, then moves each piece onto a nearby stretch of voiced sound. Both roads
 * hold the manager's mutex from the first model call to the result, so calls on one manager run
 * one after another.
 */
#include "sonwright/asr/paraformer/ParaformerManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string_view>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/asr/paraformer/ParaformerCif.hpp"
#include "sonwright/asr/shared/ASRError.hpp"
#include "sonwright/asr/shared/BucketedInput.hpp"
#include "sonwright/asr/shared/CtcGreedyDecoder.hpp"
#include "sonwright/asr/shared/FloatReader.hpp"
#include "sonwright/asr/shared/LogitsArgmax.hpp"
#include "sonwright/shared/AppLogger.hpp"
#include "sonwright/shared/AudioConverter.hpp"

namespace sonwright {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPointer = std::shared_ptr<MLMultiArray>;
using Rows = std::vector<std::vector<float>>;

const AppLogger& paraformerManagerLogger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

// The timing road: every encoder frame is three steps of 20 ms.
constexpr int stepsPerFrame = 3;
constexpr double stepSeconds = 0.02;
// Just under 1, so a sum that float rounding leaves at 0.99995 still counts as a firing.
constexpr float fireThreshold = 0.9999F;
constexpr double energyHopSeconds = 0.01;
constexpr std::int64_t smoothingWindow = 3;
constexpr float noisePercentile = 0.1F;
constexpr float noiseFactor = 2.5F;
// The voicing threshold never drops below this, so digital silence, whose noise level is zero, has
// no voiced frames.
constexpr float voiceFloor = 0.0001F;
constexpr float typicalDurationFallback = 0.6F;
constexpr double lastTokenFloor = 0.4;
constexpr double searchReachFactor = 1.5;
constexpr double searchReachExtra = 0.15;
constexpr std::int64_t minimumVoicedRun = 3;
constexpr double minimumDefaultDuration = 0.1;

constexpr std::string_view wordBoundary = "\u2581";
constexpr std::string_view continuation = "@@";

ASRError noOutput(std::string_view model, std::string_view output) {
    return ASRError::processingFailed("Paraformer " + std::string(model) + " produced no `" + std::string(output) + "`");
}

ArrayPointer makeArray(MLMultiArray::Shape shape) { return MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32); }

// [1, capacity, width] float32: the given rows, then zeros.
ArrayPointer rowsArray(const Rows& rows, std::int64_t count, std::int64_t capacity, std::int64_t width) {
    auto array = makeArray({1, capacity, width});
    float* destination = array->dataAs<float>();
    // The caller keeps `count` within `capacity` and each row at least `width` long, as the copy
    // checks neither; runFrontHalf caps frames at 512 and tokens at 128 for this.
    for (std::int64_t i = 0; width > 0 && i < count; ++i) {
        std::memcpy(destination + i * width, rows[static_cast<std::size_t>(i)].data(),
                    static_cast<std::size_t>(width) * sizeof(float));
    }
    return array;
}

std::string_view withoutLeadingBoundary(std::string_view piece) {
    return piece.starts_with(wordBoundary) ? piece.substr(wordBoundary.size()) : piece;
}

// One placed piece before joining, its times in seconds from the start of the audio.
struct Span {
    std::string piece;
    double start;
    double end;
};

// Joins each piece that ends in "@@" with the spans after it, then drops word marks.
std::vector<TimestampedSegment> joinContinuations(const std::vector<Span>& spans) {
    // "ab@@" at 0.1 to 0.3 s followed by "cd" at 0.3 to 0.5 s becomes "abcd" at 0.1 to 0.5 s: the
    // start comes from the first piece, the end from the last one joined.
    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < spans.size();) {
        std::string text = spans[i].piece;
        const double start = spans[i].start;
        double end = spans[i].end;
        ++i;
        // A loop, not a single test, because the piece just appended may itself end in "@@" and
        // pull in another.
        while (text.ends_with(continuation)) {
            text.resize(text.size() - continuation.size());
            // A mark on the very last piece has nothing to join; the text is kept without it.
            if (i == spans.size()) break;
            text += withoutLeadingBoundary(spans[i].piece);
            end = spans[i].end;
            ++i;
        }
        text = std::string(withoutLeadingBoundary(text));
        // A piece that was only a word mark is empty by now and gives no segment.
        if (!text.empty()) segments.push_back({std::max(start, 0.0), end, std::move(text)});
    }
    return segments;
}

// The voiced run of [s0, s1] (frames strictly above the threshold, at least three long) whose
// middle lies closest to `centre2` / 2; none when there is no such run.
std::optional<std::pair<std::int64_t, std::int64_t>> nearestVoicedRun(std::span<const float> energy, float threshold,
                                                                      std::int64_t s0, std::int64_t s1,
                                                                      std::int64_t centre2) {
    // The caller must keep `s0` at or above 0 and `s1` below the energy's size. Distances are
    // compared doubled, so a middle between two frames stays a whole number: for a firing at frame
    // 12 `centre2` is 24, and the run 10 to 13 sums to 23, giving distance 1, which is half a
    // frame.
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    std::int64_t bestDistance = 0;
    std::int64_t t = s0;
    while (t <= s1) {
        if (!(energy[static_cast<std::size_t>(t)] > threshold)) {
            ++t;
            continue;
        }
        const std::int64_t first = t;
        while (t <= s1 && energy[static_cast<std::size_t>(t)] > threshold) ++t;
        const std::int64_t last = t - 1;
        // `t` already stands past the short run, so skipping it cannot loop forever.
        if (last - first + 1 < minimumVoicedRun) continue;
        const std::int64_t distance = std::llabs(first + last - centre2);
        // The strict comparison keeps the earlier of two runs that are equally near.
        if (!best || distance < bestDistance) {
            best = {first, last};
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {
    // The checks read the member, since the parameter has been moved from by now. The table holds
    // pointers to the shared pointers, so no model reference is copied.
    const std::pair<const char*, const std::shared_ptr<coreml::MLModel>*> required[] = {
        {"preprocessor", &models_.preprocessor},
        {"encoder", &models_.encoder},
        {"CIF weight model", &models_.cifAlphas},
        {"decoder", &models_.decoder}};
    for (const auto& [name, model] : required) {
        if (!*model) throw ASRError::processingFailed(std::string("Paraformer ") + name + " is not loaded");
    }
}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    const std::lock_guard lock(mutex_);
    const auto front = runFrontHalf(audio);
    // With no token fired there is nothing to decode, so the decoder is not run.
    if (front.embeddings.empty()) return "";
    auto ids = runDecoder(front);
    // Drops blank, start and end (ids 0 to 2), which carry no text, along with anything negative.
    std::erase_if(ids, [](std::int64_t id) { return id <= ParaformerConfig::eosId; });
    // "@@" stays on this road: only the timed road joins continued pieces.
    return CtcGreedyDecoder::decodeCtcTokenIds(ids, models_.vocabulary);
}

// Takes the same road as transcribe up to the decoder, but also hands on the firing weights and
// the samples, which the timing needs. The samples are expected at 16 kHz, since the timing
// divides by that rate.
std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    const std::lock_guard lock(mutex_);
    const auto front = runFrontHalf(audio);
    if (front.embeddings.empty()) return {};
    return timedSegments(pieces(runDecoder(front)), front.alphas, audio);
}

// Converts the file to 16 kHz mono before the lock is taken; the lock belongs to the overload
// called last, so a slow conversion does not hold up other callers.
std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter(platform::AudioFormat::makeStandard(ParaformerConfig::sampleRate, 1));
    const auto samples = converter.resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    const AudioConverter converter(platform::AudioFormat::makeStandard(ParaformerConfig::sampleRate, 1));
    const auto samples = converter.resampleAudioFile(audioURL);
    return transcribeWithTimestamps(std::span<const float>(samples));
}

// The frame count fixed here governs everything after it: the encoder's length input, the number
// of weights and rows read back, and the decoder's length input. With zero frames the encoder and
// the weight model still run, but no weight is read and no embedding results.
ParaformerManager::FrontHalf ParaformerManager::runFrontHalf(std::span<const float> audio) const {
    const auto features = runPreprocessor(audio);
    FrontHalf front;
    front.frames = features->rank() >= 2 ? features->shape()[1] : 0;
    // The decoder's input is fixed at 512 frames, which at 60 ms each is about 30.7 s; later audio
    // is not transcribed. The cut must come before the bucket is chosen, so that encoder, weights
    // and rows all agree on the shorter length.
    if (front.frames > ParaformerConfig::decoderEncFrames) {
        paraformerManagerLogger().warning("audio too long (" + std::to_string(front.frames) +
                                          " frames); truncating to " +
                                          std::to_string(ParaformerConfig::decoderEncFrames));
        front.frames = ParaformerConfig::decoderEncFrames;
    }
    const auto bucket = ParaformerConfig::pickEncoderBucket(front.frames);
    const auto encOut = runEncoder(*features, front.frames, bucket);
    front.alphas = runCifAlphas(encOut, front.frames);
    front.rows = rows(*encOut, front.frames, ParaformerConfig::encoderDim);
    auto fired = ParaformerCif::integrateAndFireWithFireFrames(front.rows, front.alphas);
    // Tokens past the decoder's 128 places are dropped, while the weights stay whole;
    // timedSegments later fits the firings to the number of pieces that remain.
    if (fired.embeds.size() > static_cast<std::size_t>(ParaformerConfig::decoderMaxTokens)) {
        fired.embeds.resize(static_cast<std::size_t>(ParaformerConfig::decoderMaxTokens));
    }
    front.embeddings = std::move(fired.embeds);
    return front;
}

ArrayPointer ParaformerManager::runPreprocessor(std::span<const float> audio) const {
    const auto outputs = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider{
        {"waveform", BucketedInput::scaledWaveform(audio, ParaformerConfig::waveformScale)}});
    auto features = outputs->multiArray("features");
    if (!features) throw noOutput("preprocessor", "features");
    return features;
}

// Pads the features to the bucket's length and passes the true length beside them, so the model
// can tell real frames from padding.
ArrayPointer ParaformerManager::runEncoder(const MLMultiArray& features, std::int64_t validLen,
                                           std::int64_t bucket) const {
    const auto speech =
        BucketedInput::paddedFeatures(features, validLen, bucket, ParaformerConfig::featureDim, "Paraformer");
    const auto outputs = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider{
        {"speech", speech}, {"speech_lengths", BucketedInput::int32Value(static_cast<std::int32_t>(validLen))}});
    auto encOut = outputs->multiArray("enc_out");
    if (!encOut) throw noOutput("encoder", "enc_out");
    return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const ArrayPointer& encOut, std::int64_t validLen) const {
    const auto outputs = models_.cifAlphas->prediction(coreml::MLDictionaryFeatureProvider{{"enc_out", encOut}});
    const auto alphas = outputs->multiArray("alphas");
    if (!alphas) throw noOutput("CifAlphas", "alphas");
    // The output may hold more weights than there are valid frames, and the rest are ignored;
    // fewer would make the copy below read past the end.
    if (alphas->count() < validLen) {
        throw ASRError::processingFailed("Paraformer CifAlphas output `alphas` holds " + std::to_string(alphas->count()) +
                                         " weights; the recogniser reads " + std::to_string(validLen));
    }
    std::vector<float> weights(static_cast<std::size_t>(validLen));
    if (weights.empty()) return weights;
    // The block copy is right only for packed float32 values; another type or layout is converted
    // one element at a time.
    if (alphas->dataType() == MLMultiArrayDataType::float32 && alphas->isContiguous()) {
        std::memcpy(weights.data(), alphas->dataPointer(), weights.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < validLen; ++i) weights[static_cast<std::size_t>(i)] = alphas->value(i).floatValue();
    }
    return weights;
}

// Copies the first `count` rows out of the model's array, leaving the padding behind. The shape is
// checked first because the reads below rely on it.
Rows ParaformerManager::rows(const MLMultiArray& encOut, std::int64_t count, std::int64_t dim) {
    const auto& shape = encOut.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < count || shape[2] < dim) {
        throw ASRError::processingFailed("Paraformer encoder output `enc_out` has shape " +
                                         MLMultiArray::describeShape(shape) + "; the recogniser reads [1, " +
                                         std::to_string(count) + ", " + std::to_string(dim) + "]");
    }
    const FloatReader reader(encOut);
    const auto& strides = encOut.strides();
    Rows result(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(dim)));
    for (std::int64_t i = 0; i < count; ++i) {
        // Offsets come from the array's strides, not its shape, so a layout with gaps between rows
        // or values is read correctly. With strides 512 and 1 for the last two axes, row 2 starts
        // at element 1024.
        reader.readRun(i * strides[1], strides[2], dim, result[static_cast<std::size_t>(i)].data());
    }
    return result;
}

// Rows and embeddings are zero-padded to the decoder's fixed sizes, and `elen` and `tn` give the
// real counts. Only the first `tokens` positions of the logits are read, so padding yields no ids.
std::vector<std::int64_t> ParaformerManager::runDecoder(const FrontHalf& front) const {
    const auto tokens = static_cast<std::int64_t>(front.embeddings.size());
    const auto width = ParaformerConfig::encoderDim;
    const auto outputs = models_.decoder->prediction(coreml::MLDictionaryFeatureProvider{
        {"enc", rowsArray(front.rows, front.frames, ParaformerConfig::decoderEncFrames, width)},
        {"elen", BucketedInput::int32Value(static_cast<std::int32_t>(front.frames))},
        {"ac", rowsArray(front.embeddings, tokens, ParaformerConfig::decoderMaxTokens, width)},
        {"tn", BucketedInput::int32Value(static_cast<std::int32_t>(tokens))}});
    const auto logits = outputs->multiArray("logits");
    if (!logits) throw noOutput("decoder", "logits");
    return LogitsArgmax::argmaxPerFrame(*logits, tokens);
}

// May return fewer pieces than there were ids, since special, unknown and empty ones are skipped;
// the timing therefore works from the number of pieces, not of ids.
std::vector<std::string> ParaformerManager::pieces(const std::vector<std::int64_t>& ids) const {
    std::vector<std::string> result;
    for (const auto id : ids) {
        // The upper bound keeps the narrowing to int below from wrapping a huge id onto a valid
        // key.
        if (id <= ParaformerConfig::eosId || id > INT32_MAX) continue;
        const auto found = models_.vocabulary.find(static_cast<int>(id));
        if (found != models_.vocabulary.end() && !found->second.empty()) result.push_back(found->second);
    }
    return result;
}

// ---- Timing ---------------------------------------------------------------------------------

std::vector<std::int64_t> ParaformerManager::cifWoHiddenFireIndices(std::span<const float> alphas, float threshold) {
    std::vector<std::int64_t> fires;
    float integrate = 0.0F;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        integrate += alphas[i];
        // The test uses the threshold but a full 1.0 is taken off, so a firing at 0.99995 leaves
        // -0.00005 and the small error does not build up. A step fires at most once, however large
        // its weight.
        if (integrate >= threshold) {
            fires.push_back(static_cast<std::int64_t>(i));
            integrate -= 1.0F;
        }
    }
    return fires;
}

// Gives the root mean square of each whole hop. At 16 kHz a 0.01 s hop is 160 samples, so 400
// samples give two values and the last 80 are left out; 160 samples or fewer give none.
std::vector<float> ParaformerManager::energyEnvelope(std::span<const float> audio, std::int64_t sampleRate,
                                                     double hopSec) {
    const auto hop = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(sampleRate) * hopSec));
    const auto count = static_cast<std::int64_t>(audio.size());
    if (count <= hop) return {};
    std::vector<float> energy(static_cast<std::size_t>(count / hop));
    for (std::size_t f = 0; f < energy.size(); ++f) {
        const float* hopStart = audio.data() + static_cast<std::int64_t>(f) * hop;
        const float sumOfSquares = std::inner_product(hopStart, hopStart + hop, hopStart, 0.0F);
        energy[f] = std::sqrt(sumOfSquares / static_cast<float>(hop));
    }
    return energy;
}

// Centred moving average that shortens its window at the edges: 3, 0, 0, 6 with window 3 becomes
// 1.5, 1, 2, 3. A window as long as the input or longer leaves the values unchanged.
std::vector<float> ParaformerManager::smooth(std::span<const float> values, std::int64_t window) {
    const auto count = static_cast<std::int64_t>(values.size());
    std::vector<float> result(values.begin(), values.end());
    if (window <= 1 || window >= count) return result;
    const std::int64_t half = window / 2;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t first = std::max<std::int64_t>(0, i - half);
        const std::int64_t last = std::min(count - 1, i + half);
        const float sum = std::accumulate(values.begin() + first, values.begin() + last + 1, 0.0F);
        result[static_cast<std::size_t>(i)] = sum / static_cast<float>(last - first + 1);
    }
    return result;
}

// Picks an existing value without interpolating, rounding the position down: with 100 values and q
// = 0.1, position 9.9 gives the sorted value at index 9.
float ParaformerManager::percentile(std::span<const float> values, float q) {
    if (values.empty()) return 0.0F;
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const auto last = static_cast<std::int64_t>(sorted.size()) - 1;
    const auto index = std::max<std::int64_t>(0, std::min(last, static_cast<std::int64_t>(q * static_cast<float>(last))));
    return sorted[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerManager::timedSegments(const std::vector<std::string>& pieces,
                                                                 std::span<const float> alphas,
                                                                 std::span<const float> audio) {
    if (pieces.empty()) return {};
    std::vector<float> upsampled;
    upsampled.reserve(alphas.size() * stepsPerFrame + 1);
    // Each weight is repeated in full, not divided by three, so the sum roughly triples; the
    // rescaling below brings it back to the number of pieces.
    for (const float alpha : alphas) upsampled.insert(upsampled.end(), stepsPerFrame, alpha);
    upsampled.push_back(0.45F);

    // One firing for each piece and one more for the end of the utterance.
    const auto wanted = pieces.size() + 1;
    auto fires = cifWoHiddenFireIndices(upsampled, fireThreshold);
    if (fires.size() != wanted) {
        // Four pieces whose weights sum to 4 give 12.45 after repeating and the tail; scaling by 5
        // / 12.45 makes the total 5, so about one firing falls to each piece plus the end. The
        // lower bound on the total keeps the divisor positive.
        const float total = std::accumulate(upsampled.begin(), upsampled.end(), 0.0F);
        const float scale = static_cast<float>(wanted) / std::max(total, 0.000001F);
        for (float& weight : upsampled) weight *= scale;
        fires = cifWoHiddenFireIndices(upsampled, fireThreshold);
    }
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes(fires.size());
    std::transform(fires.begin(), fires.end(), fireTimes.begin(),
                   [](std::int64_t step) { return static_cast<double>(step) * stepSeconds; });

    const auto energy = smooth(energyEnvelope(audio, 16000, energyHopSeconds), smoothingWindow);
    // The quietest tenth of the frames stands for the noise level: a level of 0.004 sets the
    // threshold at 0.01.
    const float threshold =
        energy.empty() ? voiceFloor : std::max(noiseFactor * percentile(energy, noisePercentile), voiceFloor);
    const auto frames = static_cast<std::int64_t>(energy.size());

    // Rescaling does not promise the wanted count, so the shorter of the two lists decides how
    // many pieces get a time; pieces beyond it are left out.
    const std::size_t placed = std::min(fires.size() - 1, pieces.size());
    double typical = static_cast<double>(typicalDurationFallback);
    if (placed >= 2) {
        std::vector<float> gaps;
        for (std::size_t k = 1; k < placed; ++k) gaps.push_back(static_cast<float>(fireTimes[k] - fireTimes[k - 1]));
        // Twice the median gap between firings: gaps of 0.2, 0.24 and 0.3 s give 0.48 s.
        typical = 2.0 * static_cast<double>(percentile(gaps, 0.5F));
    }
    const double duration = static_cast<double>(audio.size()) / 16000.0;

    std::vector<Span> spans;
    double previousEnd = 0;
    for (std::size_t i = 0; i < placed; ++i) {
        const double t = fireTimes[i];
        // The last piece has no next firing to measure to, so it gets the typical duration, at
        // least 0.4 s, cut to the audio that is left.
        const double gap = i + 1 < placed ? fireTimes[i + 1] - t : std::min(std::max(typical, lastTokenFloor), duration - t);
        const double searchEnd = std::min(t + searchReachFactor * gap + searchReachExtra, duration);
        std::optional<std::pair<std::int64_t, std::int64_t>> run;
        if (frames > 0 && previousEnd < searchEnd) {
            // The search starts where the previous piece ended, to within one 10 ms frame, which
            // keeps the pieces in order. Both bounds are clamped to indices the energy really has.
            const auto s0 = std::max<std::int64_t>(0, static_cast<std::int64_t>(previousEnd / energyHopSeconds));
            const auto s1 = std::min(std::max(s0, static_cast<std::int64_t>(searchEnd / energyHopSeconds)), frames - 1);
            if (s0 < frames) {
                run = nearestVoicedRun(energy, threshold, s0, s1, 2 * static_cast<std::int64_t>(t / energyHopSeconds));
            }
        }
        // Used when no voiced run is found: the piece follows straight on from the previous one
        // for the length of its gap, at least 0.1 s and not past the audio's end. After an end of
        // 1.2 s, a gap of 0.05 s gives 1.2 to 1.3 s.
        Span span{pieces[i], previousEnd, std::min(previousEnd + std::max(gap, minimumDefaultDuration), duration)};
        if (run) {
            span.start = static_cast<double>(run->first) * energyHopSeconds;
            // The end is the time at which the run's last frame begins, so frames 100 to 119 give
            // 1.00 to 1.19 s.
            span.end = static_cast<double>(run->second) * energyHopSeconds;
        }
        previousEnd = span.end;
        spans.push_back(std::move(span));
    }
    // Joining comes last because every piece, continued or not, used up a firing of its own above.
    return joinContinuations(spans);
}

}  // namespace sonwright
