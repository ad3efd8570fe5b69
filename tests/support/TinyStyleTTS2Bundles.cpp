/*
 * Builds each tiny stage model as MIL program text plus matching feature descriptions and hands
 * both to a BundleWriter, which writes the bundle into the repository folder. The names and types
 * in a program's parameter list have to agree with the declared inputs, so the two are edited
 * together. Token and frame axes are flexible, written as ? in the text and as a range in the
 * feature, except in BERT and the sampler, where a fixed token length is spliced into both. The
 * public functions create the folder first and then run the helpers, which share no other state.
 */
#include "support/TinyStyleTTS2Bundles.hpp"

#include <string>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

using Feature = BundleWriter::Feature;

// A float or integer input whose axes marked -1 in `shape` range from 1 to 4096.
Feature flexible(std::string name, std::string type, std::vector<std::int64_t> shape) {
    Feature feature{.name = std::move(name), .dataType = std::move(type)};
    for (const auto dimension : shape) {
        // A flexible axis gets the default size 1 and carries its real limits in the range; a
        // fixed axis gets a range with equal bounds, so both lists keep one entry per axis. {1, 2,
        // -1} becomes shape [1, 2, 1] with ranges (1, 1), (2, 2), (1, 4096).
        feature.shape.push_back(dimension < 0 ? 1 : dimension);
        feature.shapeRange.push_back(dimension < 0 ? std::pair<std::int64_t, std::int64_t>{1, 4096}
                                                   : std::pair<std::int64_t, std::int64_t>{dimension, dimension});
    }
    return feature;
}

// Wraps statements into a complete program with one main function. The body has to end in a
// newline because the closing brace is appended directly after it, and each name in the outputs
// list has to be a value that the body assigns.
std::string program(const std::string& parameters, const std::string& body, const std::string& outputs) {
    return "program(1.0)\n{\n    func main<ios17>(" + parameters + ") {\n" + body + "    } -> (" + outputs + ");\n}\n";
}

// One body statement with its indentation and the newline that program() relies on.
std::string indented(const std::string& text) { return "            " + text + "\n"; }

// The ids are cast to float first, then gain a channel axis that tile doubles: tokens [5, 9] give
// the rows [5, 9] and [5, 9]. The mask does not enter the result, so padded positions keep their
// ids. The output is declared at its size for one token, while the program's type leaves that axis
// open.
void writeStyleTextEncoder(const fs::path& repo) {
    BundleWriter writer;
    writer.input(flexible("tokens", "Int32", {1, -1}))
        .input("input_lengths", "Int32", {1})
        .input(flexible("text_mask", "Float32", {1, -1}))
        .output("t_en", "Float32", {1, 2, 1});
    writer.program(program(
        "tensor<int32, [1, ?]> tokens, tensor<int32, [1]> input_lengths, tensor<fp32, [1, ?]> text_mask",
        indented(R"(tensor<fp32, [1, ?]> values = cast(dtype = string("fp32"), x = tokens)[name = string("values")];)") +
            indented(R"(tensor<fp32, [1, 1, ?]> row = expand_dims(axes = tensor<int32, [1]>([1]), x = values)[name = string("row")];)") +
            indented(R"(tensor<fp32, [1, 2, ?]> t_en = tile(reps = tensor<int32, [3]>([1, 2, 1]), x = row)[name = string("t_en")];)"),
        "t_en"));
    writer.write(repo, "text_encoder_fp16");
}

