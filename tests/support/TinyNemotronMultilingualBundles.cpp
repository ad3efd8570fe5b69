/*
 * Builds small Core ML model folders whose results can be worked out by hand, by generating MIL
 * program text and passing it to PackageWriter. The public write() makes the folder, then the
 * encoder, then the step models asked for, and last the optional metadata and vocabulary files.
 * Each model writer keeps two descriptions in step: the inputs, outputs and states declared on the
 * writer, and the parameter list, body and result list of the program text. The helpers for the
 * prediction network and the logits return body text, so the separate and fused models share the
 * same arithmetic. A change to a name or shape has to be made in both descriptions.
 */
#include "support/TinyNemotronMultilingualBundles.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "coreml/MLModel.hpp"
#include "support/MilText.hpp"
#include "support/PackageWriter.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Options = TinyNemotronMultilingualOptions;
using Shape = std::vector<std::int64_t>;

// Width of the projected encoder frame and of "decoder_out". It is neither an option nor a
// metadata key, so the default of `jointDecoderWidth` has to stay equal to it for the decoder's
// output to fit the joint.
constexpr std::int64_t projection = 640;

using namespace miltext;

// `body` brings its own indentation and final newline, because the closing brace is appended
// straight after it. `outputs` is a comma-separated list of values that the body has already
// defined.
std::string program(const std::string& opset, const std::string& parameters, const std::string& body,
                    const std::string& outputs) {
    // Only the stateful encoder asks for "ios18", the opset that has the state operations; every
    // other program gets version 1.0.
    const std::string version = opset == "ios18" ? "1.3" : "1.0";
    return "program(" + version + ")\n{\n    func main<" + opset + ">(" + parameters + ") {\n" + body + "    } -> (" +
           outputs + ");\n}\n";
}

// Writes the model as a bundle or, with `packages`, as a package; `forceCompiled` compiles a
// package into the bundle (the stateful encoder, which only packages can describe).
void emit(const PackageWriter& writer, const fs::path& folder, const std::string& name, const Options& options,
          bool packageOnly = false) {
    // `packages` is tested first, so a stateful encoder stays a package when packages were asked
    // for and is compiled only otherwise.
    if (options.packages) {
        writer.write(folder, name);
    } else if (packageOnly) {
        // The package is only an intermediate, so it goes to a subfolder named after the model and
        // is deleted once compiled; the model folder then keeps just the compiled form.
        const fs::path staging = folder / (".staging-" + name);
        coreml::MLModel::compileModel(writer.write(staging, name), folder);
        fs::remove_all(staging);
    } else {
        writer.bundleWriter().write(folder, name);
    }
}

// One batch entry per layer: with the defaults h and c are [2, 1, 4].
Shape stateShape(const Options& o) { return {o.decoderLayers, 1, o.decoderHidden}; }
// One more than the vocabulary because the blank takes the last position: 8 tokens give 9 scores,
// the blank at index 8.
std::int64_t width(const Options& o) { return o.vocabSize + 1; }

