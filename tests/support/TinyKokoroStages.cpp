/*
 * Builds tiny Core ML bundles as model program text and computes the audio that the whole chain
 * should yield. Each stage function composes its operations with op and cast, then hands inputs,
 * outputs and body to writeStage, which derives the signature and feature declarations and writes
 * the bundle. A single table ties bundle names to these functions and drives lookup, single writes
 * and writing all of them. Values pass from stage to stage through matching features, so a change
 * to one stage's arithmetic has to be matched in the later stages and in level, which samples uses
 * for the expected result.
 */
#include "support/TinyKokoroStages.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "support/BundleWriter.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// One input of a stage. An empty fixedShape is what marks it as ranged; rank and maxLength are
// read only then.
struct Input {
    std::string name;
    std::string type;                      // "int32", "fp16", "fp32"
    std::vector<std::int64_t> fixedShape;  // empty: ranged, [1, ?] or [1, 1, ?]
    // Meant to be 2 or 3: tensorType writes [1, ?] for anything but 3, while writeStage adds rank
    // - 1 leading ones, so another rank would make the two disagree.
    int rank = 2;
    std::int64_t maxLength = TinyKokoroStages::maxTokens;  // the ranged dimension's upper bound; -1: none
};

// One declared output. The shape goes only into the feature description, with 1 standing where the
// length varies at run time; the program's return list uses the name alone.
struct Output {
    std::string name;
    std::string type;
    std::vector<std::int64_t> shape;
};

// Translates a program element type into the feature description's spelling. Anything unknown
// falls through to Float32, so a new element type needs its own line here.
std::string dataTypeName(const std::string& type) {
    if (type == "int32") return "Int32";
    if (type == "fp16") return "Float16";
    return "Float32";
}

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string text;
    // The text is empty only before the first number, so that test places the separators: {1, 128}
    // becomes "1, 128".
    for (const auto d : shape) text += (text.empty() ? "" : ", ") + std::to_string(d);
    return text;
}

// The parameter type in the signature. It branches on the same empty fixedShape as the loop in
// writeStage, which keeps signature and feature description in step.
std::string tensorType(const Input& input) {
    if (!input.fixedShape.empty()) return "tensor<" + input.type + ", [" + dims(input.fixedShape) + "]>";
    return "tensor<" + input.type + (input.rank == 3 ? ", [1, 1, ?]>" : ", [1, ?]>");
}

