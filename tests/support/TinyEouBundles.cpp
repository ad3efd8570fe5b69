/*
 * Splices shapes and constants into small model programs as text and has BundleWriter write them
 * out. The encoder looks up a score table built from the script, the decoder penalises the token
 * fed to it, and the joint adds the two and maps the best slot to a token id. They share one slot
 * numbering, so slotOf, predictionLines and jointLines must change together. The entry points at
 * the end write the bundles and a matching vocabulary.
 */
#include "support/TinyEouBundles.hpp"

#include <fstream>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using sonwright::StreamingChunkSize;
using sonwright::StreamingChunkSizes;

// jointLines spells out this id and the end-of-utterance id again as literal text, so a new value
// has to be set there too.
constexpr std::int64_t blank = 1026;

std::string n(std::int64_t value) { return std::to_string(value); }

// Maps a token to its column in the score table; token 5 goes to slot 7. Blank takes slot 0
// because ties go to the lowest slot, so a frame scoring 0 everywhere decodes as blank.
std::int64_t slotOf(std::int64_t token) {
    if (token == TinyEouBundleOptions::eou) return 1;
    if (token == blank) return 0;
    return token + 2;
}

std::string intList(std::int64_t from, std::int64_t count) {
    std::string list;
    for (std::int64_t i = 0; i < count; ++i) list += (i ? ", " : "") + n(from + i);
    return list;
}