void writeEncoder(const fs::path& folder, const Options& o) {
    const Shape mel{1, o.melFeatures, o.totalMelFrames};
    const Shape encoded{1, o.encoderDim, o.framesPerChunk};
    const Shape projected{1, o.framesPerChunk, projection};
    PackageWriter w;
    w.input("mel", "Float32", mel).input("mel_length", "Int32", {1});
    // The caches are inputs only in the stateless form. Declaring them between "mel_length" and
    // "cache_len" gives the same order as the parameter list assembled further down.
    if (!o.statefulEncoder)
        w.input("cache_channel", "Float32", o.cacheChannelShape).input("cache_time", "Float32", o.cacheTimeShape);
    w.input("cache_len", "Int32", {1}).input("prompt_id", "Int32", {1});
    w.output("encoded", "Float32", encoded).output("encoder_proj", "Float32", projected);
    const bool ballast = o.encoderBallast > 0;
    // The sum takes the final name "total" only when there is no ballast. Otherwise it is
    // "mel_total" and the ballast block defines "total", so the lines that follow are the same in
    // both cases.
    std::string body = line(tensor("fp32", {1, 1, 1}), ballast ? "mel_total" : "total", "reduce_sum",
                            "axes = tensor<int32, [2]>([1, 2]), keep_dims = bool(true), x = mel");
    if (ballast) {
        // total = mel_total + 0 × ballast[0]: the weights are read but change nothing.
        const Shape shape{o.encoderBallast};
        // The weight name must match the ${ballast} placeholder in the constant below. At two
        // bytes an element, a ballast of 1024 adds 2048 bytes of weight data.
        w.addWeight("ballast", "fp16", shape, std::vector<double>(static_cast<std::size_t>(o.encoderBallast), 0.25));
        body += "            " + tensor("fp16", shape) +
                " ballast = const()[name = string(\"ballast\"), val = ${ballast}];\n" +
                line("tensor<fp16, [1]>", "ballast_head", "slice_by_index",
                     "begin = tensor<int32, [1]>([0]), end = tensor<int32, [1]>([1]), x = ballast") +
                line("tensor<fp32, [1]>", "ballast_float", "cast", "dtype = string(\"fp32\"), x = ballast_head") +
                line("tensor<fp32, [1]>", "ballast_zero", "mul", "x = ballast_float, y = fp32(0)") +
                line(tensor("fp32", {1, 1, 1}), "total", "add", "x = mel_total, y = ballast_zero");
    }
    // Tiling the [1, 1, 1] total by the full output shape puts the same number in every element.
    // The length grows by T on each run: with T = 2 and a start at 0 it reads 2, 4, 6.
    body += line(tensor("fp32", encoded), "encoded", "tile",
                 "reps = " + ints({1, o.encoderDim, o.framesPerChunk}) + ", x = total") +
            line(tensor("fp32", projected), "encoder_proj", "tile",
                 "reps = " + ints({1, o.framesPerChunk, projection}) + ", x = total") +
            line("tensor<int32, [1]>", "cache_len_out", "add", "x = cache_len, y = int32(" + n(o.framesPerChunk) + ")");
    std::string parameters = tensor("fp32", mel) + " mel, tensor<int32, [1]> mel_length, ";
    std::string outputs = "encoded, encoder_proj, ";
    std::string opset = "ios17";
    if (o.statefulEncoder) {
        opset = "ios18";
        // Model states need specification version 9, which goes with the "ios18" opset chosen
        // above.
        w.specificationVersion(9);
        w.state("cache_channel", "Float32", o.cacheChannelShape).state("cache_time", "Float32", o.cacheTimeShape);
        parameters += "tensor<int32, [1]> cache_len, tensor<int32, [1]> prompt_id, state<" +
                      tensor("fp32", o.cacheChannelShape) + "> cache_channel, state<" +
                      tensor("fp32", o.cacheTimeShape) + "> cache_time";
        // Each run adds 1 to every element of the channel state, so the state counts the runs made
        // with it: from zero, three runs leave 3. write_state yields no value, so its statement is
        // spelled out instead of going through line(), which needs a result type and name.
        body +=
            line(tensor("fp32", o.cacheChannelShape), "channel", "read_state", "input = cache_channel") +
            line(tensor("fp32", o.cacheChannelShape), "channel_next", "add", "x = channel, y = fp32(1)") +
            "            write_state(data = channel_next, input = cache_channel)[name = string(\"write_channel\")];\n";
        outputs += "cache_len_out";
    } else {
        w.output("cache_channel_out", "Float32", o.cacheChannelShape)
            .output("cache_time_out", "Float32", o.cacheTimeShape);
        parameters += tensor("fp32", o.cacheChannelShape) + " cache_channel, " + tensor("fp32", o.cacheTimeShape) +
                      " cache_time, tensor<int32, [1]> cache_len, tensor<int32, [1]> prompt_id";
        // identity gives each unchanged cache a second name, so it can be returned as an output
        // distinct from the input.
        body += line(tensor("fp32", o.cacheChannelShape), "cache_channel_out", "identity", "x = cache_channel") +
                line(tensor("fp32", o.cacheTimeShape), "cache_time_out", "identity", "x = cache_time");
        outputs += "cache_channel_out, cache_time_out, cache_len_out";
    }
    // Declared after the branch so that it comes last in both forms, as it does in `outputs`.
    w.output("cache_len_out", "Int32", {1});
    w.program(program(opset, parameters, body, outputs));
    // The last argument sends the stateful form through the package compiler when bundles are
    // wanted.
    emit(w, folder, "encoder", o, o.statefulEncoder);
}

// The prediction network's inputs, state outputs and "fed" (the token as [1, 1, 1] floats).
std::string addPredictionNetwork(PackageWriter& w, const Options& o, std::string& parameters) {
    // Overwrites `parameters`, so a caller with further inputs must append them after this call.
    // The outputs are left to addStateOutputs(), which lets the caller declare its main output
    // first.
    const Shape state = stateShape(o);
    w.input("token", "Int32", {1, 1}).input("token_length", "Int32", {1});
    w.input("h_in", "Float32", state).input("c_in", "Float32", state);
    parameters = "tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " + tensor("fp32", state) + " h_in, " +
                 tensor("fp32", state) + " c_in";
    // The integer token is cast and reshaped to rank 3 so that it can be tiled or added to [1, 1,
    // 1] sums. For c_out, c_in times 0 supplies the state's shape and the token is broadcast over
    // it: token 3 gives 3 everywhere, whatever came in.
    return line(tensor("fp32", {1, 1}), "fed_2d", "cast", "dtype = string(\"fp32\"), x = token") +
           line(tensor("fp32", {1, 1, 1}), "fed", "reshape", "shape = " + ints({1, 1, 1}) + ", x = fed_2d") +
           line(tensor("fp32", state), "h_out", "add", "x = h_in, y = fp32(1)") +
           line(tensor("fp32", state), "c_zero", "mul", "x = c_in, y = fp32(0)") +
           line(tensor("fp32", state), "c_out", "add", "x = c_zero, y = fed");
}

