/*
 * Writes a miniature Canary speech model whose transcript depends only on how loud the audio is.
 * The preprocessor reduces the audio to its mean magnitude, the encoder copies that level over its
 * whole output, and the decoder averages it back and picks one of three token tables by it. Each
 * decoder row then marks the token that follows the input id at that position, and the projection
 * turns the marks into logits. The encoder puts channels before frames while the decoder expects
 * frames first, so the caller has to swap the axes in between.
 */
#include "support/TinyCanaryBundles.hpp"

#include <array>
#include <fstream>
#include <map>

#include "support/BundleWriter.hpp"
#include "support/MilText.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

using miltext::n;

// Must be at least vocabularySize, since a token's id doubles as its channel in the decoder
// states.
constexpr std::int64_t hidden = 1024;
// Matches the length arithmetic for a full input: 240,000 / 160 + 1 = 1,501 hops, and (1,501 + 7)
// / 8 rounds down to 188.
constexpr std::int64_t frames = 188;
constexpr std::int64_t samples = 240000;
// The position of "<|endoftext|>" in pieces; the two have to change together.
constexpr std::int64_t endToken = 3;

// Token → the token that follows it, per script.
const std::map<std::int64_t, std::int64_t> loudScript{{1, 14}, {14, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}};
// From token 1 this gives 7, 8, 9, 10, 5, 11, 12, 13 and then the end, as 13 has no entry. A token
// has a single follower per script, so a script that came back to an earlier token would loop
// forever. Token 5 leads to 11 here but to 6 in the loud script, which is why each script has its
// own table.
const std::map<std::int64_t, std::int64_t> middleScript{{1, 7},  {7, 8},   {8, 9},   {9, 10},
                                                        {10, 5}, {5, 11}, {11, 12}, {12, 13}};
// With no entries, each token leads straight to the end token, so quiet audio yields an empty
// transcript.
const std::map<std::int64_t, std::int64_t> quietScript{};

// The index is the token id. Fewer initializers than vocabularySize would still compile but leave
// null pointers, which writeVocabulary must not stream.
const std::array<const char*, TinyCanaryBundles::vocabularySize> pieces = {
    "<unk>", "<|en|>", "<pad>", "<|endoftext|>", "<|startoftranscript|>", "\u2581the", "\u2581quick",
    "\u2581brown", "\u2581fox", "\u2581jumps", "\u2581over", "\u2581lazy", "\u2581dog", ".", "<|pnc|>",
    "\u2581a", "\u2581runs", "\u2581away", "s", "\u2581cat"};

// Row t: ten at the channel of the token that follows t.
std::vector<double> scriptTable(const std::map<std::int64_t, std::int64_t>& script) {
    // Stored row by row: in the loud script token 14 is followed by 5, so entry 14 × 1,024 + 5 =
    // 14,341 is set.
    std::vector<double> table(static_cast<std::size_t>(TinyCanaryBundles::vocabularySize * hidden), 0.0);
    for (std::int64_t token = 0; token < TinyCanaryBundles::vocabularySize; ++token) {
        const auto next = script.find(token);
        // A token without an entry ends the transcript, so each row has exactly one marked
        // channel.
        const std::int64_t follower = next == script.end() ? endToken : next->second;
        table[static_cast<std::size_t>(token * hidden + follower)] = 10.0;
    }
    return table;
}

// The mean runs over all samples, whatever audio_length says, so zero padding lowers the level: a
// constant 0.5 over half the input reads as 0.25. audio_length only determines processed_length.
const std::string preprocessorProgram = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + n(samples) + R"(]> audio_signal, tensor<int32, [1]> audio_length) {
            tensor<fp32, [1, )" + n(samples) + R"(]> magnitude = abs(x = audio_signal)[name = string("magnitude")];
            tensor<fp32, [1, 1]> level = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = magnitude)[name = string("level")];
            tensor<fp32, [1, 1, 1]> processed = reshape(shape = tensor<int32, [3]>([1, 1, 1]), x = level)[name = string("processed")];
            tensor<int32, [1]> hops = floor_div(x = audio_length, y = int32(160))[name = string("hops")];
            tensor<int32, [1]> processed_length = add(x = hops, y = int32(1))[name = string("processed_length")];
    } -> (processed, processed_length);
}
)";

// A template so that the bundle and the package get the same interface and program.
template <typename Writer>
Writer& describePreprocessor(Writer& writer) {
    writer.input("audio_signal", "Float32", {1, samples}).input("audio_length", "Int32", {1});
    writer.output("processed", "Float32", {1, 1, 1}).output("processed_length", "Int32", {1});
    writer.program(preprocessorProgram);
    return writer;
}

