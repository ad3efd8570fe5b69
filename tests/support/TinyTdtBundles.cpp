/*
 * Builds four small models as program text, with values spliced into raw string literals, and
 * hands each to a writer that puts it on disk. Templates take the writer type, so the same text
 * yields either compiled bundles or packages. At run time audio becomes one value per 1280-sample
 * frame, the encoder copies that value over its hidden units, and the joint turns it back into a
 * token id unless it matches the target echoed by the decoder. Shapes in the input and output
 * declarations must agree with those in the program text, because both are written by hand from
 * the same options.
 */
#include "support/TinyTdtBundles.hpp"

#include <vector>

#include "support/BundleWriter.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

constexpr std::int64_t kWindow = 240000;
constexpr std::int64_t kFrame = 1280;
constexpr std::int64_t kFrames = kWindow / kFrame;  // 187 whole frames
// 187 × 1280 = 239360, so the last 640 samples of the window belong to no frame and are cut off
// before the reshape.
constexpr std::int64_t kAligned = kFrames * kFrame;

std::string n(std::int64_t value) { return std::to_string(value); }

// Writer needs chainable input and output calls plus program and write. This model has no weights
// and takes no options, so its interface is the same for each edition.
template <class Writer>
void writePreprocessor(const std::filesystem::path& folder) {
    std::string starts;
    // Start sample of each frame as a constant list: "0, 1280, …, 238080". Spelling it out lets
    // the program compare all starts with audio_length in one step.
    for (std::int64_t f = 0; f < kFrames; ++f) starts += (f ? ", " : "") + n(f * kFrame);
    Writer writer;
    writer.input("audio_signal", "Float32", {1, kWindow}).input("audio_length", "Int32", {1});
    writer.output("mel", "Float32", {1, 1, kFrames}).output("mel_length", "Int32", {1});
    // Reshaping to [1, 187, 1280] makes column 0 the first sample of each frame. A frame is kept
    // when its start lies below audio_length, and multiplying by that 0 or 1 mask silences the
    // others. mel_length rounds up: 1281 samples give (1281 + 1279) / 1280 = 2. A full window
    // gives 188, one more than the 187 frames there are, which the encoder's minimum corrects.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + n(kWindow) + R"(]> audio_signal, tensor<int32, [1]> audio_length) {
            tensor<fp32, [1, )" + n(kAligned) + R"(]> head = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, )" + n(kAligned) + R"(]), x = audio_signal)[name = string("head")];
            tensor<fp32, [1, )" + n(kFrames) + R"(, 1280]> blocks = reshape(shape = tensor<int32, [3]>([1, )" + n(kFrames) + R"(, 1280]), x = head)[name = string("blocks")];
            tensor<fp32, [1, )" + n(kFrames) + R"(, 1]> firsts = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, )" + n(kFrames) + R"(, 1]), x = blocks)[name = string("firsts")];
            tensor<fp32, [1, 1, )" + n(kFrames) + R"(]> raw = reshape(shape = tensor<int32, [3]>([1, 1, )" + n(kFrames) + R"(]), x = firsts)[name = string("raw")];
            tensor<int32, [)" + n(kFrames) + R"(]> starts = const()[name = string("starts"), val = tensor<int32, [)" + n(kFrames) + R"(]>([)" + starts + R"(])];
            tensor<bool, [)" + n(kFrames) + R"(]> inside = less(x = starts, y = audio_length)[name = string("inside")];
            tensor<fp32, [)" + n(kFrames) + R"(]> keep = cast(dtype = string("fp32"), x = inside)[name = string("keep")];
            tensor<fp32, [1, 1, )" + n(kFrames) + R"(]> mel = mul(x = raw, y = keep)[name = string("mel")];
            tensor<int32, [1]> rounded = add(x = audio_length, y = int32(1279))[name = string("rounded")];
            tensor<int32, [1]> mel_length = floor_div(x = rounded, y = int32(1280))[name = string("mel_length")];
    } -> (mel, mel_length);
}
)");
    writer.write(folder, "Preprocessor");
}