// A stage bundle: the declared features, the signature with its FlexibleShapeInformation
// attribute over the ranged inputs, and `body` (the operations, ending in the outputs).
fs::path writeStage(const fs::path& folder, std::string_view bundleName, const std::vector<Input>& inputs,
                    const std::vector<Output>& outputs, const std::string& body, bool flexibleShape) {
    BundleWriter writer;
    std::string parameters;
    std::string defaults;
    std::string ranges;
    for (const auto& input : inputs) {
        parameters += (parameters.empty() ? "" : ", ") + tensorType(input) + " " + input.name;
        // Fixed inputs are left out of defaults and ranges, since the flexible shape attribute
        // lists only the ranged ones.
        if (!input.fixedShape.empty()) {
            writer.input(input.name, dataTypeName(input.type), input.fixedShape);
            continue;
        }
        BundleWriter::Feature feature{.name = input.name, .dataType = dataTypeName(input.type)};
        const std::string quoted = "\"" + input.name + "\"";
        std::string range;
        // Covers every axis but the last, each pinned to exactly 1. For rank 3 and maxLength 512
        // the finished shape is [1, 1, 1] and the range text is [1, 1], [1, 1], [1, 512].
        for (int axis = 0; axis + 1 < input.rank; ++axis) {
            feature.shape.push_back(1);
            feature.shapeRange.emplace_back(1, 1);
            range += "[1, 1], ";
        }
        // The default length is 1. The attribute's DefaultShapes entry is printed from this same
        // vector, so the description and the program cannot drift apart.
        feature.shape.push_back(1);
        feature.shapeRange.emplace_back(1, input.maxLength);
        writer.input(feature);
        defaults += std::string(defaults.empty() ? "" : ", ") + "{" + quoted + ", [" + dims(feature.shape) + "]}";
        ranges += std::string(ranges.empty() ? "" : ", ") + "{" + quoted + ", [" + range + "[1, " +
                  std::to_string(input.maxLength) + "]]}";
    }
    std::string returned;
    for (const auto& output : outputs) {
        writer.output(output.name, dataTypeName(output.type), output.shape);
        returned += (returned.empty() ? "" : ", ") + output.name;
    }
    // Without flexibleShape only this attribute disappears; the feature description still carries
    // the ranges, and the signature keeps its ? dimensions.
    const std::string attribute =
        flexibleShape ? " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, "
                        "tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {" +
                            defaults + "}), (\"RangeDims\", {" + ranges + "})))]"
                      : "";
    // The return list holds bare names, so the body has to define a value under each output's
    // exact name.
    writer.program("program(1.0)\n{\n    func main<ios17>(" + parameters + ")" + attribute + " {\n" + body +
                   "    } -> (" + returned + ");\n}\n");
    // The writer is given the name without its extension, so "KokoroAlbert.mlmodelc" is passed on
    // as "KokoroAlbert". A name lacking the suffix goes through unchanged.
    std::string name(bundleName);
    if (name.ends_with(".mlmodelc")) name.resize(name.size() - std::string_view(".mlmodelc").size());
    fs::create_directories(folder);
    return writer.write(folder, name);
}

// One operation line: `type name = expression`, named after its result.
std::string op(const std::string& type, const std::string& name, const std::string& expression) {
    // The expression must end with its closing parenthesis, because the name attribute is appended
    // straight after it. Lines run in the order they are joined, so a value has to be defined
    // before a later line reads it.
    return "            " + type + " " + name + " = " + expression + "[name = string(\"" + name + "\")];\n";
}

const std::string row = "tensor<fp32, [1, ?]>";
const std::string row16 = "tensor<fp16, [1, ?]>";
const std::string column = "tensor<fp32, [1, 1, ?]>";
const std::string column16 = "tensor<fp16, [1, 1, ?]>";
const std::string one = "tensor<fp32, [1, 1]>";
// Deliberately left open after "x = ": the caller appends the operand and the closing parenthesis.
// The end index is exclusive, so the slice of a [1, 128] style is its first element, still shaped
// [1, 1].
const std::string firstValue = "slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 1]), x = ";

// The declared type and the target type are given separately and not compared here, so callers
// must keep them consistent.
std::string cast(const std::string& type, const std::string& name, const std::string& to, const std::string& x) {
    return op(type, name, "cast(dtype = string(\"" + to + "\"), x = " + x + ")");
}

fs::path writeAlbert(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // Masked positions become 0 through the product. The fp16 result holds integers exactly up to
    // 2048, so larger ids could be rounded.
    const std::string body = op("tensor<int32, [1, ?]>", "kept", "mul(x = input_ids, y = attention_mask)") +
                             cast(row16, "bert_dur", "fp16", "kept");
    return writeStage(folder, name, {{"input_ids", "int32"}, {"attention_mask", "int32"}},
                      {{"bert_dur", "fp16", {1, 1}}}, body, options.flexibleShape);
}

