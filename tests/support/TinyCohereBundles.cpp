/*
 * Builds small Core ML encoder and decoder bundles whose results can be predicted by hand, plus a
 * matching vocabulary. Each model method fills a BundleWriter with feature declarations and a
 * program text, then writes it under a fixed bundle name. Declarations and text are spelled out
 * separately, so names, shapes and types have to be changed in both. The decoder looks its scores
 * up by position alone, so the generated tokens are settled when the bundle is written.
 */
#include "support/TinyCohereBundles.hpp"

#include <fstream>

#include "support/BundleWriter.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

std::string n(std::int64_t value) { return std::to_string(value); }

constexpr const char* cacheType(bool v1) { return v1 ? "fp32" : "fp16"; }

}  // namespace

// feature_length enters no operation, so the output has 438 frames whatever length is passed. The
// two flags are independent: rank1 changes the shape, withoutHidden the name, and both can be set
// together.
void TinyCohereBundles::writeEncoder(const fs::path& folder, bool rank1, bool withoutHidden) {
    BundleWriter writer;
    writer.input("input_features", "Float32", {1, 128, 3500}).input("feature_length", "Int32", {1});
    const std::string name = withoutHidden ? "other" : "hidden_states";
    std::string last = R"(tensor<fp32, [1, 438, 128]> )" + name + R"( = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = head)[name = string("hidden")];)";
    // The transpose gets an intermediate name so that the reshape can carry the output name. 438
    // frames x 128 values give the 56064 elements.
    if (rank1) {
        last = R"(tensor<fp32, [1, 438, 128]> turned = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = head)[name = string("turned")];
            tensor<fp32, [56064]> )" + name + R"( = reshape(shape = tensor<int32, [1]>([56064]), x = turned)[name = string("hidden")];)";
        writer.output(name, "Float32", {56064});
    } else {
        writer.output(name, "Float32", {1, 438, hiddenWidth});
    }
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 128, 3500]> input_features, tensor<int32, [1]> feature_length) {
            tensor<fp32, [1, 128, 438]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 128, 438]), x = input_features)[name = string("head")];
            )" + last + R"(
    } -> ()" + name + R"();
}
)");
    fs::create_directories(folder);
    writer.write(folder, "cohere_encoder");
}

