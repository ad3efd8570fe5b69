/*
 * Generates a set of tiny transducer models whose transcript is known in advance, together with
 * their metadata and tokenizer. The encoder looks up scripted scores by stream position, the
 * decoder penalizes the token it was just fed, and the joint adds the two, so a greedy search
 * walks through the script. Program text is assembled from string helpers that are shared between
 * the separate decoder and joint and the fused model. The options switch single outputs off or
 * change their types and shapes. Writing a repository repeats the set for three chunk lengths.
 */
#include "support/TinyNemotronBundles.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Options = TinyNemotronBundleOptions;
using Shape = std::vector<std::int64_t>;

std::string n(std::int64_t value) { return std::to_string(value); }

std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + n(shape[i]);
    return text + "]";
}

std::string tensor(const std::string& type, const Shape& shape) { return "tensor<" + type + ", " + shapeText(shape) + ">"; }

// Lists `count` consecutive numbers: intList(-1, 4) gives "-1, 0, 1, 2", and a count of 0 gives an
// empty string.
std::string intList(std::int64_t from, std::int64_t count) {
    std::string list;
    for (std::int64_t i = 0; i < count; ++i) list += (i ? ", " : "") + n(from + i);
    return list;
}

// Maps the type names of the program text to those of the feature description. Anything other than
// fp16 and int32 is declared as Float32.
std::string featureType(const std::string& type) {
    if (type == "fp16") return "Float16";
    if (type == "int32") return "Int32";
    return "Float32";
}

// One column per token and a last one for the blank, whose index is therefore vocabSize. Encoder
// frames, decoder steps and logits all have this width, which is what allows them to be added
// directly.
std::int64_t width(const Options& options) { return options.vocabSize + 1; }

Shape stateShape(const Options& options) { return {options.decoderLayers, 1, options.decoderHidden}; }

// An echoed mel is returned as the channel cache, so the cache must then have the shape of the
// mel. The encoder and the metadata both take the shape from here and can't disagree.
Shape channelShape(const Options& options) {
    return options.echoMelIntoChannelCache ? Shape{1, options.melFeatures, options.totalMelFrames}
                                           : options.cacheChannelShape;
}

// Turns the script into a constant table with one row per stream frame, then writes a program that
// picks rows by position. The script must not be empty, because its row count is the divisor of
// the position wrap.
void writeEncoder(const fs::path& folder, const Options& options) {
    const std::int64_t w = width(options);
    const std::int64_t t = options.framesPerChunk;
    const auto rows = static_cast<std::int64_t>(options.script.size());
    std::vector<double> table(static_cast<std::size_t>(rows * w), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) {
        // Written before the scripted scores, so a script entry may replace it. A frame without a
        // token above 0.5 decodes as blank.
        table[static_cast<std::size_t>(r * w + options.vocabSize)] = 0.5;  // the blank
        for (const auto& [token, score] : options.script[static_cast<std::size_t>(r)]) {
            table[static_cast<std::size_t>(r * w + token)] = score;
        }
    }
    const Shape mel{1, options.melFeatures, options.totalMelFrames};
    const Shape channel = channelShape(options);
    const Shape time = options.cacheTimeShape;
    const Shape encoded{1, w, t};

    BundleWriter writer;
    writer.addWeight("table", "fp32", {rows, w}, table);
    writer.input("mel", "Float32", mel).input("mel_length", "Int32", {1});
    writer.input("cache_channel", "Float32", channel).input("cache_time", "Float32", time);
    writer.input("cache_len", "Int32", {1});
    std::string outputs;
    std::string encodedLines;
    // Leaving out the output also drops its lines from the program. The features registered with
    // the writer and the names in `outputs` have to stay the same set.
    if (!options.encoderWithoutEncoded) {
        writer.output("encoded", featureType(options.encodedType), encoded);
        outputs += "encoded, ";
        // The zeroed tensor is part of the program in both cases. This choice decides which of the
        // two feeds the output.
        const std::string source = options.encoderAllZero ? "silent" : "counted";
        encodedLines = tensor("fp32", encoded) + " silent = mul(x = counted, y = fp32(0))[name = string(\"silent\")];\n" +
                       tensor(options.encodedType, encoded) + " encoded = cast(dtype = string(\"" + options.encodedType +
                       "\"), x = " + source + ")[name = string(\"encoded\")];";
    }
    writer.output("cache_channel_out", "Float32", channel);
    outputs += "cache_channel_out";
    std::string timeLine;
    // Without this output the program still takes cache_time as an input; it just returns nothing
    // for it.
    if (!options.encoderWithoutTimeCache) {
        writer.output("cache_time_out", "Float32", time);
        outputs += ", cache_time_out";
        timeLine = tensor("fp32", time) + " cache_time_out = identity(x = cache_time)[name = string(\"cache_time_out\")];";
    }
    writer.output("cache_len_out", "Int32", {1});
    outputs += ", cache_len_out";
    const std::string channelSource = options.echoMelIntoChannelCache ? "mel" : "cache_channel";

    // The stream position lives entirely in cache_len, which grows by the frames per chunk on each
    // call. With 4 frames, a script of 6 rows and cache_len 1, a call reads rows 0 to 3 and
    // returns 5. The next call reads 4, 5, 0 and 1, as the script wraps around. Rows are gathered
    // as [T, W], so the transpose is needed before the reshape to [1, W, T].
    writer.program("program(1.0)\n{\n    func main<ios17>(" + tensor("fp32", mel) + " mel, tensor<int32, [1]> mel_length, " +
                   tensor("fp32", channel) + " cache_channel, " + tensor("fp32", time) +
                   " cache_time, tensor<int32, [1]> cache_len) {\n" +
                   tensor("fp32", channel) + " cache_channel_out = identity(x = " + channelSource +
                   ")[name = string(\"cache_channel_out\")];\n" + timeLine + "\n" +
                   "tensor<int32, [1]> cache_len_out = add(x = cache_len, y = int32(" + n(t) +
                   "))[name = string(\"cache_len_out\")];\n" +
                   // The stream frame of output frame k is cache_len − 1 + k.
                   "tensor<int32, [" + n(t) + "]> offsets = const()[name = string(\"offsets\"), val = tensor<int32, [" +
                   n(t) + "]>([" + intList(-1, t) + "])];\n" +
                   "tensor<int32, [" + n(t) + "]> positions = add(x = offsets, y = cache_len)[name = string(\"positions\")];\n" +
                   "tensor<int32, [" + n(t) + "]> rows = mod(x = positions, y = int32(" + n(rows) +
                   "))[name = string(\"rows\")];\n" + tensor("fp32", {rows, w}) +
                   " table = const()[name = string(\"table\"), val = ${table}];\n" + tensor("fp32", {t, w}) +
                   " frames = gather(axis = int32(0), indices = rows, x = table)[name = string(\"frames\")];\n" +
                   tensor("fp32", {w, t}) +
                   " columns = transpose(perm = tensor<int32, [2]>([1, 0]), x = frames)[name = string(\"columns\")];\n" +
                   tensor("fp32", encoded) + " counted = reshape(shape = tensor<int32, [3]>(" + shapeText(encoded) +
                   "), x = columns)[name = string(\"counted\")];\n" + encodedLines + "\n    } -> (" + outputs + ");\n}\n");
    writer.write(folder / "encoder", "encoder_int8");
}