template <class Writer>
void writeEncoder(const std::filesystem::path& folder, const TinyTdtBundleOptions& options) {
    const std::int64_t h = options.encoderHiddenSize;
    const std::string type = options.encoderHalfPrecision ? "fp16" : "fp32";
    Writer writer;
    // Multiplying the [1, 1, 187] mel by this [1, h, 1] block of ones broadcasts each frame value
    // over all h units. The name must match the ${ones} placeholder in the program.
    writer.addWeight("ones", "fp32", {1, h, 1}, std::vector<double>(static_cast<std::size_t>(h), 1.0));
    writer.input("mel", "Float32", {1, 1, kFrames}).input("mel_length", "Int32", {1});
    // The declared shape has to follow the same option as the reshape in `tail` below, or the
    // description and the program would disagree.
    const std::vector<std::int64_t> outShape = options.encoderWrongRank ? std::vector<std::int64_t>{h, kFrames}
                                                                        : std::vector<std::int64_t>{1, h, kFrames};
    writer.output("encoder", options.encoderHalfPrecision ? "Float16" : "Float32", outShape)
        .output("encoder_length", "Int32", {1});
    // Only the last operation differs between variants. Each one reads `spread` and must name its
    // result `encoder`, since the program returns that name.
    std::string tail;
    if (options.encoderHalfPrecision) {
        tail = R"(tensor<fp16, [1, )" + n(h) + ", " + n(kFrames) + R"(]> encoder = cast(dtype = string("fp16"), x = spread)[name = string("encoder")];)";
    } else if (options.encoderWrongRank) {
        tail = R"(tensor<fp32, [)" + n(h) + ", " + n(kFrames) + R"(]> encoder = reshape(shape = tensor<int32, [2]>([)" + n(h) + ", " + n(kFrames) + R"(]), x = spread)[name = string("encoder")];)";
    } else {
        tail = R"(tensor<fp32, [1, )" + n(h) + ", " + n(kFrames) + R"(]> encoder = identity(x = spread)[name = string("encoder")];)";
    }
    // encoder_length is capped at the frame count, so a mel_length of 188 comes out as 187 and a
    // caller does not step past the last encoder column.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, )" + n(kFrames) + R"(]> mel, tensor<int32, [1]> mel_length) {
            tensor<fp32, [1, )" + n(h) + R"(, 1]> ones = const()[name = string("ones"), val = ${ones}];
            tensor<fp32, [1, )" + n(h) + ", " + n(kFrames) + R"(]> spread = mul(x = mel, y = ones)[name = string("spread")];
            )" + tail + R"(
            tensor<int32, [1]> encoder_length = minimum(x = mel_length, y = int32()" + n(kFrames) + R"())[name = string("encoder_length")];
    } -> (encoder, encoder_length);
}
)");
    // The stem drops the last extension, so "Encoder.mlmodelc" is passed on as "Encoder" and the
    // same option serves for packages too.
    writer.write(folder, std::filesystem::path(options.encoderFile).stem().string());
}

template <class Writer>
void writeDecoder(const std::filesystem::path& folder, const TinyTdtBundleOptions& options) {
    // Shape text shared by both states on the way in and out; with two layers it reads "[2, 1,
    // 640]".
    const std::string state = "[" + n(options.decoderLayers) + ", 1, 640]";
    Writer writer;
    writer.addWeight("ones", "fp32", {1, 640, 1}, std::vector<double>(640, 1.0));
    writer.input("targets", "Int32", {1, 1}).input("target_length", "Int32", {1});
    writer.input("h_in", "Float32", {options.decoderLayers, 1, 640}).input("c_in", "Float32", {options.decoderLayers, 1, 640});
    writer.output("decoder", "Float32", {1, 640, 1})
        .output("h_out", "Float32", {options.decoderLayers, 1, 640})
        .output("c_out", "Float32", {options.decoderLayers, 1, 640});
    // The target is spread over 640 units so the joint can read it from any of them. c_in × 0
    // gives a zero block of the full state shape, and adding the [1, 1, 1] target then fills it by
    // broadcasting. target_length is part of the interface but does not affect the result.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, )" + state + R"(> h_in, tensor<fp32, )" + state + R"(> c_in) {
            tensor<fp32, [1, 1]> target = cast(dtype = string("fp32"), x = targets)[name = string("target")];
            tensor<fp32, [1, 1, 1]> target3 = reshape(shape = tensor<int32, [3]>([1, 1, 1]), x = target)[name = string("target3")];
            tensor<fp32, [1, 640, 1]> ones = const()[name = string("ones"), val = ${ones}];
            tensor<fp32, [1, 640, 1]> decoder = mul(x = target3, y = ones)[name = string("decoder")];
            tensor<fp32, )" + state + R"(> h_out = add(x = h_in, y = fp32(1))[name = string("h_out")];
            tensor<fp32, )" + state + R"(> c_zero = mul(x = c_in, y = fp32(0))[name = string("c_zero")];
            tensor<fp32, )" + state + R"(> c_out = add(x = c_zero, y = target3)[name = string("c_out")];
    } -> (decoder, h_out, c_out);
}
)");
    writer.write(folder, std::filesystem::path(options.decoderFile).stem().string());
}

