/*
 * Writes miniature Paraformer and SenseVoice model sets to disk, each model as a short MIL program
 * that slices, pads or rescales its input. The public write methods create the folder, then have
 * the helpers describe one model at a time and write it there, with vocab.json beside them. The
 * encoder descriptions are templates, so a bundle and a package hold the same program. A token's
 * position in pieces, its column in the logits and the sample that audio() sets for it must stay
 * in step, or a sample set for one token scores another.
 */
#include "support/TinyBucketedAsrBundles.hpp"

#include <fstream>

#include "support/BundleWriter.hpp"
#include "support/MilText.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

using Feature = BundleWriter::Feature;

using miltext::n;

// The first shape is also the default in speechInput, and the encoder programs leave the frame
// axis open as ?, so one program serves all five lengths.
const std::vector<std::vector<std::int64_t>> speechShapes = {
    {1, 128, 560}, {1, 256, 560}, {1, 512, 560}, {1, 1024, 560}, {1, 1800, 560}};

Feature speechInput() {
    return {.name = "speech", .dataType = "Float32", .shape = {1, 128, 560}, .enumeratedShapes = speechShapes};
}

// "waveform" [1, N] → "features" [1, N / 960, 560]: the samples back from the 16-bit scale.
void writePreprocessor(const std::filesystem::path& folder, const std::string& name) {
    BundleWriter writer;
    // The reshape to [1, -1, 960] needs whole frames: 1,920 samples give 2 frames, while 1,000
    // samples cannot be reshaped. The output shape below is the one for the default 960 samples, a
    // single frame.
    writer.input(Feature{.name = "waveform", .dataType = "Float32", .shape = {1, 960}, .shapeRange = {{1, 1}, {1, -1}}});
    writer.output("features", "Float32", {1, 1, 560});
    // A true entry in end_mask runs the slice to the end of that axis and ignores the 0 in end, so
    // only the 560 cuts anything off. The factor is exactly 1 / 32768, a power of two, so 16384
    // comes back as exactly 0.5.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> waveform) {
            tensor<fp32, [1, ?, 960]> frames = reshape(shape = tensor<int32, [3]>([1, -1, 960]), x = waveform)[name = string("frames")];
            tensor<fp32, [1, ?, 560]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 0, 560]), end_mask = tensor<bool, [3]>([true, true, false]), x = frames)[name = string("head")];
            tensor<fp32, [1, ?, 560]> features = mul(x = head, y = fp32(0.000030517578125))[name = string("features")];
    } -> (features);
}
)");
    writer.write(folder, name);
}

// A piece's position in the array is its id. Pieces go out unescaped, so one containing a quote or
// a backslash would make the JSON invalid. The folder must already exist, as an ofstream does not
// create it.
void writeVocabulary(const std::filesystem::path& folder, const std::vector<std::string>& pieces) {
    std::ofstream file(folder / "vocab.json");
    file << "[";
    for (std::size_t id = 0; id < pieces.size(); ++id) file << (id > 0 ? ", " : "") << "\"" << pieces[id] << "\"";
    file << "]";
}

// Returns the writer it was given so that the caller can chain write. The program does not read
// speech_lengths, so padding frames yield rows like any other frame.
template <typename Writer>
Writer& describeParaformerEncoder(Writer& writer, bool halfRows) {
    writer.input(speechInput()).input("speech_lengths", "Int32", {1});
    writer.output("enc_out", halfRows ? "Float16" : "Float32", {1, 128, 512});
    // The text stops before the name attribute because the operation is named differently in each
    // branch: rows when a cast to 16 bits follows, enc_out when it is itself the output. Either
    // way the returned value must carry the declared output name.
    const std::string rows = R"(slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 0, 512]), end_mask = tensor<bool, [3]>([true, true, false]), x = speech))";
    writer.program(std::string(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?, 560]> speech, tensor<int32, [1]> speech_lengths) {
)") + (halfRows ? "            tensor<fp32, [1, ?, 512]> rows = " + rows + R"([name = string("rows")];
            tensor<fp16, [1, ?, 512]> enc_out = cast(dtype = string("fp16"), x = rows)[name = string("enc_out")];
)"
                    : "            tensor<fp32, [1, ?, 512]> enc_out = " + rows + R"([name = string("enc_out")];
)") + R"(    } -> (enc_out);
}
)");
    return writer;
}