// Call it after declaring the model's main output, since the programs return h_out and c_out last.
void addStateOutputs(PackageWriter& w, const Options& o) {
    w.output("h_out", "Float32", stateShape(o)).output("c_out", "Float32", stateShape(o));
}

// "logits" [1, 1, 1, W] from the frame input `frame` summed over `axis` and "fed" or "decoder".
std::string logitsLines(const Options& o, const std::string& frame, int axis, const std::string& other) {
    // `axis` must be the one axis of `frame` longer than 1: 1 for [1, encoderDim, 1], 2 for [1, 1,
    // 640]. keep_dims then leaves [1, 1, 1], the shape the reshape expects. All W scores come out
    // equal.
    return line(tensor("fp32", {1, 1, 1}), "frame_sum", "reduce_sum",
                "axes = tensor<int32, [1]>([" + std::to_string(axis) + "]), keep_dims = bool(true), x = " + frame) +
           line(tensor("fp32", {1, 1, 1}), "score", "add", "x = frame_sum, y = " + other) +
           line(tensor("fp32", {1, 1, 1, 1}), "score_4d", "reshape", "shape = " + ints({1, 1, 1, 1}) + ", x = score") +
           line(tensor("fp32", {1, 1, 1, width(o)}), "logits", "tile",
                "reps = " + ints({1, 1, 1, width(o)}) + ", x = score_4d");
}

void writeDecoder(const fs::path& folder, const Options& o) {
    PackageWriter w;
    std::string parameters;
    std::string body = addPredictionNetwork(w, o, parameters);
    // Every one of the 640 elements is the token, so the separate joint, which sums them, adds 640
    // times the token: 1920 for token 3.
    body += line(tensor("fp32", {1, projection, 1}), "decoder_out", "tile",
                 "reps = " + ints({1, projection, 1}) + ", x = fed");
    w.output("decoder_out", "Float32", {1, projection, 1});
    addStateOutputs(w, o);
    w.program(program("ios17", parameters, body, "decoder_out, h_out, c_out"));
    emit(w, folder, "decoder", o);
}

void writeJoint(const fs::path& folder, const Options& o) {
    PackageWriter w;
    // The encoder frame is a single time step of "encoded", so its width follows `encoderDim`.
    w.input("encoder", "Float32", {1, o.encoderDim, 1}).input("decoder", "Float32", {1, o.jointDecoderWidth, 1});
    w.output("logits", "Float32", {1, 1, 1, width(o)});
    const std::string body = line(tensor("fp32", {1, 1, 1}), "decoder_sum", "reduce_sum",
                                  "axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = decoder") +
                             logitsLines(o, "encoder", 1, "decoder_sum");
    w.program(program(
        "ios17",
        tensor("fp32", {1, o.encoderDim, 1}) + " encoder, " + tensor("fp32", {1, o.jointDecoderWidth, 1}) + " decoder",
        body, "logits"));
    emit(w, folder, "joint", o);
}

// B1 ("encoder"), B3 ("encoder_proj") and B2 ("encoder", choosing the token).
void writeFused(const fs::path& folder, const Options& o, const std::string& name) {
    PackageWriter w;
    std::string parameters;
    std::string body = addPredictionNetwork(w, o, parameters);
    // This variant takes the projected frame, whose 640 values lie on the last axis instead of the
    // middle one; the shape, the input name and the summing axis all follow from this flag.
    const bool projected = name == "decoder_joint_noencproj";
    const Shape frame = projected ? Shape{1, 1, projection} : Shape{1, o.encoderDim, 1};
    const std::string input = projected ? "encoder_proj" : "encoder";
    w.input(input, "Float32", frame);
    parameters += ", " + tensor("fp32", frame) + " " + input;
    std::string outputs;
    if (name == "decoder_joint_argmax") {
        w.output("token_id", "Int32", {1});
        // The blank is built from token_length, so it relies on a length of 1: with 8 tokens, 1 +
        // 7 = 8. The frame input is declared but has no part in the result.
        body +=
            line("tensor<int32, [1]>", "token_id", "add", "x = token_length, y = int32(" + n(o.vocabSize - 1) + ")");
        outputs = "token_id";
    } else {
        w.output("logits", "Float32", {1, 1, 1, width(o)});
        // "fed" is the token itself, not 640 copies of it, so token 3 adds 3 to the frame sum
        // here.
        body += logitsLines(o, input, projected ? 2 : 1, "fed");
        outputs = "logits";
    }
    addStateOutputs(w, o);
    w.program(program("ios17", parameters, body, outputs + ", h_out, c_out"));
    emit(w, folder, name, o);
}