template <class Writer>
void writeJoint(const std::filesystem::path& folder, const TinyTdtBundleOptions& options) {
    const std::int64_t h = options.encoderHiddenSize;
    Writer writer;
    writer.input("encoder_step", "Float32", {1, h, 1}).input("decoder_step", "Float32", {1, 640, 1});
    // The description and the program's return list must drop token_id together; the return list
    // does so at the end of the program text.
    if (!options.jointWithoutTokenId) writer.output("token_id", "Int32", {1, 1, 1});
    writer.output("token_prob", "Float32", {1, 1, 1}).output("duration", "Int32", {1, 1, 1});
    const std::string blank = n(options.blankId);
    // Undoes the sample code: token 5 arrives as 6 / 16384, is scaled to 6 and becomes candidate
    // 5, while silence becomes -1. The blank is chosen without a branch by adding blankWeight ×
    // (blank - candidate): for silence with blank 8192 that is -1 + 8193 = 8192. The hexadecimal
    // constants are about 0.09 and 0.9, so a blank reports 0.99 and a token 0.9. Duration is the
    // input times zero plus one, hence 1 for any finite value.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + n(h) + R"(, 1]> encoder_step, tensor<fp32, [1, 640, 1]> decoder_step) {
            tensor<fp32, [1, 1, 1]> value = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 1]), x = encoder_step)[name = string("value")];
            tensor<fp32, [1, 1, 1]> previous = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 1, 1]), x = decoder_step)[name = string("previous")];
            tensor<fp32, [1, 1, 1]> scaled = mul(x = value, y = fp32(16384))[name = string("scaled")];
            tensor<fp32, [1, 1, 1]> whole = round(x = scaled)[name = string("whole")];
            tensor<fp32, [1, 1, 1]> candidate = sub(x = whole, y = fp32(1))[name = string("candidate")];
            tensor<bool, [1, 1, 1]> silent = less(x = candidate, y = fp32(0))[name = string("silent")];
            tensor<bool, [1, 1, 1]> repeated = equal(x = candidate, y = previous)[name = string("repeated")];
            tensor<bool, [1, 1, 1]> beyond = greater_equal(x = candidate, y = fp32()" + blank + R"())[name = string("beyond")];
            tensor<bool, [1, 1, 1]> outside = logical_or(x = silent, y = beyond)[name = string("outside")];
            tensor<bool, [1, 1, 1]> isBlank = logical_or(x = outside, y = repeated)[name = string("isBlank")];
            tensor<fp32, [1, 1, 1]> blankWeight = cast(dtype = string("fp32"), x = isBlank)[name = string("blankWeight")];
            tensor<fp32, [1, 1, 1]> toBlank = sub(x = fp32()" + blank + R"(), y = candidate)[name = string("toBlank")];
            tensor<fp32, [1, 1, 1]> shift = mul(x = blankWeight, y = toBlank)[name = string("shift")];
            tensor<fp32, [1, 1, 1]> chosen = add(x = candidate, y = shift)[name = string("chosen")];
            tensor<int32, [1, 1, 1]> token_id = cast(dtype = string("int32"), x = chosen)[name = string("token_id")];
            tensor<fp32, [1, 1, 1]> extra = mul(x = blankWeight, y = fp32(0x1.70a3d8p-4))[name = string("extra")];
            tensor<fp32, [1, 1, 1]> token_prob = add(x = extra, y = fp32(0x1.cccccdp-1))[name = string("token_prob")];
            tensor<fp32, [1, 1, 1]> none = mul(x = value, y = fp32(0))[name = string("none")];
            tensor<fp32, [1, 1, 1]> one = add(x = none, y = fp32(1))[name = string("one")];
            tensor<int32, [1, 1, 1]> duration = cast(dtype = string("int32"), x = one)[name = string("duration")];
    } -> ()" + std::string(options.jointWithoutTokenId ? "" : "token_id, ") + R"(token_prob, duration);
}
)");
    writer.write(folder, std::filesystem::path(options.jointFile).stem().string());
}

}  // namespace

// The folder is created first because the four models are written straight into it. The models do
// not depend on one another on disk, so their order is free.
void TinyTdtBundles::write(const std::filesystem::path& folder, const TinyTdtBundleOptions& options) {
    std::filesystem::create_directories(folder);
    writePreprocessor<BundleWriter>(folder);
    writeEncoder<BundleWriter>(folder, options);
    writeDecoder<BundleWriter>(folder, options);
    writeJoint<BundleWriter>(folder, options);
}

// Must stay in step with write: the same four calls and options, with only the writer type
// changed.
void TinyTdtBundles::writePackages(const std::filesystem::path& folder, const TinyTdtBundleOptions& options) {
    std::filesystem::create_directories(folder);
    writePreprocessor<PackageWriter>(folder);
    writeEncoder<PackageWriter>(folder, options);
    writeDecoder<PackageWriter>(folder, options);
    writeJoint<PackageWriter>(folder, options);
}

// For size 3 the pieces are ▁w0, s1 and ▁w2; size 0 gives an empty array. The word marker is
// written as a JSON escape, which keeps the text plain ASCII.
std::string TinyTdtBundles::vocabularyJson(std::int64_t size) {
    std::string json = "[";
    for (std::int64_t id = 0; id < size; ++id) {
        if (id > 0) json += ",";
        json += id % 2 == 0 ? "\"\\u2581w" + n(id) + "\"" : "\"s" + n(id) + "\"";
    }
    return json + "]";
}

}  // namespace testsupport