// Keeps column 0 of each row and squeezes the last axis away, so [1, 128, 512] becomes [1, 128].
// The input is Float32 even when the encoder was written with 16-bit rows.
void writeParaformerCifAlphas(const std::filesystem::path& folder) {
    BundleWriter writer;
    writer.input(Feature{.name = "enc_out", .dataType = "Float32", .shape = {1, 128, 512},
                         .shapeRange = {{1, 1}, {1, -1}, {512, 512}}});
    writer.output("alphas", "Float32", {1, 128});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?, 512]> enc_out) {
            tensor<fp32, [1, ?, 1]> first = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 0, 1]), end_mask = tensor<bool, [3]>([true, true, false]), x = enc_out)[name = string("first")];
            tensor<fp32, [1, ?]> alphas = squeeze(axes = tensor<int32, [1]>([2]), x = first)[name = string("alphas")];
    } -> (alphas);
}
)");
    writer.write(folder, "ParaformerCifAlphas");
}

// Only ac reaches the logits. The slice starts at column 1 because column 0 carries the firing
// weight, and stops before column 11, so token 4 is scored by column 5.
void writeParaformerDecoder(const std::filesystem::path& folder, const std::string& name) {
    const std::string v = n(TinyParaformerBundles::vocabularySize);
    BundleWriter writer;
    writer.input("enc", "Float32", {1, 512, 512}).input("elen", "Int32", {1});
    writer.input("ac", "Float32", {1, 128, 512}).input("tn", "Int32", {1});
    writer.output("logits", "Float32", {1, 128, TinyParaformerBundles::vocabularySize});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 512, 512]> enc, tensor<int32, [1]> elen, tensor<fp32, [1, 128, 512]> ac, tensor<int32, [1]> tn) {
            tensor<fp32, [1, 128, )" + v + R"(]> logits = slice_by_index(begin = tensor<int32, [3]>([0, 0, 1]), end = tensor<int32, [3]>([1, 128, )" + n(1 + TinyParaformerBundles::vocabularySize) + R"(]), x = ac)[name = string("logits")];
    } -> (logits);
}
)");
    writer.write(folder, name);
}

// Only speech affects the logits, so they cannot show which length, language or textnorm was
// passed in.
template <typename Writer>
Writer& describeSenseVoiceEncoder(Writer& writer, bool halfLogits) {
    const std::string v = n(TinySenseVoiceBundles::vocabularySize);
    writer.input(speechInput()).input("speech_lengths", "Int32", {1});
    writer.input("language", "Int32", {1}).input("textnorm", "Int32", {1});
    writer.output("ctc_logits", halfLogits ? "Float16" : "Float32", {1, 132, TinySenseVoiceBundles::vocabularySize});
    // pad lists a before and an after count for each axis in turn, so the 4 adds rows after the
    // last frame: 128 frames give the 132 declared above.
    const std::string padded = "pad(constant_val = fp32(0), mode = string(\"constant\"), pad = tensor<int32, [6]>([0, 0, 0, 4, 0, 0]), x = scores)";
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?, 560]> speech, tensor<int32, [1]> speech_lengths, tensor<int32, [1]> language, tensor<int32, [1]> textnorm) {
            tensor<fp32, [1, ?, )" + v + R"(]> scores = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 0, )" + v + R"(]), end_mask = tensor<bool, [3]>([true, true, false]), x = speech)[name = string("scores")];
)" + (halfLogits ? "            tensor<fp32, [1, ?, " + v + "]> padded = " + padded + R"([name = string("padded")];
            tensor<fp16, [1, ?, )" + v + R"(]> ctc_logits = cast(dtype = string("fp16"), x = padded)[name = string("ctc_logits")];
)"
                 : "            tensor<fp32, [1, ?, " + v + "]> ctc_logits = " + padded + R"([name = string("ctc_logits")];
)") + R"(    } -> (ctc_logits);
}
)");
    return writer;
}

}  // namespace