void writeEncoder(const std::filesystem::path& folder, const std::string& name) {
    BundleWriter writer;
    writer.input("features", "Float32", {1, 1, 1}).input("features_length", "Int32", {1});
    writer.output("encoder", "Float32", {1, hidden, frames}).output("encoder_length", "Int32", {1});
    // Adding 7 before the floor division by 8 rounds up: a length of 8 gives 1 and a length of 9
    // gives 2. The tiled level fills all frames, including those past encoder_length.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 1]> features, tensor<int32, [1]> features_length) {
            tensor<fp32, [1, )" + n(hidden) + ", " + n(frames) + R"(]> encoder = tile(reps = tensor<int32, [3]>([1, )" + n(hidden) + ", " + n(frames) + R"(]), x = features)[name = string("encoder")];
            tensor<int32, [1]> rounded = add(x = features_length, y = int32(7))[name = string("rounded")];
            tensor<int32, [1]> encoder_length = floor_div(x = rounded, y = int32(8))[name = string("encoder_length")];
    } -> (encoder, encoder_length);
}
)");
    writer.write(folder, name);
}

// Runs all three scripts on every call and adds them up with weights of which exactly one is 1, so
// the program needs no branch. Neither mask is read: the level is averaged over all frames, and
// padding positions get rows too.
void writeDecoder(const std::filesystem::path& folder, const std::string& name) {
    const std::string v = n(TinyCanaryBundles::vocabularySize);
    const std::string l = n(TinyCanaryBundles::sequenceLength);
    const std::string rows = "tensor<fp32, [1, " + l + ", " + n(hidden) + "]>";
    BundleWriter writer;
    // The weight names must match the ${loud}, ${middle} and ${quiet} placeholders in the program
    // text.
    writer.addWeight("loud", "fp32", {TinyCanaryBundles::vocabularySize, hidden}, scriptTable(loudScript));
    writer.addWeight("middle", "fp32", {TinyCanaryBundles::vocabularySize, hidden}, scriptTable(middleScript));
    writer.addWeight("quiet", "fp32", {TinyCanaryBundles::vocabularySize, hidden}, scriptTable(quietScript));
    writer.input("input_ids", "Int32", {1, TinyCanaryBundles::sequenceLength})
        .input("decoder_mask", "Float32", {1, TinyCanaryBundles::sequenceLength})
        .input("encoder_embeddings", "Float32", {1, frames, hidden})
        .input("encoder_mask", "Float32", {1, frames});
    // The states are Float16 here but the projection takes Float32. The table values 0 and 10 are
    // exact in both.
    writer.output("decoder", "Float16", {1, TinyCanaryBundles::sequenceLength, hidden});
    // Above loudLevel both tests hold and the weights are 1, 0, 0; between the levels they are 0,
    // 1, 0; otherwise 0, 0, 1. This needs quietLevel to be no higher than loudLevel, or the middle
    // weight could become -1. The comparisons are strict, so a level equal to a threshold falls
    // into the quieter class. std::to_string writes six decimals, so finer thresholds would be
    // rounded.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, )" + l + R"(]> input_ids, tensor<fp32, [1, )" + l + R"(]> decoder_mask, tensor<fp32, [1, )" + n(frames) + ", " + n(hidden) + R"(]> encoder_embeddings, tensor<fp32, [1, )" + n(frames) + R"(]> encoder_mask) {
            tensor<fp32, [)" + v + ", " + n(hidden) + R"(]> loud = const()[name = string("loud"), val = ${loud}];
            tensor<fp32, [)" + v + ", " + n(hidden) + R"(]> middle = const()[name = string("middle"), val = ${middle}];
            tensor<fp32, [)" + v + ", " + n(hidden) + R"(]> quiet = const()[name = string("quiet"), val = ${quiet}];
            tensor<fp32, [1, 1, 1]> level = reduce_mean(axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(true), x = encoder_embeddings)[name = string("level")];
            tensor<bool, [1, 1, 1]> isLoud = greater(x = level, y = fp32()" + std::to_string(TinyCanaryBundles::loudLevel) + R"())[name = string("isLoud")];
            tensor<bool, [1, 1, 1]> isHeard = greater(x = level, y = fp32()" + std::to_string(TinyCanaryBundles::quietLevel) + R"())[name = string("isHeard")];
            tensor<fp32, [1, 1, 1]> loudWeight = cast(dtype = string("fp32"), x = isLoud)[name = string("loudWeight")];
            tensor<fp32, [1, 1, 1]> heardWeight = cast(dtype = string("fp32"), x = isHeard)[name = string("heardWeight")];
            tensor<fp32, [1, 1, 1]> middleWeight = sub(x = heardWeight, y = loudWeight)[name = string("middleWeight")];
            tensor<fp32, [1, 1, 1]> quietWeight = sub(x = fp32(1.0), y = heardWeight)[name = string("quietWeight")];
            )" + rows + R"( loudRows = gather(axis = int32(0), indices = input_ids, x = loud)[name = string("loudRows")];
            )" + rows + R"( middleRows = gather(axis = int32(0), indices = input_ids, x = middle)[name = string("middleRows")];
            )" + rows + R"( quietRows = gather(axis = int32(0), indices = input_ids, x = quiet)[name = string("quietRows")];
            )" + rows + R"( loudPart = mul(x = loudRows, y = loudWeight)[name = string("loudPart")];
            )" + rows + R"( middlePart = mul(x = middleRows, y = middleWeight)[name = string("middlePart")];
            )" + rows + R"( quietPart = mul(x = quietRows, y = quietWeight)[name = string("quietPart")];
            )" + rows + R"( heard = add(x = loudPart, y = middlePart)[name = string("heard")];
            )" + rows + R"( states = add(x = heard, y = quietPart)[name = string("states")];
            tensor<fp16, [1, )" + l + ", " + n(hidden) + R"(]> decoder = cast(dtype = string("fp16"), x = states)[name = string("decoder")];
    } -> (decoder);
}
)");
    writer.write(folder, name);
}