// Token length t is fixed here, so the same number has to appear in the features and, as T, in
// each tensor type of the program. An id of 7 with mask 1 gives the bert_dur row (7, 1, 1) and the
// d_en column (7, 7, 1, 1); the duration stage averages such a column to 4.
void writeBert(const fs::path& repo, const std::string& bundle, int t) {
    const auto T = std::to_string(t);
    BundleWriter writer;
    writer.input("tokens", "Int32", {1, t})
        .input("attention_mask", "Int32", {1, t})
        .output("bert_dur", "Float32", {1, t, 3})
        .output("d_en", "Float32", {1, 4, t});
    // The two outputs need different layouts of the same values: the _col tensors put the new axis
    // last, so that joining on axis 2 gives 3 values per position, and the _row tensors put it
    // before the positions, so that joining on axis 1 gives 4 channels.
    writer.program(program(
        "tensor<int32, [1, " + T + "]> tokens, tensor<int32, [1, " + T + "]> attention_mask",
        indented("tensor<fp32, [1, " + T + R"(]> tok = cast(dtype = string("fp32"), x = tokens)[name = string("tok")];)") +
            indented("tensor<fp32, [1, " + T + R"(]> m = cast(dtype = string("fp32"), x = attention_mask)[name = string("m")];)") +
            indented("tensor<fp32, [1, " + T + R"(, 1]> tok_col = expand_dims(axes = tensor<int32, [1]>([2]), x = tok)[name = string("tok_col")];)") +
            indented("tensor<fp32, [1, " + T + R"(, 1]> m_col = expand_dims(axes = tensor<int32, [1]>([2]), x = m)[name = string("m_col")];)") +
            indented("tensor<fp32, [1, " + T + R"(, 3]> bert_dur = concat(axis = int32(2), interleave = bool(false), values = (tok_col, m_col, m_col))[name = string("bert_dur")];)") +
            indented("tensor<fp32, [1, 1, " + T + R"(]> tok_row = expand_dims(axes = tensor<int32, [1]>([1]), x = tok)[name = string("tok_row")];)") +
            indented("tensor<fp32, [1, 1, " + T + R"(]> m_row = expand_dims(axes = tensor<int32, [1]>([1]), x = m)[name = string("m_row")];)") +
            indented("tensor<fp32, [1, 4, " + T + R"(]> d_en = concat(axis = int32(1), interleave = bool(false), values = (tok_row, tok_row, m_row, m_row))[name = string("d_en")];)"),
        "bert_dur, d_en"));
    writer.write(repo, bundle);
}

// Averaging over bands and frames without keeping those axes leaves [1, 1], which tile widens to
// 256 values. The result therefore has the same shape for any number of mel frames; a mel filled
// with 0.5 gives 256 times 0.5.
void writeRefEncoder(const fs::path& repo) {
    BundleWriter writer;
    writer.input(flexible("mel", "Float32", {1, 1, 80, -1})).output("ref_s", "Float32", {1, 256});
    writer.program(program(
        "tensor<fp32, [1, 1, 80, ?]> mel",
        indented(R"(tensor<fp32, [1, 1]> level = reduce_mean(axes = tensor<int32, [2]>([2, 3]), keep_dims = bool(false), x = mel)[name = string("level")];)") +
            indented(R"(tensor<fp32, [1, 256]> ref_s = tile(reps = tensor<int32, [2]>([1, 256]), x = level)[name = string("ref_s")];)"),
        "ref_s"));
    writer.write(repo, "ref_encoder_fp16");
}

// The reshape of noise_init and the sum over the first two axes of noises_aux both end at [1,
// 256], the shape of features, so the additions go value by value. With 1 in noise_init, 0.5 in
// each of the four auxiliary noises and 2 in features, each output is 1 + 2 + 2 = 5. Length t
// shapes the embedding input alone and has no effect on the values.
void writeSampler(const fs::path& repo, const std::string& bundle, int t) {
    const auto T = std::to_string(t);
    BundleWriter writer;
    writer.input("noise_init", "Float32", {1, 1, 256})
        .input("noises_aux", "Float32", {4, 1, 1, 256})
        .input("embedding", "Float32", {1, t, 3})
        .input("features", "Float32", {1, 256})
        .output("s_pred", "Float32", {1, 256});
    writer.program(program(
        "tensor<fp32, [1, 1, 256]> noise_init, tensor<fp32, [4, 1, 1, 256]> noises_aux, tensor<fp32, [1, " + T +
            ", 3]> embedding, tensor<fp32, [1, 256]> features",
        indented(R"(tensor<fp32, [1, 256]> start = reshape(shape = tensor<int32, [2]>([1, 256]), x = noise_init)[name = string("start")];)") +
            indented(R"(tensor<fp32, [1, 256]> aux = reduce_sum(axes = tensor<int32, [2]>([0, 1]), keep_dims = bool(false), x = noises_aux)[name = string("aux")];)") +
            indented(R"(tensor<fp32, [1, 256]> noise = add(x = start, y = aux)[name = string("noise")];)") +
            indented(R"(tensor<fp32, [1, 256]> s_pred = add(x = noise, y = features)[name = string("s_pred")];)"),
        "s_pred"));
    writer.write(repo, bundle);
}