fs::path writePostAlbert(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // Durations come from input_ids rather than from bert_dur, so the attention mask does not
    // affect them. An id of 12 at speed 2 gives 6. The division runs in fp32 after widening the
    // speed.
    std::string body = cast(row, "ids", "fp32", "input_ids") +
                       cast("tensor<fp32, [1]>", "speed32", "fp32", "speed") +
                       op(row, "plain", "real_div(x = ids, y = speed32)");
    if (options.nanDurationId) {
        // Multiplying the ids by 0 gives zeros of the same run-time length, and 0 / 0 then yields
        // a NaN for each token. The select takes those only where the id matches and keeps the
        // plain quotient elsewhere.
        body += op(row, "zeros", "mul(x = ids, y = fp32(0))") + op(row, "nans", "real_div(x = zeros, y = zeros)") +
                op("tensor<bool, [1, ?]>", "poisoned",
                   "equal(x = input_ids, y = int32(" + std::to_string(*options.nanDurationId) + "))") +
                op(row, "duration", "select(a = nans, b = plain, cond = poisoned)");
    } else {
        // The identity only supplies the output name, so that both branches end in a value called
        // duration.
        body += op(row, "duration", "identity(x = plain)");
    }
    // The factors are 1/64 and 1/1024, both exact in binary: id 32 gives d = 0.5 and a first style
    // value of 512 gives t_en = 0.5. Style has no token axis, so d32 times 0 serves as a row of
    // the right length to which the single style level is broadcast.
    body += cast(row, "bert", "fp32", "bert_dur") + cast(row, "mask", "fp32", "attention_mask") +
            op(row, "scaled", "mul(x = bert, y = fp32(0.015625))") + op(row, "level", "mul(x = scaled, y = mask)") +
            op(column, "d32", "expand_dims(axes = tensor<int32, [1]>([1]), x = level)") +
            cast(column16, "d", "fp16", "d32") + cast("tensor<fp32, [1, 128]>", "style", "fp32", "style_s") +
            op(one, "s0", firstValue + "style)") + op(one, "s_level", "mul(x = s0, y = fp32(0.0009765625))") +
            op(column, "blank", "mul(x = d32, y = fp32(0))") + op(column, "t32", "add(x = blank, y = s_level)") +
            cast(column16, "t_en", "fp16", "t32");
    return writeStage(folder, name,
                      {{"bert_dur", "fp16"},
                       {"input_ids", "int32"},
                       {"style_s", "fp16", {1, 128}},
                       {"speed", "fp16", {1}},
                       {"attention_mask", "int32"}},
                      {{"duration", "fp32", {1, 1}}, {"d", "fp16", {1, 1, 1}}, {"t_en", "fp16", {1, 1, 1}}}, body,
                      options.flexibleShape);
}

fs::path writeAlignment(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // Comparing a column of frames with the row of cumulative ends gives a frame by token table;
    // counting the ends a frame has reached gives its token index. Durations 2 and 3 give ends 2
    // and 5, so frames 0 and 1 pick token 0 and frames 2 to 4 pick token 1. A token of duration 0
    // shares its predecessor's end and is skipped. The booleans are cast to int32 so that they can
    // be summed.
    const std::string body =
        op("tensor<int32, [1, ?]>", "ends", "cumsum(axis = int32(1), exclusive = bool(false), reverse = bool(false), x = pred_dur)") +
        op("tensor<int32, [1]>", "total", "reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = pred_dur)") +
        op("tensor<int32, [?]>", "frames", "range_1d(end = total, start = int32(0), step = int32(1))") +
        op("tensor<int32, [?, 1]>", "frame_column", "expand_dims(axes = tensor<int32, [1]>([1]), x = frames)") +
        op("tensor<bool, [?, ?]>", "passed", "greater_equal(x = frame_column, y = ends)") +
        cast("tensor<int32, [?, ?]>", "passed_count", "int32", "passed") +
        op("tensor<int32, [?]>", "token", "reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(false), x = passed_count)") +
        op(column16, "asr", "gather(axis = int32(2), indices = token, x = d)") +
        op(column16, "en", "gather(axis = int32(2), indices = token, x = t_en)");
    return writeStage(folder, name, {{"pred_dur", "int32"}, {"d", "fp16", {}, 3}, {"t_en", "fp16", {}, 3}},
                      {{"en", "fp16", {1, 1, 1}}, {"asr", "fp16", {1, 1, 1}}}, body, options.flexibleShape);
}