// Program lines computing the decoder step "step" [1, W, 1] (−1000 at the position of
// `token`; the blank position never) and the new state "h_out", "c_out".
std::string predictionLines(const Options& options) {
    // The last slot holds -1, a value no token id has, so the blank is never penalized. With 4
    // tokens and token 2 fed, the step is -1000 at index 2 and 0 elsewhere. A frame scoring token
    // 2 at 3.0 emits it once; then it drops to -997 and the blank at 0.5 wins. The states can be
    // checked too: h_out grows by 1 per step, and c_out holds the last token fed, with c_in
    // multiplied by 0 just to supply the shape.
    const std::int64_t w = width(options);
    const Shape state = stateShape(options);
    return "tensor<int32, [" + n(w) + "]> slots = const()[name = string(\"slots\"), val = tensor<int32, [" + n(w) +
           "]>([" + intList(0, options.vocabSize) + ", -1])];\n" + tensor("bool", {1, w}) +
           " same = equal(x = slots, y = token)[name = string(\"same\")];\n" + tensor("fp32", {1, w}) +
           " hit = cast(dtype = string(\"fp32\"), x = same)[name = string(\"hit\")];\n" + tensor("fp32", {1, w}) +
           " penalty = mul(x = hit, y = fp32(-1000))[name = string(\"penalty\")];\n" + tensor("fp32", {1, w, 1}) +
           " step = reshape(shape = tensor<int32, [3]>([1, " + n(w) + ", 1]), x = penalty)[name = string(\"step\")];\n" +
           tensor("fp32", state) + " h_out = add(x = h_in, y = fp32(1))[name = string(\"h_out\")];\n" +
           "tensor<fp32, [1, 1]> fed = cast(dtype = string(\"fp32\"), x = token)[name = string(\"fed\")];\n" +
           tensor("fp32", state) + " c_zero = mul(x = c_in, y = fp32(0))[name = string(\"c_zero\")];\n" +
           tensor("fp32", state) + " c_out = add(x = c_zero, y = fed)[name = string(\"c_out\")];\n";
}

