/*
 * Writes a small LS-EEND bundle as model program text and synthesises the audio that its detector
 * responds to. All tensor shapes are derived from one metadata value, which also supplies the
 * default configuration text. The state list drives parameters, declared features, updates and
 * return values, keeping their order the same. The voices program and the tone generator both
 * place a speaker at a multiple of nMels / maxSpeakers, so that spacing has to change in both
 * places together.
 */
#include "support/TinyLSEENDBundles.hpp"

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "sonwright/shared/AudioMelSpectrogram.hpp"
#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

using sonwright::LSEENDMetadata;

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(shape[i]);
    return text;
}

std::string tensor(const std::vector<std::int64_t>& shape) { return "tensor<fp32, [" + dims(shape) + "]>"; }

// An int32 constant whose declared length follows the list: {0, 2, 1} becomes tensor<int32,
// [3]>([0, 2, 1]).
std::string ints(const std::vector<std::int64_t>& values) {
    return "tensor<int32, [" + std::to_string(values.size()) + "]>([" + dims(values) + "])";
}

// One recurrent state. A single shape serves both names, because the output of one call is fed
// back as the input of the next. The pointers refer to string literals and own nothing.
struct StateTensor {
    const char* input;
    const char* output;
    std::vector<std::int64_t> shape;
};