// The transpose puts the four channels last, so that their mean keeps one row per token. The
// constant 20 is made by multiplying d by 0 and adding 20, which lets duration take its token
// count from d at run time.
void writeStyleDurationPredictor(const fs::path& repo) {
    BundleWriter writer;
    writer.input(flexible("d_en", "Float32", {1, 4, -1}))
        .input("s", "Float32", {1, 128})
        .input(flexible("text_mask", "Float32", {1, -1}))
        .output("d", "Float32", {1, 1, 2})
        .output("duration", "Float32", {1, 1, 2});
    writer.program(program(
        "tensor<fp32, [1, 4, ?]> d_en, tensor<fp32, [1, 128]> s, tensor<fp32, [1, ?]> text_mask",
        indented(R"(tensor<fp32, [1, ?, 4]> rows = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = d_en)[name = string("rows")];)") +
            indented(R"(tensor<fp32, [1, ?, 1]> level = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = rows)[name = string("level")];)") +
            indented(R"(tensor<fp32, [1, ?, 2]> d = concat(axis = int32(2), interleave = bool(false), values = (level, level))[name = string("d")];)") +
            indented(R"(tensor<fp32, [1, ?, 2]> none = mul(x = d, y = fp32(0))[name = string("none")];)") +
            indented(R"(tensor<fp32, [1, ?, 2]> duration = add(x = none, y = fp32(20))[name = string("duration")];)"),
        "d, duration"));
    writer.write(repo, "duration_predictor_fp16");
}

// Tile repeats the whole row rather than each frame: a channel sum of [1, 2, 3] becomes [1, 2, 3,
// 1, 2, 3]. N_pred borrows its length from F0_pred times 0, and the [1, 1] sum of s then
// broadcasts over it, so an s filled with 1 gives 128 everywhere. The declared output sizes are
// those of a single input frame.
void writeF0Stage(const fs::path& repo) {
    BundleWriter writer;
    writer.input(flexible("en", "Float32", {1, 2, -1}))
        .input("s", "Float32", {1, 128})
        .output("F0_pred", "Float32", {1, 2})
        .output("N_pred", "Float32", {1, 2})
        .output("har_source", "Float32", {1, 1, 2});
    writer.program(program(
        "tensor<fp32, [1, 2, ?]> en, tensor<fp32, [1, 128]> s",
        indented(R"(tensor<fp32, [1, ?]> level = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = en)[name = string("level")];)") +
            indented(R"(tensor<fp32, [1, ?]> F0_pred = tile(reps = tensor<int32, [2]>([1, 2]), x = level)[name = string("F0_pred")];)") +
            indented(R"(tensor<fp32, [1, 1]> energy = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = s)[name = string("energy")];)") +
            indented(R"(tensor<fp32, [1, ?]> none = mul(x = F0_pred, y = fp32(0))[name = string("none")];)") +
            indented(R"(tensor<fp32, [1, ?]> N_pred = add(x = none, y = energy)[name = string("N_pred")];)") +
            indented(R"(tensor<fp32, [1, 1, ?]> har_source = expand_dims(axes = tensor<int32, [1]>([1]), x = F0_pred)[name = string("har_source")];)"),
        "F0_pred, N_pred, har_source"));
    writer.write(repo, "fused_f0n_har_source");
}