void writeBatchedJoint(const fs::path& folder, const Options& o) {
    const std::int64_t k = o.batchedK;
    PackageWriter w;
    w.input("encoder_proj", "Float32", {1, k, projection}).input("decoder", "Float32", {1, projection, 1});
    w.output("logits", "Float32", {1, k, width(o)});
    // Each of the K frames is summed on its own and the single decoder sum is broadcast over them,
    // so every frame keeps its own score. K is already in the shape, so tile repeats only the last
    // axis: [1, 4, 1] becomes [1, 4, 9] with the defaults.
    const std::string body =
        line(tensor("fp32", {1, k, 1}), "window_sum", "reduce_sum",
             "axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = encoder_proj") +
        line(tensor("fp32", {1, 1, 1}), "decoder_sum", "reduce_sum",
             "axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = decoder") +
        line(tensor("fp32", {1, k, 1}), "score", "add", "x = window_sum, y = decoder_sum") +
        line(tensor("fp32", {1, k, width(o)}), "logits", "tile", "reps = " + ints({1, 1, width(o)}) + ", x = score");
    w.program(program(
        "ios17",
        tensor("fp32", {1, k, projection}) + " encoder_proj, " + tensor("fp32", {1, projection, 1}) + " decoder", body,
        "logits"));
    emit(w, folder, "joint_noencproj_batched", o);
}

}  // namespace

void TinyNemotronMultilingualBundles::write(const fs::path& folder, const Options& options) {
    fs::create_directories(folder);
    writeEncoder(folder, options);
    // The encoder is written whatever the set holds. Names not matched here go to writeFused(),
    // which uses the name both to pick the variant and as the file stem.
    for (const auto& model : options.stepModels) {
        if (model == "decoder") {
            writeDecoder(folder, options);
        } else if (model == "joint") {
            writeJoint(folder, options);
        } else if (model == "joint_noencproj_batched") {
            writeBatchedJoint(folder, options);
        } else {
            writeFused(folder, options, model);
        }
    }
    if (options.withMetadata) std::ofstream(folder / "metadata.json", std::ios::binary) << metadataJson(options);
    if (options.withTokenizer) {
        // The ordered type keeps the ids in numeric order; the default JSON object would sort the
        // keys as text and put "10" before "2".
        nlohmann::ordered_json vocabulary = nlohmann::ordered_json::object();
        for (std::int64_t id = 0; id < options.vocabSize; ++id) {
            // A tag replaces the word at its id: by default id 5 is "<de>" and id 4 is "▁w4". Tags
            // at or above `vocabSize` are not reached by this loop.
            const auto tag = options.languageTags.find(id);
            vocabulary[n(id)] = tag != options.languageTags.end() ? "<" + tag->second + ">" : "\u2581w" + n(id);
        }
        std::ofstream(folder / "tokenizer.json", std::ios::binary) << vocabulary.dump();
    }
}

std::string TinyNemotronMultilingualBundles::metadataJson(const Options& o) {
    // Starting from an explicit array makes an empty tag map come out as [] and not null. The map
    // iterates in ascending id order, [5, 6, 7] by default.
    nlohmann::ordered_json tags = nlohmann::ordered_json::array();
    for (const auto& [id, language] : o.languageTags) tags.push_back(id);
    // "blank_idx" repeats the vocabulary size because the blank directly follows the last token;
    // it has to agree with width(), which sizes the logits.
    const nlohmann::ordered_json json{{"sample_rate", 16000},
                                      {"mel_features", o.melFeatures},
                                      {"chunk_mel_frames", o.chunkMelFrames},
                                      {"chunk_ms", o.chunkMs},
                                      {"pre_encode_cache", o.preEncodeCache},
                                      {"total_mel_frames", o.totalMelFrames},
                                      {"vocab_size", o.vocabSize},
                                      {"blank_idx", o.vocabSize},
                                      {"encoder_dim", o.encoderDim},
                                      {"decoder_hidden", o.decoderHidden},
                                      {"decoder_layers", o.decoderLayers},
                                      {"cache_channel_shape", o.cacheChannelShape},
                                      {"cache_time_shape", o.cacheTimeShape},
                                      {"num_prompts", o.numPrompts},
                                      {"default_prompt_id", o.defaultPromptId},
                                      {"prompt_dictionary", o.prompts},
                                      {"lang_tag_token_ids", tags}};
    return json.dump(2);
}

}  // namespace testsupport
