/*
 * Writes a miniature CTC model set whose output can be worked out by hand. The mel model turns
 * each block of audio into one feature, the encoder turns that feature into three scores, and
 * scores() repeats the encoder's arithmetic in C++ so tests can compare the two. The tensor names
 * and shapes that leave the mel model must match those the encoder takes in, so a change to one
 * program needs the same change in the other.
 */
#include "TinyCtcBundles.hpp"

#include <fstream>
#include <string>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

std::string n(std::int64_t value) { return std::to_string(value); }

// The fixed audio length the mel model accepts: 2,400 samples times 100 frames gives 240,000.
constexpr std::int64_t window = TinyCtcBundles::frameSamples * TinyCtcBundles::frames;

// The audio is folded into 100 rows of 2,400 samples and column 0 is kept, so sample 2,400 becomes
// the feature of frame 1. The length is divided rounding up by adding 2,399 first: 2,400 samples
// give 1 frame and 2,401 give 2.
void writeMel(const std::filesystem::path& folder) {
    const std::string f = n(TinyCtcBundles::frames);
    const std::string s = n(TinyCtcBundles::frameSamples);
    BundleWriter writer;
    writer.input("audio", "Float32", {window}).input("audio_length", "Int32", {1});
    writer.output("melspectrogram_features", "Float32", {1, 1, TinyCtcBundles::frames}).output("mel_length", "Int32", {1});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [)" + n(window) + R"(]> audio, tensor<int32, [1]> audio_length) {
            tensor<fp32, [)" + f + ", " + s + R"(]> blocks = reshape(shape = tensor<int32, [2]>([)" + f + ", " + s + R"(]), x = audio)[name = string("blocks")];
            tensor<fp32, [)" + f + R"(, 1]> firsts = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([)" + f + R"(, 1]), x = blocks)[name = string("firsts")];
            tensor<fp32, [1, 1, )" + f + R"(]> melspectrogram_features = reshape(shape = tensor<int32, [3]>([1, 1, )" + f + R"(]), x = firsts)[name = string("melspectrogram_features")];
            tensor<int32, [1]> rounded = add(x = audio_length, y = int32()" + n(TinyCtcBundles::frameSamples - 1) + R"())[name = string("rounded")];
            tensor<int32, [1]> mel_length = floor_div(x = rounded, y = int32()" + s + R"())[name = string("mel_length")];
    } -> (melspectrogram_features, mel_length);
}
)");
    writer.write(folder, "MelSpectrogram");
}

// Broadcasting does the work: a [1, 100, 1] column times [1, 1, 3] weights gives three scores for
// each frame, and then the biases are added. The mel_length input is declared but does not affect
// the result.
void writeEncoder(const std::filesystem::path& folder) {
    const std::string f = n(TinyCtcBundles::frames);
    BundleWriter writer;
    // The names given here must match the ${w} and ${b} placeholders in the program text below.
    writer.addWeight("w", "fp32", {1, 1, 3}, {TinyCtcBundles::weights[0], TinyCtcBundles::weights[1], TinyCtcBundles::weights[2]});
    writer.addWeight("b", "fp32", {1, 1, 3}, {TinyCtcBundles::biases[0], TinyCtcBundles::biases[1], TinyCtcBundles::biases[2]});
    writer.input("melspectrogram_features", "Float32", {1, 1, TinyCtcBundles::frames}).input("mel_length", "Int32", {1});
    writer.output("ctc_head_raw_output", "Float32", {1, TinyCtcBundles::frames, 3});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, )" + f + R"(]> melspectrogram_features, tensor<int32, [1]> mel_length) {
            tensor<fp32, [1, 1, 3]> w = const()[name = string("w"), val = ${w}];
            tensor<fp32, [1, 1, 3]> b = const()[name = string("b"), val = ${b}];
            tensor<fp32, [1, )" + f + R"(, 1]> column = reshape(shape = tensor<int32, [3]>([1, )" + f + R"(, 1]), x = melspectrogram_features)[name = string("column")];
            tensor<fp32, [1, )" + f + R"(, 3]> scaled = mul(x = column, y = w)[name = string("scaled")];
            tensor<fp32, [1, )" + f + R"(, 3]> ctc_head_raw_output = add(x = scaled, y = b)[name = string("ctc_head_raw_output")];
    } -> (ctc_head_raw_output);
}
)");
    writer.write(folder, "AudioEncoder");
}

}  // namespace

void TinyCtcBundles::write(const std::filesystem::path& folder, bool withVocabulary) {
    std::filesystem::create_directories(folder);
    writeMel(folder);
    writeEncoder(folder);
    if (withVocabulary) std::ofstream(folder / "vocab.json") << R"({"0": "\u2581a", "1": "b"})";
}

std::vector<float> TinyCtcBundles::scores(float feature) {
    std::vector<float> result;
    // Must stay the same formula as the encoder program. A feature of 2 gives about 2.0, -1.8 and
    // 0.7.
    for (std::size_t i = 0; i < weights.size(); ++i) result.push_back(feature * weights[i] + biases[i]);
    return result;
}

}  // namespace testsupport