// The output length follows n_pred, which the F0 stage makes twice as long as its en input; asr,
// f0_pred and ref leave the values unchanged. The declared length 2 again stands for one frame
// before doubling.
void writeDecoderPre(const fs::path& repo) {
    BundleWriter writer;
    writer.input(flexible("asr", "Float32", {1, 2, -1}))
        .input(flexible("f0_pred", "Float32", {1, -1}))
        .input(flexible("n_pred", "Float32", {1, -1}))
        .input("ref", "Float32", {1, 128})
        .output("x_pre", "Float32", {1, 512, 2});
    writer.program(program(
        "tensor<fp32, [1, 2, ?]> asr, tensor<fp32, [1, ?]> f0_pred, tensor<fp32, [1, ?]> n_pred, tensor<fp32, [1, 128]> ref",
        indented(R"(tensor<fp32, [1, 1, ?]> row = expand_dims(axes = tensor<int32, [1]>([1]), x = n_pred)[name = string("row")];)") +
            indented(R"(tensor<fp32, [1, 512, ?]> x_pre = tile(reps = tensor<int32, [3]>([1, 512, 1]), x = row)[name = string("x_pre")];)"),
        "x_pre"));
    writer.write(repo, "decoder_pre_fp16");
}

// Since the decoder front puts the same value in all 512 channels, their mean gives N_pred back.
// The parts are joined along time, so 3 frames before doubling give 6 + 6 + 128 = 140 samples, and
// the declared 132 is the size for one frame. A change of the join order moves every part within
// the waveform.
void writeDecoderUpsample(const fs::path& repo) {
    BundleWriter writer;
    writer.input(flexible("x_pre", "Float32", {1, 512, -1}))
        .input("ref", "Float32", {1, 128})
        .input(flexible("har_source", "Float32", {1, 1, -1}))
        .output("waveform", "Float32", {1, 132});
    writer.program(program(
        "tensor<fp32, [1, 512, ?]> x_pre, tensor<fp32, [1, 128]> ref, tensor<fp32, [1, 1, ?]> har_source",
        indented(R"(tensor<fp32, [1, ?]> level = reduce_mean(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = x_pre)[name = string("level")];)") +
            indented(R"(tensor<fp32, [1, ?]> har = reshape(shape = tensor<int32, [2]>([1, -1]), x = har_source)[name = string("har")];)") +
            indented(R"(tensor<fp32, [1, ?]> waveform = concat(axis = int32(1), interleave = bool(false), values = (har, level, ref))[name = string("waveform")];)"),
        "waveform"));
    writer.write(repo, "decoder_upsample_fp16");
}

}  // namespace

// BERT and the sampler have to get the same length, here 57, because bert_dur [1, T, 3] has the
// shape of the sampler's embedding input only then.
void TinyStyleTTS2Bundles::writeDefaultModels(const fs::path& repo) {
    fs::create_directories(repo);
    writeStyleTextEncoder(repo);
    writeBert(repo, "bert_fp16", 57);
    writeRefEncoder(repo);
    writeSampler(repo, "fused_diffusion_sampler_fp16", 57);
    writeStyleDurationPredictor(repo);
    writeF0Stage(repo);
    writeDecoderPre(repo);
    writeDecoderUpsample(repo);
}

// Only the two models with a fixed token axis need a bundle per length; the other token inputs are
// flexible. For 64 tokens this adds bert_fp16_t64 and fused_diffusion_sampler_fp16_t64, whose
// names differ from the default ones, so both sets can share a folder.
void TinyStyleTTS2Bundles::writeBucket(const fs::path& repo, int tokens) {
    fs::create_directories(repo);
    writeBert(repo, "bert_fp16_t" + std::to_string(tokens), tokens);
    writeSampler(repo, "fused_diffusion_sampler_fp16_t" + std::to_string(tokens), tokens);
}

// Writes 8 default bundles and 3 × 2 bucket bundles, 14 in all.
void TinyStyleTTS2Bundles::writeAll(const fs::path& repo) {
    writeDefaultModels(repo);
    for (const int tokens : {64, 128, 256}) writeBucket(repo, tokens);
}

}  // namespace testsupport