void writeProjection(const std::filesystem::path& folder) {
    const std::string v = n(TinyCanaryBundles::vocabularySize);
    std::vector<double> weight(static_cast<std::size_t>(TinyCanaryBundles::vocabularySize * hidden), 0.0);
    // An identity over the first channels: logit k is channel k, so the follower scores 10 and the
    // other tokens 0. It takes the row of one position, so the caller picks which decoder row to
    // project.
    for (std::int64_t k = 0; k < TinyCanaryBundles::vocabularySize; ++k) weight[static_cast<std::size_t>(k * hidden + k)] = 1.0;
    BundleWriter writer;
    writer.addWeight("W", "fp32", {TinyCanaryBundles::vocabularySize, hidden}, weight);
    writer.input("hidden", "Float32", {1, hidden});
    writer.output("logits", "Float32", {1, TinyCanaryBundles::vocabularySize});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + n(hidden) + R"(]> hidden) {
            tensor<fp32, [)" + v + ", " + n(hidden) + R"(]> W = const()[name = string("W"), val = ${W}];
            tensor<fp32, [1, )" + v + R"(]> logits = linear(weight = W, x = hidden)[name = string("logits")];
    } -> (logits);
}
)");
    writer.write(folder, "Projection");
}

void writeVocabulary(const std::filesystem::path& folder) {
    std::ofstream file(folder / "vocab.json");
    file << "{";
    for (std::size_t id = 0; id < pieces.size(); ++id) file << (id > 0 ? ", " : "") << "\"" << id << "\": \"" << pieces[id] << "\"";
    file << "}";
}

}  // namespace

// Ends in token 1, where the loud and middle scripts start. Token 4 has no entry in them, so a
// prompt ending there would finish at once.
const std::vector<std::int32_t> TinyCanaryBundles::prompt = {4, 1};

void TinyCanaryBundles::write(const std::filesystem::path& folder, const std::string& encoderName,
                              const std::string& decoderName) {
    std::filesystem::create_directories(folder);
    BundleWriter preprocessor;
    describePreprocessor(preprocessor).write(folder, "Preprocessor");
    writeEncoder(folder, encoderName);
    writeDecoder(folder, decoderName);
    writeProjection(folder);
    writeVocabulary(folder);
}

// The three precisions differ in name only, so they give the same transcript. The preprocessor,
// projection and vocabulary are written once and shared.
void TinyCanaryBundles::writeRepository(const std::filesystem::path& folder) {
    write(folder, "EncoderInt4", "DecoderInt4");
    writeEncoder(folder, "Encoder");
    writeDecoder(folder, "Decoder");
    writeEncoder(folder, "EncoderInt8");
    writeDecoder(folder, "DecoderInt8");
}

// Writes the preprocessor alone and, unlike write, does not create the folder itself.
void TinyCanaryBundles::writePreprocessorPackage(const std::filesystem::path& folder) {
    PackageWriter package;
    describePreprocessor(package).write(folder, "Preprocessor");
}

}  // namespace testsupport