// The stream position lives only in cache_last_channel_len, so the caller must feed each new value
// back for the script to move on. A run gathers t table rows from there, modulo the row count:
// with 3 rows, t = 5 and a counter of 4, positions 4 to 8 read rows 1, 2, 0, 1, 2. The script
// needs at least one row, which may be empty.
void writeEncoder(const fs::path& folder, StreamingChunkSize size, const TinyEouBundleOptions& options) {
    const std::int64_t h = options.width;
    const std::int64_t f = StreamingChunkSizes::melFrames(size);
    const std::int64_t p = StreamingChunkSizes::preCacheSize(size);
    const std::int64_t v = StreamingChunkSizes::validOutputLen(size);
    // One frame more than the counter advances by, so runs overlap: with v = 4 the first covers
    // positions 0 to 4 and the second 4 to 8.
    const std::int64_t t = v + 1;
    const auto rows = static_cast<std::int64_t>(options.script.size());
    std::vector<double> table(static_cast<std::size_t>(rows * h), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto& tokens = options.script[static_cast<std::size_t>(r)];
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            // Scores follow the order in the list: [5, 7] puts 3 at slot 7 and 2 at slot 9. A
            // fourth token would score 0 and lose the tie with blank.
            table[static_cast<std::size_t>(r * h + slotOf(tokens[k]))] = 3.0 - static_cast<double>(k);
        }
    }
    BundleWriter writer;
    writer.addWeight("table", "fp32", {rows, h}, table);
    writer.input("audio_signal", "Float32", {1, 128, f}).input("audio_length", "Int32", {1});
    writer.input("pre_cache", "Float32", {1, 128, p});
    writer.input("cache_last_channel", "Float32", {17, 1, 70, 512}).input("cache_last_time", "Float32", {17, 1, 512, 8});
    writer.input("cache_last_channel_len", "Int32", {1});
    std::string outputs;
    std::string tail;
    if (!options.encoderWithoutOutput) {
        std::string type = "fp32";
        std::string feature = "Float32";
        if (options.encoderHalfPrecision) type = "fp16", feature = "Float16";
        // Tested last, so integers win if both flags are set. The scores are whole numbers, which
        // the cast keeps exact.
        if (options.encoderIntegers) type = "int32", feature = "Int32";
        writer.output("encoded_output", feature, {1, h, t});
        outputs = "encoded_output, ";
        tail = "tensor<" + type + ", [1, " + n(h) + ", " + n(t) + "]> encoded_output = cast(dtype = string(\"" + type +
               "\"), x = encoded)[name = string(\"encoded_output\")];";
    }
    writer.output("new_pre_cache", "Float32", {1, 128, p});
    writer.output("new_cache_last_channel", "Float32", {17, 1, 70, 512});
    writer.output("new_cache_last_time", "Float32", {17, 1, 512, 8});
    // The program still computes the new counter in this variant, but neither declares nor returns
    // it.
    if (!options.encoderWithoutLength) writer.output("new_cache_last_channel_len", "Int32", {1});
    const std::string lengthOutput = options.encoderWithoutLength ? "" : ", new_cache_last_channel_len";
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 128, )" + n(f) + R"(]> audio_signal, tensor<int32, [1]> audio_length, tensor<fp32, [1, 128, )" + n(p) + R"(]> pre_cache, tensor<fp32, [17, 1, 70, 512]> cache_last_channel, tensor<fp32, [17, 1, 512, 8]> cache_last_time, tensor<int32, [1]> cache_last_channel_len) {
            tensor<fp32, [1, 128, )" + n(p) + R"(]> new_pre_cache = identity(x = pre_cache)[name = string("new_pre_cache")];
            tensor<fp32, [17, 1, 70, 512]> new_cache_last_channel = identity(x = cache_last_channel)[name = string("new_cache_last_channel")];
            tensor<fp32, [17, 1, 512, 8]> new_cache_last_time = identity(x = cache_last_time)[name = string("new_cache_last_time")];
            tensor<int32, [1]> new_cache_last_channel_len = add(x = cache_last_channel_len, y = int32()" + n(v) + R"())[name = string("new_cache_last_channel_len")];
            tensor<int32, [)" + n(t) + R"(]> offsets = const()[name = string("offsets"), val = tensor<int32, [)" + n(t) + R"(]>([)" + intList(0, t) + R"(])];
            tensor<int32, [)" + n(t) + R"(]> positions = add(x = offsets, y = cache_last_channel_len)[name = string("positions")];
            tensor<int32, [)" + n(t) + R"(]> rows = mod(x = positions, y = int32()" + n(rows) + R"())[name = string("rows")];
            tensor<fp32, [)" + n(rows) + ", " + n(h) + R"(]> table = const()[name = string("table"), val = ${table}];
            tensor<fp32, [)" + n(t) + ", " + n(h) + R"(]> frames = gather(axis = int32(0), indices = rows, x = table)[name = string("frames")];
            tensor<fp32, [)" + n(h) + ", " + n(t) + R"(]> columns = transpose(perm = tensor<int32, [2]>([1, 0]), x = frames)[name = string("columns")];
            tensor<fp32, [1, )" + n(h) + ", " + n(t) + R"(]> encoded = reshape(shape = tensor<int32, [3]>([1, )" + n(h) + ", " + n(t) + R"(]), x = columns)[name = string("encoded")];
            )" + tail + R"(
    } -> ()" + outputs + R"(new_pre_cache, new_cache_last_channel, new_cache_last_time)" + lengthOutput + R"();
}
)");
    writer.write(folder, "streaming_encoder");
}

// Program lines computing the decoder step "step" [1, H, 1] (−1000 at the slot of `targets`)
// and the new state "h_out", "c_out".
std::string predictionLines(std::int64_t h) {
    // Adds 2 without the special cases of slotOf. Token 5 puts −1000 at slot 7, while blank gives
    // 1028 and end of utterance 1026, past the last slot of a small width, so nothing is
    // penalised. Multiplying c_in by 0 first makes c_out hold the latest token and not a running
    // sum. The enclosing program must declare targets, h_in and c_in.
    return R"(
            tensor<int32, [1, 1]> slot = add(x = targets, y = int32(2))[name = string("slot")];
            tensor<int32, [)" + n(h) + R"(]> slots = const()[name = string("slots"), val = tensor<int32, [)" + n(h) + R"(]>([)" + intList(0, h) + R"(])];
            tensor<bool, [1, )" + n(h) + R"(]> same = equal(x = slots, y = slot)[name = string("same")];
            tensor<fp32, [1, )" + n(h) + R"(]> hit = cast(dtype = string("fp32"), x = same)[name = string("hit")];
            tensor<fp32, [1, )" + n(h) + R"(]> penalty = mul(x = hit, y = fp32(-1000))[name = string("penalty")];
            tensor<fp32, [1, )" + n(h) + R"(, 1]> step = reshape(shape = tensor<int32, [3]>([1, )" + n(h) + R"(, 1]), x = penalty)[name = string("step")];
            tensor<fp32, [1, 1, 640]> h_out = add(x = h_in, y = fp32(1))[name = string("h_out")];
            tensor<fp32, [1, 1]> token = cast(dtype = string("fp32"), x = targets)[name = string("token")];
            tensor<fp32, [1, 1, 640]> c_zero = mul(x = c_in, y = fp32(0))[name = string("c_zero")];
            tensor<fp32, [1, 1, 640]> c_out = add(x = c_zero, y = token)[name = string("c_out")];)";
}