// Names, types and shapes must match what addDecoderInputs registers, since the two describe the
// same inputs in different forms.
std::string decoderParameters(const Options& options) {
    const Shape state = stateShape(options);
    return "tensor<int32, [1, 1]> token, tensor<int32, [1]> token_length, " + tensor("fp32", state) + " h_in, " +
           tensor("fp32", state) + " c_in";
}

void addDecoderInputs(BundleWriter& writer, const Options& options) {
    writer.input("token", "Int32", {1, 1}).input("token_length", "Int32", {1});
    writer.input("h_in", "Float32", stateShape(options)).input("c_in", "Float32", stateShape(options));
}

// Program lines of the scores "sum" = encoder + step, and "logits" of the option's type
// unless the variant has none. Returns the lines; `name` gets the output's name.
std::string logitsLines(const Options& options, BundleWriter& writer, std::string& name) {
    // Expects `encoder` and `step` to be defined earlier in the same program. Apart from returning
    // text, it registers the output with the writer, so it must be called once per model.
    const std::int64_t w = width(options);
    std::string lines = tensor("fp32", {1, w, 1}) + " sum = add(x = encoder, y = step)[name = string(\"sum\")];\n";
    // The scores are still computed and returned here, but under the name "sum", so a lookup of
    // "logits" finds nothing.
    if (options.withoutLogits) {
        writer.output("sum", "Float32", {1, w, 1});
        name = "sum";
        return lines;
    }
    writer.output("logits", featureType(options.logitsType), {1, w, 1});
    name = "logits";
    return lines + tensor(options.logitsType, {1, w, 1}) + " logits = cast(dtype = string(\"" + options.logitsType +
           "\"), x = sum)[name = string(\"logits\")];\n";
}

// The state outputs are present in each variant; just decoder_out can be missing, take another
// type or have more than one step.
void writeDecoder(const fs::path& folder, const Options& options) {
    const std::int64_t w = width(options);
    const std::int64_t u = options.decoderSteps;
    BundleWriter writer;
    addDecoderInputs(writer, options);
    std::string outputs = "h_out, c_out";
    std::string lines;
    if (!options.decoderWithoutDecoderOut) {
        writer.output("decoder_out", featureType(options.decoderOutType), {1, w, u});
        outputs = "decoder_out, " + outputs;
        std::string steps = "step";
        // Only the first step carries the right scores. The later ones are negated, which turns
        // the penalty of the fed token into +1000, so a reader that picks a wrong step repeats
        // that token and fails visibly.
        if (u > 1) {
            lines = tensor("fp32", {1, w, 1}) + " wrong = mul(x = step, y = fp32(-1))[name = string(\"wrong\")];\n" +
                    tensor("fp32", {1, w, u - 1}) + " later = tile(reps = tensor<int32, [3]>([1, 1, " + n(u - 1) +
                    "]), x = wrong)[name = string(\"later\")];\n" + tensor("fp32", {1, w, u}) +
                    " steps = concat(axis = int32(2), interleave = bool(false), values = (step, later))[name = "
                    "string(\"steps\")];\n";
            steps = "steps";
        }
        lines += tensor(options.decoderOutType, {1, w, u}) + " decoder_out = cast(dtype = string(\"" +
                 options.decoderOutType + "\"), x = " + steps + ")[name = string(\"decoder_out\")];\n";
    }
    writer.output("h_out", "Float32", stateShape(options)).output("c_out", "Float32", stateShape(options));
    writer.program("program(1.0)\n{\n    func main<ios17>(" + decoderParameters(options) + ") {\n" +
                   predictionLines(options) + lines + "    } -> (" + outputs + ");\n}\n");
    writer.write(folder, "decoder");
}

// Adds one encoder frame to one decoder step. The identity line just renames the decoder input to
// `step`, the name the shared score lines expect.
void writeJoint(const fs::path& folder, const Options& options, const std::string& bundleName) {
    const std::int64_t w = width(options);
    BundleWriter writer;
    writer.input("encoder", "Float32", {1, w, 1}).input("decoder", "Float32", {1, w, 1});
    std::string name;
    // Has to run before the program text is put together, because it sets `name`, which the result
    // list uses.
    const std::string lines = logitsLines(options, writer, name);
    writer.program("program(1.0)\n{\n    func main<ios17>(" + tensor("fp32", {1, w, 1}) + " encoder, " +
                   tensor("fp32", {1, w, 1}) + " decoder) {\n" + tensor("fp32", {1, w, 1}) +
                   " step = identity(x = decoder)[name = string(\"step\")];\n" + lines + "    } -> (" + name + ");\n}\n");
    writer.write(folder, bundleName);
}