void TinyCohereBundles::writeDecoder(const fs::path& folder, const TinyCohereDecoderOptions& options) {
    const std::int64_t v = options.vocabSize;
    const std::string type = cacheType(options.v1);
    const std::string feature = options.v1 ? "Float32" : "Float16";
    const std::string cacheTensor = "tensor<" + type + ", [1, 8, 108, 128]>";
    // Row p scores the token the script speaks at position p.
    std::vector<double> table(static_cast<std::size_t>(108 * v), 0.0);
    // Rows 0 to 8 stay zero, so no token leads there. With vocabSize 32 and script {5, 6}, row 9
    // gets its 10 at index 9 x 32 + 5 = 293, row 10 at 326, and rows 11 to 107 at token 3. Ids
    // must lie below vocabSize, or the index falls into a later row or past the table.
    for (std::int64_t p = 9; p < 108; ++p) {
        const auto k = static_cast<std::size_t>(p - 9);
        const std::int64_t token = k < options.script.size() ? options.script[k] : 3;
        table[static_cast<std::size_t>(p * v + token)] = 10.0;
    }

    BundleWriter writer;
    writer.addWeight("table", "fp32", {108, v}, table);
    writer.input("input_id", "Int32", {1, 1}).input("position_id", "Int32", {1, 1});
    writer.input("encoder_hidden_states", "Float32", {1, 438, hiddenWidth});
    writer.input("cross_attention_mask", feature, {1, 1, 1, 438});
    std::string maskType = "tensor<" + type + ", [1, 1, 1, 108]>";
    if (options.v1) {
        writer.input(BundleWriter::Feature{"attention_mask", feature, {1, 1, 1, 1}, {{1, 1}, {1, 1}, {1, 1}, {1, 108}}, {}, false});
        maskType = "tensor<" + type + ", [1, 1, 1, ?]>";
    } else {
        writer.input("attention_mask", feature, {1, 1, 1, 108});
    }
    // Only the input names change; the outputs keep the k_cache_ and v_cache_ prefixes in both
    // cases.
    const std::string keyName = options.notCacheExternal ? "past_key_" : "k_cache_";
    const std::string valueName = options.notCacheExternal ? "past_value_" : "v_cache_";
    std::string parameters = R"(tensor<int32, [1, 1]> input_id, tensor<int32, [1, 1]> position_id, tensor<fp32, [1, 438, 128]> encoder_hidden_states, tensor<)" +
                             type + R"(, [1, 1, 1, 438]> cross_attention_mask, )" + maskType + " attention_mask";
    std::string lines;
    std::string outputs;
    if (!options.withoutLogits) {
        writer.output("logits", options.logitsType == "fp32" ? "Float32" : "Float16", {1, 1, v});
        outputs = "logits";
        // position_id [1, 1] is flattened to [1] so that gather picks one table row as [1,
        // vocabSize]; the reshape then adds the step axis. The final cast alone brings in
        // logitsType, which is independent of the cache type chosen by v1.
        lines += R"(tensor<int32, [1]> position = reshape(shape = tensor<int32, [1]>([1]), x = position_id)[name = string("position")];
            tensor<fp32, [108, )" + n(v) + R"(]> table = const()[name = string("table"), val = ${table}];
            tensor<fp32, [1, )" + n(v) + R"(]> row = gather(axis = int32(0), indices = position, x = table)[name = string("row")];
            tensor<fp32, [1, 1, )" + n(v) + R"(]> scores = reshape(shape = tensor<int32, [3]>([1, 1, )" + n(v) + R"(]), x = row)[name = string("scores")];
            tensor<)" + options.logitsType + ", [1, 1, " + n(v) + R"(]> logits = cast(dtype = string(")" + options.logitsType + R"("), x = scores)[name = string("logits")];
            )";
    }
    for (std::int64_t layer = 0; layer < 8; ++layer) {
        for (const auto& [prefix, outputPrefix] : {std::pair{keyName, std::string("k_cache_")}, std::pair{valueName, std::string("v_cache_")}}) {
            const std::string input = prefix + n(layer);
            writer.input(input, feature, {1, 8, 108, 128});
            parameters += ", " + cacheTensor + " " + input;
            const std::string output = outputPrefix + n(layer) + "_out";
            // Skipping after the input and parameter are in place leaves the layer accepting its
            // value cache and lacking just the output. The default of -1 matches no layer.
            if (outputPrefix == "v_cache_" && layer == options.withoutCacheOutput) continue;
            writer.output(output, feature, {1, 8, 108, 128});
            lines += cacheTensor + " " + output + " = identity(x = " + input + ")[name = string(\"" + output + "\")];\n            ";
            // With withoutLogits the list starts out empty, so the first cache output must go in
            // without a comma.
            outputs += (outputs.empty() ? "" : ", ") + output;
        }
    }
    writer.program("program(1.0)\n{\n    func main<ios17>(" + parameters + ") {\n            " + lines + "\n    } -> (" + outputs +
                   ");\n}\n");
    fs::create_directories(folder);
    writer.write(folder, options.v1 ? "cohere_decoder_cache_external" : "cohere_decoder_cache_external_v2");
}

void TinyCohereBundles::writeVocabulary(const fs::path& folder) {
    fs::create_directories(folder);
    std::string json = R"({"0": "<unk>", "1": "<|nospeech|>", "2": "<pad>", "3": "<|endoftext|>", "4": "<|startoftranscript|>",
        "5": "\u2581hello", "6": "\u2581world", "7": "<|en|>")";
    for (std::int64_t id = 8; id < 20; ++id) json += ", \"" + n(id) + "\": \"\\u2581" + std::string(1, static_cast<char>('a' + id - 8)) + "\"";
    json += R"(, "20": "<0xE2>", "21": "<0x82>", "22": "<0xac>", "23": "\u2581x", "24": "<0xzz>", "25": "", "letters": "\u2581no"})";
    std::ofstream(folder / "vocab.json", std::ios::binary) << json;
}

}  // namespace testsupport