// Program lines turning "encoder_step" and "step" into "token_id" [1, 1, 1] (or "sum" only).
std::string jointLines(std::int64_t h, bool withTokenId) {
    // The inverse of slotOf, with one entry per slot: h = 5 gives 1026, 1024, 0, 1, 2.
    std::string ids = "1026, 1024";
    for (std::int64_t token = 0; token + 2 < h; ++token) ids += ", " + n(token);
    // For a row [5, 7] after token 5, slot 7 sums to −997 and slot 9 to 2, so token 7 wins. Only
    // the latest token is penalised: after 7 is fed in, token 5 scores highest again.
    std::string lines = R"(
            tensor<fp32, [1, )" + n(h) + R"(, 1]> sum = add(x = encoder_step, y = step)[name = string("sum")];)";
    if (!withTokenId) return lines;
    return lines + R"(
            tensor<int32, [1, 1, 1]> best = reduce_argmax(axis = int32(1), keep_dims = bool(true), x = sum)[name = string("best")];
            tensor<int32, [)" + n(h) + R"(]> ids = const()[name = string("ids"), val = tensor<int32, [)" + n(h) + R"(]>([)" + ids + R"(])];
            tensor<int32, [1, 1, 1]> token_id = gather(axis = int32(0), indices = best, x = ids)[name = string("token_id")];)";
}

void writeDecoder(const fs::path& folder, const TinyEouBundleOptions& options) {
    const std::int64_t h = options.width;
    const std::int64_t u = options.decoderSteps;
    BundleWriter writer;
    writer.input("targets", "Int32", {1, 1}).input("target_length", "Int32", {1});
    writer.input("h_in", "Float32", {1, 1, 640}).input("c_in", "Float32", {1, 1, 640});
    writer.output("decoder", "Float32", {1, h, u}).output("h_out", "Float32", {1, 1, 640}).output("c_out", "Float32", {1, 1, 640});
    std::string decoder;
    if (u == 1) {
        decoder = R"(tensor<fp32, [1, )" + n(h) + R"(, 1]> decoder = identity(x = step)[name = string("decoder")];)";
    } else {
        // The earlier steps carry the penalty with its sign turned: for u = 3 and token 5, slot 7
        // holds 1000, 1000, −1000. The step is tiled u − 1 times, so this branch needs u of at
        // least 2.
        decoder = R"(tensor<fp32, [1, )" + n(h) + R"(, 1]> wrong = mul(x = step, y = fp32(-1))[name = string("wrong")];
            tensor<fp32, [1, )" + n(h) + ", " + n(u - 1) + R"(]> earlier = tile(reps = tensor<int32, [3]>([1, 1, )" + n(u - 1) + R"(]), x = wrong)[name = string("earlier")];
            tensor<fp32, [1, )" + n(h) + ", " + n(u) + R"(]> decoder = concat(axis = int32(2), interleave = bool(false), values = (earlier, step))[name = string("decoder")];)";
    }
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<int32, [1]> target_length, tensor<fp32, [1, 1, 640]> h_in, tensor<fp32, [1, 1, 640]> c_in) {)" +
                   predictionLines(h) + R"(
            )" + decoder + R"(
    } -> (decoder, h_out, c_out);
}
)");
    writer.write(folder, "decoder");
}