// Joins the decoder's prediction lines and the joint's score lines in one program. Both come from
// the same helpers as the separate models, so one fused call gives the same scores as running
// those two in turn.
void writeFused(const fs::path& folder, const Options& options) {
    const std::int64_t w = width(options);
    BundleWriter writer;
    addDecoderInputs(writer, options);
    writer.input("encoder", "Float32", {1, w, 1});
    std::string name;
    const std::string lines = logitsLines(options, writer, name);
    writer.output("h_out", "Float32", stateShape(options)).output("c_out", "Float32", stateShape(options));
    writer.program("program(1.0)\n{\n    func main<ios17>(" + decoderParameters(options) + ", " +
                   tensor("fp32", {1, w, 1}) + " encoder) {\n" + predictionLines(options) + lines + "    } -> (" + name +
                   ", h_out, c_out);\n}\n");
    writer.write(folder, "decoder_joint");
}

void writeMetadata(const fs::path& folder, const Options& options) {
    // The ordered type keeps the keys in the order given here. The blank index equals vocab_size,
    // and the encoder dimension is one larger because the encoded frames are themselves score
    // rows.
    nlohmann::ordered_json json{{"sample_rate", 16000},
                                {"mel_features", options.melFeatures},
                                {"chunk_mel_frames", options.chunkMelFrames},
                                {"chunk_ms", options.chunkMs},
                                {"pre_encode_cache", options.preEncodeCache},
                                {"total_mel_frames", options.totalMelFrames},
                                {"vocab_size", options.vocabSize},
                                {"blank_idx", options.vocabSize},
                                {"encoder_dim", width(options)},
                                {"decoder_hidden", options.decoderHidden},
                                {"decoder_layers", options.decoderLayers},
                                {"cache_channel_shape", channelShape(options)},
                                {"cache_time_shape", options.cacheTimeShape}};
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(folder / "metadata.json", std::ios::binary) << json.dump(2);
}

}  // namespace

TinyNemotronBundleOptions TinyNemotronBundleOptions::geometry(std::int64_t chunkMs) {
    TinyNemotronBundleOptions options;
    // Whole-number division from the longest chunk: 2240 ms gives 224 mel frames and 28 encoder
    // frames, 1120 gives 112 and 14, and 560 gives 56 and 7. The length must be positive and no
    // greater than 2240, or one of the divisions is by zero. Values that don't divide 2240 evenly
    // are rounded.
    const std::int64_t scale = 2'240 / chunkMs;
    options.chunkMs = chunkMs;
    options.chunkMelFrames = 224 / scale;
    options.totalMelFrames = options.chunkMelFrames + options.preEncodeCache;
    options.framesPerChunk = 28 / scale;
    return options;
}

void TinyNemotronBundles::write(const fs::path& folder, const TinyNemotronBundleOptions& options) {
    // Comes first because the metadata and tokenizer streams don't create folders themselves.
    fs::create_directories(folder);
    writeEncoder(folder, options);
    writeDecoder(folder, options);
    writeJoint(folder, options, "joint");
    if (options.withFusedModel) writeFused(folder, options);
    if (options.withMetadata) writeMetadata(folder, options);
    // The tokenizer covers the token ids alone; the blank index has no entry.
    std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizerJson(options.vocabSize);
}

void TinyNemotronBundles::writeRepository(const fs::path& root, const TinyNemotronBundleOptions& options) {
    for (const std::int64_t ms : {2'240, 1'120, 560}) {
        auto geometry = TinyNemotronBundleOptions::geometry(ms);
        // Starts from the caller's options, so the script, types and switches carry over to all
        // three folders. Just the chunk fields are replaced, and the fused model and metadata are
        // forced on.
        auto variant = options;
        variant.chunkMs = geometry.chunkMs;
        variant.chunkMelFrames = geometry.chunkMelFrames;
        variant.totalMelFrames = geometry.totalMelFrames;
        variant.framesPerChunk = geometry.framesPerChunk;
        variant.withFusedModel = true;
        variant.withMetadata = true;
        const fs::path folder = root / ("nemotron_coreml_" + std::to_string(ms) + "ms");
        write(folder, variant);
        writeJoint(folder, variant, "preprocessor");  // the catalogue lists it; the engine does not load it
    }
}

std::string TinyNemotronBundles::tokenizerJson(std::int64_t vocabSize) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    // Id 7 maps to "▁w7", where U+2581 marks the start of a word in the SentencePiece manner. The
    // ids are string keys, and the ordered object keeps them in numeric order; a sorted one would
    // put "10" before "2".
    for (std::int64_t id = 0; id < vocabSize; ++id) json[n(id)] = "\u2581w" + n(id);
    return json.dump();
}

std::string TinyNemotronBundles::text(const std::vector<std::int64_t>& ids) {
    std::string joined;
    // Gives the transcript expected for a list of ids: {3, 12} becomes "w3 w12", and an empty list
    // gives an empty string. Testing `joined` for emptiness finds the first word reliably, since
    // each word adds at least two characters.
    for (const std::int64_t id : ids) joined += (joined.empty() ? "w" : " w") + n(id);
    return joined;
}

}  // namespace testsupport