// The order here fixes the order of the state inputs and outputs in the program. Decoder key-value
// state has one entry per decoder slot (maxNspks) where the encoder has 1.
std::vector<StateTensor> stateTensors(const LSEENDMetadata& m) {
    const auto d = m.headDim();
    return {{"enc_kv", "enc_kv_new", {m.encNLayers, 1, m.nHeads, d, d}},
            {"enc_scale", "enc_scale_new", {m.encNLayers, 1}},
            {"enc_conv_cache", "enc_conv_cache_new", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
            {"cnn_window", "cnn_window_new", {1, m.nUnits, 2 * m.convDelay}},
            {"dec_kv", "dec_kv_new", {m.decNLayers, m.maxNspks, m.nHeads, d, d}},
            {"dec_scale", "dec_scale_new", {m.decNLayers, 1}}};
}

std::string line(const std::string& type, const std::string& name, const std::string& expression) {
    return "            " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

}  // namespace

// The values depend on one another: subsampling × hopLength / sampleRate = 2 × 80 / 8000 gives the
// 0.02 s frame duration, so changing one means adjusting the others.
LSEENDMetadata TinyLSEENDBundles::metadata() {
    return LSEENDMetadata{.chunkSize = 3,
                          .frameDurationSeconds = 0.02f,
                          .maxSpeakers = 4,
                          .sampleRate = 8000,
                          .maxNspks = 2,
                          .hopLength = 80,
                          .winLength = 160,
                          .nMels = 8,
                          .contextSize = 7,
                          .subsampling = 2,
                          .convDelay = 1,
                          .nUnits = 8,
                          .nHeads = 2,
                          .encNLayers = 1,
                          .decNLayers = 1,
                          .convKernelSize = 3};
}

// The same relation holds here: 10 × 80 / 8000 = 0.1 s. With 23 bands and 4 speakers the integer
// spacing is 5, so the voices program would listen to bands 0, 5, 10 and 15.
LSEENDMetadata TinyLSEENDBundles::publishedSize() {
    return LSEENDMetadata{.chunkSize = 1,
                          .frameDurationSeconds = 0.1f,
                          .maxSpeakers = 4,
                          .sampleRate = 8000,
                          .maxNspks = 4,
                          .hopLength = 80,
                          .winLength = 200,
                          .nMels = 23,
                          .contextSize = 7,
                          .subsampling = 10,
                          .convDelay = 9,
                          .nUnits = 256,
                          .nHeads = 4,
                          .encNLayers = 4,
                          .decNLayers = 2,
                          .convKernelSize = 15};
}

std::string TinyLSEENDBundles::configText(const LSEENDMetadata& metadata, bool snakeCase) {
    nlohmann::ordered_json json = metadata;
    if (!snakeCase) return json.dump();
    nlohmann::ordered_json snake = nlohmann::ordered_json::object();
    // Only top-level keys are renamed; values are copied as they are and the ordered type keeps
    // their sequence. Each capital becomes an underscore and its lower-case letter, so chunkSize
    // turns into chunk_size.
    for (const auto& [key, value] : json.items()) {
        std::string converted;
        for (const char c : key) {
            if (std::isupper(static_cast<unsigned char>(c))) {
                converted += '_';
                converted += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            } else {
                converted += c;
            }
        }
        snake[converted] = value;
    }
    return snake.dump();
}

std::filesystem::path TinyLSEENDBundles::write(const std::filesystem::path& folder, const std::string& name,
                                               const LSEENDMetadata& m, Probs probs, std::optional<std::string> configJson,
                                               bool withConfig) {
    const std::int64_t frames = m.melFrames();
    const std::vector<std::int64_t> featureShape{1, frames, m.nMels};
    const std::vector<std::int64_t> probsShape{1, m.chunkSize, m.maxSpeakers};
    const auto states = stateTensors(m);

    BundleWriter writer;
    // No operation below reads valid_mask, so its contents have no influence on the probabilities
    // or the states.
    writer.input("features", "Float32", featureShape).input("valid_mask", "Float32", {m.chunkSize});
    std::string parameters = tensor(featureShape) + " features, " + tensor({m.chunkSize}) + " valid_mask";
    for (const auto& state : states) {
        writer.input(state.input, "Float32", state.shape);
        parameters += ", " + tensor(state.shape) + " " + state.input;
    }
    writer.output("probs", "Float32", probsShape);
    for (const auto& state : states) writer.output(state.output, "Float32", state.shape);

    std::string body;
    if (probs == Probs::centreFrames) {
        // The end index is exclusive, hence the + 1 that still includes the last centre frame.
        // With context 7, subsampling 2 and 3 output frames the slice runs from 7 to 12 and takes
        // mel frames 7, 9 and 11.
        body += line(tensor(probsShape), "probs",
                     "slice_by_index(begin = " + ints({0, m.contextSize, 0}) + ", end = " +
                         ints({1, m.contextSize + (m.chunkSize - 1) * m.subsampling + 1, m.maxSpeakers}) +
                         ", stride = " + ints({1, m.subsampling, 1}) + ", x = features)");
    } else {
        const std::vector<std::int64_t> column{1, frames, 1};
        // The band axis is kept with length 1 so that the maximum broadcasts over all bands in the
        // subtraction that follows.
        body += line(tensor(column), "loudest", "reduce_max(axes = " + ints({2}) + ", keep_dims = bool(true), x = features)");
        body += line(tensor(featureShape), "below", "sub(x = features, y = loudest)");
        // The loudest band has a difference of 0 and scores sigmoid(3), about 0.95; a band 0.5
        // lower scores sigmoid(-5), below 0.01.
        body += line(tensor(featureShape), "belowScaled", "mul(x = below, y = fp32(16))");
        body += line(tensor(featureShape), "belowShifted", "add(x = belowScaled, y = fp32(3))");
        body += line(tensor(featureShape), "isLoudest", "sigmoid(x = belowShifted)");
        // This second gate crosses one half at a feature value of 1.5: 2 gives about 0.98 and 1
        // about 0.02. It keeps a frame without a strong band from counting its loudest one as
        // speech.
        body += line(tensor(featureShape), "aboveScaled", "mul(x = features, y = fp32(8))");
        body += line(tensor(featureShape), "aboveShifted", "sub(x = aboveScaled, y = fp32(12))");
        body += line(tensor(featureShape), "isAboveMean", "sigmoid(x = aboveShifted)");
        body += line(tensor(featureShape), "speaking", "mul(x = isLoudest, y = isAboveMean)");
        // The frames within `reach` of each output frame's centre frame.
        const std::int64_t reach = std::min<std::int64_t>(m.contextSize, 3);
        // The frames needed by all pooling windows together: for 3 output frames, subsampling 2
        // and reach 3 this is 4 + 6 + 1 = 11.
        const std::int64_t span = (m.chunkSize - 1) * m.subsampling + 2 * reach + 1;
        // Speaker s listens to band s × bandsPerSpeaker: a tone's leakage into the bands
        // beside its own lands on no speaker.
        const std::int64_t bandsPerSpeaker = m.nMels / m.maxSpeakers;
        body += line(tensor({1, span, m.maxSpeakers}), "slots",
                     "slice_by_index(begin = " + ints({0, m.contextSize - reach, 0}) + ", end = " +
                         ints({1, m.contextSize - reach + span, m.maxSpeakers * bandsPerSpeaker}) +
                         ", stride = " + ints({1, 1, bandsPerSpeaker}) + ", x = speaking)");
        // Pooling works along the last axis, so time is moved there and the speakers act as
        // channels.
        body += line(tensor({1, m.maxSpeakers, span}), "slotsByTime", "transpose(perm = " + ints({0, 2, 1}) + ", x = slots)");
        // A window of 7 with stride 2 over 11 frames yields (11 - 7) / 2 + 1 = 3 values, one per
        // output frame. Window i starts at contextSize - reach + i × subsampling and is therefore
        // centred on its output frame's centre.
        body += line(tensor({1, m.maxSpeakers, m.chunkSize}), "pooled",
                     "max_pool(ceil_mode = bool(false), kernel_sizes = " + ints({2 * reach + 1}) +
                         ", pad = " + ints({0, 0}) + ", pad_type = string(\"valid\"), strides = " + ints({m.subsampling}) +
                         ", x = slotsByTime)");
        body += line(tensor(probsShape), "probs", "transpose(perm = " + ints({0, 2, 1}) + ", x = pooled)");
    }
    std::string outputs = "probs";
    for (const auto& state : states) {
        // Adding 1 makes the calls countable, and a state that was not carried over or was reset
        // shows up in the next output.
        body += line(tensor(state.shape), state.output, std::string("add(x = ") + state.input + ", y = fp32(1))");
        outputs += std::string(", ") + state.output;
    }
    writer.program("program(1.0)\n{\n    func main<ios17>(" + parameters + ") {\n" + body + "    } -> (" + outputs + ");\n}\n");
    // The entry has to be a JSON value, so the configuration text is wrapped once more and becomes
    // a quoted string with its inner quotes escaped. A supplied configJson skips this wrapping and
    // must already be in that form.
    if (withConfig) writer.userDefinedJson("config", configJson.value_or(nlohmann::json(configText(m)).dump()));
    std::filesystem::create_directories(folder);
    return writer.write(folder, name);
}

std::vector<float> TinyLSEENDBundles::silence(const LSEENDMetadata& m, double seconds) {
    // A negative slot mutes the tone in voice, leaving the noise it adds to every sample.
    return voice(m, -1, seconds);
}

std::vector<float> TinyLSEENDBundles::voice(const LSEENDMetadata& m, std::int64_t slot, double seconds) {
    using sonwright::AudioMelSpectrogram;
    const double rate = static_cast<double>(m.sampleRate);
    const float topMel = AudioMelSpectrogram::hzToMel(static_cast<float>(rate) / 2.0f);
    const std::int64_t band = slot * (m.nMels / m.maxSpeakers);
    // The band centres are taken as evenly spaced in mel between 0 and half the sample rate, with
    // nMels + 1 gaps. For 8 bands and 4 speakers slot 1 is band 2, at 3/9 of the top.
    const float centreMel = topMel * static_cast<float>(band + 1) / static_cast<float>(m.nMels + 1);
    const double frequency = AudioMelSpectrogram::melToHz(centreMel);
    // The count is truncated to whole samples, and seconds must not be negative.
    const auto count = static_cast<std::size_t>(seconds * rate);
    const double period = 0.08;  // 40 ms on, 40 ms off
    const double ramp = 0.01;    // raised-cosine edges: no clicks to spread over every band
    std::vector<float> samples(count);
    // The seed depends only on the slot, so repeated calls give identical samples while different
    // slots get different noise.
    std::uint64_t noise = 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(slot + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = std::fmod(t, period);
        double envelope = 0.0;
        if (phase < period / 2) {
            // The distance to the nearer end of the 40 ms burst, so one formula shapes both fades.
            // At 5 ms the envelope is 0.5, and from 10 to 30 ms it is 1.
            const double edge = std::min(phase, period / 2 - phase);
            envelope = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / ramp);
            if (slot < 0) envelope = 0.0;
        }
        // A faint noise floor in every band keeps the tone's leakage below the running mean.
        noise = noise * 6364136223846793005ULL + 1442695040888963407ULL;
        // Dropping 11 bits leaves 53, and dividing by 2^53 maps them to 0 up to but excluding 1;
        // centred and scaled, the noise stays within ±0.004. The unsigned multiplication above
        // wraps by definition, so overflow is harmless.
        const double hiss = (static_cast<double>(noise >> 11) / 9007199254740992.0 - 0.5) * 0.008;
        // The noise is added outside the envelope, so it continues through the pauses, and the sum
        // stays within about ±0.504.
        samples[i] = static_cast<float>(0.5 * envelope * std::sin(2.0 * std::numbers::pi * frequency * t) + hiss);
    }
    return samples;
}

}  // namespace testsupport