// Declares the joint's output: "token_id", or "sum" in the variant without it. Returns its name.
std::string jointOutput(BundleWriter& writer, const TinyEouBundleOptions& options) {
    // The returned name also tells the callers which lines to ask of jointLines, which keeps the
    // declared feature and the program's result in step.
    if (options.jointWithoutTokenId) {
        writer.output("sum", "Float32", {1, options.width, 1});
        return "sum";
    }
    writer.output("token_id", "Int32", {1, 1, 1});
    return "token_id";
}

// The identity op renames decoder_step to step, the name jointLines reads and predictionLines
// produces in the fused model.
void writeJoint(const fs::path& folder, const TinyEouBundleOptions& options) {
    const std::int64_t h = options.width;
    BundleWriter writer;
    writer.input("encoder_step", "Float32", {1, h, 1}).input("decoder_step", "Float32", {1, h, 1});
    const std::string output = jointOutput(writer, options);
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, )" + n(h) + R"(, 1]> encoder_step, tensor<fp32, [1, )" + n(h) + R"(, 1]> decoder_step) {
            tensor<fp32, [1, )" + n(h) + R"(, 1]> step = identity(x = decoder_step)[name = string("step")];)" +
                   jointLines(h, output == "token_id") + R"(
    } -> ()" + output + R"();
}
)");
    writer.write(folder, "joint_decision");
}

// The step from predictionLines flows straight into jointLines, so a fused run gives the same
// token as the separate joint fed with the decoder's last step.
void writeFused(const fs::path& folder, const TinyEouBundleOptions& options) {
    const std::int64_t h = options.width;
    BundleWriter writer;
    writer.input("targets", "Int32", {1, 1}).input("h_in", "Float32", {1, 1, 640}).input("c_in", "Float32", {1, 1, 640});
    writer.input("encoder_step", "Float32", {1, h, 1});
    const std::string output = jointOutput(writer, options);
    writer.output("h_out", "Float32", {1, 1, 640}).output("c_out", "Float32", {1, 1, 640});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<int32, [1, 1]> targets, tensor<fp32, [1, 1, 640]> h_in, tensor<fp32, [1, 1, 640]> c_in, tensor<fp32, [1, )" + n(h) + R"(, 1]> encoder_step) {)" +
                   predictionLines(h) + jointLines(h, output == "token_id") + R"(
    } -> ()" + output + R"(, h_out, c_out);
}
)");
    writer.write(folder, "decoder_joint_decision_fused");
}

}  // namespace

// The folder comes first because a file stream does not create one. Only the encoder depends on
// size; the width in options sets the slot count of every model and the vocabulary's range.
void TinyEouBundles::write(const fs::path& folder, StreamingChunkSize size, const TinyEouBundleOptions& options) {
    fs::create_directories(folder);
    writeEncoder(folder, size, options);
    writeDecoder(folder, options);
    writeJoint(folder, options);
    if (options.withFusedModel) writeFused(folder, options);
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson(options.width);
}

void TinyEouBundles::writeRepository(const fs::path& root, const TinyEouBundleOptions& options) {
    for (const auto size : StreamingChunkSizes::allCases) {
        write(root / std::string(StreamingChunkSizes::modelSubdirectory(size)), size, options);
    }
}

std::string TinyEouBundles::vocabularyJson(std::int64_t width, const std::set<std::int64_t>& missing) {
    std::string json = "{";
    bool first = true;
    for (std::int64_t id = 0; id + 2 < width; ++id) {
        if (missing.contains(id)) continue;
        // The comma depends on a flag and not on the id, since id 0 may itself be missing. The
        // word-start mark is written as a JSON escape, which keeps the file plain ASCII.
        json += (first ? "" : ", ") + ("\"" + n(id) + "\": \"\\u2581w" + n(id) + "\"");
        first = false;
    }
    return json + "}";
}

// Ids {3, 0} give "w3 w0", and no ids give an empty string.
std::string TinyEouBundles::text(const std::vector<std::int64_t>& ids) {
    std::string joined;
    for (const std::int64_t id : ids) joined += (joined.empty() ? "w" : " w") + n(id);
    return joined;
}

}  // namespace testsupport