fs::path writeProsody(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // Dropping axis 1 turns the [1, 1, F] features into the [1, F] curve that both outputs are
    // made from.
    std::string body = cast(column, "en32", "fp32", "en") +
                       op(row, "curve", "squeeze(axes = tensor<int32, [1]>([1]), x = en32)") +
                       cast(row16, "F0", "fp16", "curve");
    std::vector<Output> outputs{{"F0", "fp16", {1, 1}}};
    // Body and output list grow together here, so without N the output is missing from the program
    // and the description alike. The style_s input stays declared either way.
    if (!options.prosodyWithoutN) {
        body += cast("tensor<fp32, [1, 128]>", "style", "fp32", "style_s") + op(one, "s0", firstValue + "style)") +
                op(one, "s_level", "mul(x = s0, y = fp32(0.0009765625))") +
                op(row, "energy", "add(x = curve, y = s_level)") + cast(row16, "N", "fp16", "energy");
        outputs.push_back({"N", "fp16", {1, 1}});
    }
    // The length of en counts frames, not tokens, so the maxTokens bound does not apply and -1
    // leaves it open.
    return writeStage(folder, name, {{"en", "fp16", {}, 3, -1}, {"style_s", "fp16", {1, 128}}}, outputs, body,
                      options.flexibleShape);
}

fs::path writeNoise(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // The factor is 1/4096, so a first timbre value of 1024 gives 0.25. F0_curve times 0 supplies
    // the frame count for broadcasting it. This stage takes and returns fp32, while prosody
    // returns fp16 and the vocoder takes fp16, so whoever chains them converts in between.
    const std::string body = op(one, "tb0", firstValue + "style_timbre)") +
                             op(one, "tb_level", "mul(x = tb0, y = fp32(0.000244140625))") +
                             op(row, "blank", "mul(x = F0_curve, y = fp32(0))") +
                             op(row, "x_source_0", "add(x = blank, y = tb_level)") +
                             op(row, "x_source_1", "identity(x = F0_curve)");
    return writeStage(folder, name,
                      {{"F0_curve", "fp32", {}, 2, options.noiseMaxFrames.value_or(-1)},
                       {"style_timbre", "fp32", {1, 128}}},
                      {{"x_source_0", "fp32", {1, 1}}, {"x_source_1", "fp32", {1, 1}}}, body, options.flexibleShape);
}

// Recovers the token, style and timbre parts from separate inputs, so a wrong or swapped one shows
// in the level. With id 32, style 512 and timbre 1024 the sum is 0.5 + 0.5 + 0.25 = 1.25. The echo
// term is 0 as long as the noise stage was given the same curve as this one.
fs::path writeVocoder(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // The extra last axis makes the tiling repeat within a frame: frames a, b become a, a, a, a,
    // b, b, b, b once flattened, whereas tiling the row itself would give a, b, a, b. The 4 in the
    // type of spread is written out and must follow samplesPerFrame.
    const std::string body =
        cast(column, "asr32", "fp32", "asr") + op(row, "token_level", "squeeze(axes = tensor<int32, [1]>([1]), x = asr32)") +
        cast(row, "f0", "fp32", "F0_curve") + cast(row, "energy", "fp32", "N_pred") +
        cast(row, "source0", "fp32", "x_source_0") + cast(row, "source1", "fp32", "x_source_1") +
        op(row, "style_part", "sub(x = energy, y = f0)") + op(row, "echo", "sub(x = source1, y = f0)") +
        op(row, "sum1", "add(x = token_level, y = style_part)") + op(row, "sum2", "add(x = sum1, y = source0)") +
        op(row, "frame_level", "add(x = sum2, y = echo)") +
        op("tensor<fp32, [1, ?, 1]>", "frame_column", "expand_dims(axes = tensor<int32, [1]>([2]), x = frame_level)") +
        op("tensor<fp32, [1, ?, 4]>", "spread",
           "tile(reps = tensor<int32, [3]>([1, 1, " + std::to_string(TinyKokoroStages::samplesPerFrame) + "]), x = frame_column)") +
        op(row, "x_pre", "reshape(shape = tensor<int32, [2]>([1, -1]), x = spread)");
    // The body does not read style_timbre; it is declared only as part of the stage's interface,
    // and the timbre arrives through x_source_0.
    return writeStage(folder, name,
                      {{"asr", "fp16", {}, 3, -1},
                       {"F0_curve", "fp16", {}, 2, -1},
                       {"N_pred", "fp16", {}, 2, -1},
                       {"x_source_0", "fp16", {}, 2, -1},
                       {"x_source_1", "fp16", {}, 2, -1},
                       {"style_timbre", "fp16", {1, 128}}},
                      {{"x_pre", "fp32", {1, 1}}}, body, options.flexibleShape);
}