// The order fixes the ids, and the count must equal vocabularySize, which sets the width of the
// decoder's logits.
const std::vector<std::string> TinyParaformerBundles::pieces = {
    "<blank>", "<s>", "</s>", "\u2581ni", "hao", "\u2581shi@@", "jie", "\u2581zai", "ma", "\u2581"};

void TinyParaformerBundles::write(const std::filesystem::path& folder, const std::string& encoderName,
                                  const std::string& decoderName, bool halfRows) {
    std::filesystem::create_directories(folder);
    writePreprocessor(folder, "ParaformerPreprocessor");
    BundleWriter encoder;
    describeParaformerEncoder(encoder, halfRows).write(folder, encoderName);
    writeParaformerCifAlphas(folder);
    writeParaformerDecoder(folder, decoderName);
    writeVocabulary(folder, pieces);
}

void TinyParaformerBundles::writeRepository(const std::filesystem::path& folder) {
    // Supplies the shared bundles and the default encoder and decoder. Of the int8 pair added
    // below, only the encoder differs, by its Float16 output; the decoder is the same program
    // under another name.
    write(folder);
    BundleWriter encoder;
    describeParaformerEncoder(encoder, true).write(folder, "ParaformerEncoder_int8");
    writeParaformerDecoder(folder, "ParaformerDecoder_int8");
}

void TinyParaformerBundles::writeEncoderPackage(const std::filesystem::path& folder, const std::string& name) {
    PackageWriter package;
    describeParaformerEncoder(package, false).write(folder, name);
}

// For {{1.0, 3}, {0.5, -1}} the result has 1,920 samples: sample 0 is 1.0 (weight), sample 4 is
// 1.0 (token 3, after the weight) and sample 960 is 0.5. Tokens must stay below vocabularySize, as
// later columns are not read by the decoder.
std::vector<float> TinyParaformerBundles::audio(const std::vector<std::pair<float, int>>& frames) {
    std::vector<float> samples(frames.size() * samplesPerFrame, 0.0F);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        samples[f * samplesPerFrame] = frames[f].first;
        if (frames[f].second >= 0) samples[f * samplesPerFrame + 1 + static_cast<std::size_t>(frames[f].second)] = 1.0F;
    }
    return samples;
}

const std::vector<std::string> TinySenseVoiceBundles::pieces = {
    "<blank>", "<|ja|>",   "<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "\u2581hello", "\u2581world",
    "<|HAPPY|>", "!",      "<|woitn|>", "\u2581a",  "\u2581b",    "\u2581c",     "\u2581d",      "\u2581e"};

void TinySenseVoiceBundles::write(const std::filesystem::path& folder, const std::string& encoderName, bool halfLogits) {
    std::filesystem::create_directories(folder);
    writePreprocessor(folder, "SenseVoicePreprocessor");
    BundleWriter encoder;
    describeSenseVoiceEncoder(encoder, halfLogits).write(folder, encoderName);
    writeVocabulary(folder, pieces);
}

void TinySenseVoiceBundles::writeRepository(const std::filesystem::path& folder) {
    write(folder);
    // Both entries deduce to a pair of const char* and bool; the braced list needs one common type
    // to be iterable.
    for (const auto& [name, half] : {std::pair{"SenseVoiceSmall_int8", true}, std::pair{"SenseVoiceSmall_fp32", false}}) {
        BundleWriter encoder;
        describeSenseVoiceEncoder(encoder, half).write(folder, name);
    }
}

void TinySenseVoiceBundles::writeEncoderPackage(const std::filesystem::path& folder, const std::string& name) {
    PackageWriter package;
    describeSenseVoiceEncoder(package, false).write(folder, name);
}

// For {6, 0, 7} samples 6 and 1,927 (2 × 960 + 7) are set and the middle frame stays zero. Ids
// from vocabularySize up would fall outside the columns that the encoder keeps.
std::vector<float> TinySenseVoiceBundles::audio(const std::vector<int>& ids) {
    std::vector<float> samples(ids.size() * samplesPerFrame, 0.0F);
    for (std::size_t f = 0; f < ids.size(); ++f) {
        if (ids[f] > 0) samples[f * samplesPerFrame + static_cast<std::size_t>(ids[f])] = 1.0F;
    }
    return samples;
}

}  // namespace testsupport