fs::path writeTail(const fs::path& folder, std::string_view name, const TinyKokoroStages::Options& options) {
    // The -1 lets the reshape infer the length, so [1, F·4] loses its leading axis with the sample
    // order unchanged.
    const std::string body = op("tensor<fp32, [?]>", "audio", "reshape(shape = tensor<int32, [1]>([-1]), x = x_pre)");
    return writeStage(folder, name, {{"x_pre", "fp32", {}, 2, -1}}, {{"audio", "fp32", {1}}}, body,
                      options.flexibleShape);
}

using Writer = fs::path (*)(const fs::path&, std::string_view, const TinyKokoroStages::Options&);

// The stage functions share one signature, so a plain function pointer is enough to call any of
// them.
struct StageWriter {
    std::string_view bundle;
    Writer write;
};

// The only list of stages: isStage, write and writeAll all walk it, so a new stage needs just its
// function and an entry here. Names include the extension and are matched exactly.
constexpr StageWriter stageWriters[] = {
    {"KokoroAlbert.mlmodelc", writeAlbert},     {"KokoroPostAlbert.mlmodelc", writePostAlbert},
    {"KokoroAlignment.mlmodelc", writeAlignment}, {"KokoroProsody.mlmodelc", writeProsody},
    {"KokoroNoise_v2.mlmodelc", writeNoise},     {"KokoroVocoder.mlmodelc", writeVocoder},
    {"KokoroTail_v2.mlmodelc", writeTail},
};

}  // namespace

std::vector<float> TinyKokoroStages::samples(const std::vector<std::int32_t>& ids,
                                             const std::vector<std::int32_t>& durations, double s, double tb) {
    std::vector<float> result;
    // Stops at the shorter list, so surplus ids or durations add nothing.
    for (std::size_t t = 0; t < ids.size() && t < durations.size(); ++t) {
        // Durations must not be negative, since the cast to an unsigned size would turn one into a
        // huge count. A duration of 2 appends 8 equal samples, and 0 appends none.
        result.insert(result.end(), static_cast<std::size_t>(durations[t]) * samplesPerFrame,
                      static_cast<float>(level(ids[t], s, tb)));
    }
    return result;
}

bool TinyKokoroStages::isStage(std::string_view bundleName) {
    for (const auto& stage : stageWriters) {
        if (stage.bundle == bundleName) return true;
    }
    return false;
}

fs::path TinyKokoroStages::write(const fs::path& folder, std::string_view bundleName, const Options& options) {
    for (const auto& stage : stageWriters) {
        if (stage.bundle == bundleName) return stage.write(folder, bundleName, options);
    }
    throw std::invalid_argument("no Kokoro stage is named " + std::string(bundleName));
}

void TinyKokoroStages::writeAll(const fs::path& folder, const Options& options) {
    // The stages are written one after another, so an exception from one leaves the earlier
    // bundles on disk and the later ones unwritten.
    for (const auto& stage : stageWriters) stage.write(folder, stage.bundle, options);
}

}  // namespace testsupport
