/*
 * Writes a complete model repository whose answers are set by the options.
 * TinyNeuTtsRepository::write checks the sizes, then writes the tokenizer, the speaker files and
 * the prefill, decode and codec bundles. The token ids in the header and vocabularySize tie these
 * together: the same numbers index the tokenizer, the logits and the decode table. The prefill
 * returns its caches flat, layerCount × vocabularySize values each, and the decode program has one
 * state of vocabularySize values for every layer and cache.
 */
#include "support/TinyNeuTtsRepository.hpp"

#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/BundleWriter.hpp"
#include "support/MilText.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using miltext::n;

std::string line(const std::string& text) { return "            " + text + "\n"; }

// `body` must consist of whole lines ending in a newline. The opset is a parameter because the
// decode model's states need ios18, while the stateless programs use ios17.
std::string program(const std::string& opset, const std::string& parameters, const std::string& body,
                    const std::string& outputs) {
    return "program(1.3)\n{\n    func main<" + opset + ">(" + parameters + ") {\n" + body + "    } -> (" + outputs + ");\n}\n";
}

std::vector<double> orZeros(const std::vector<double>& values, std::int64_t count, const char* what) {
    // Empty means "not set" and becomes zeros; any other length must match exactly. With the
    // default 2 layers of 16 ids, a kvK of 16 values throws "kvK needs 32 values".
    if (values.empty()) return std::vector<double>(static_cast<std::size_t>(count), 0.0);
    if (static_cast<std::int64_t>(values.size()) != count) {
        throw std::invalid_argument(std::string(what) + " needs " + n(count) + " values");
    }
    return values;
}

void writeJson(const fs::path& path, const Json& json) {
    // Creates the "samples" folder on first use. The stream is a temporary, so the file is closed
    // by the end of the next statement, and an existing file is replaced.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << json.dump();
}

void writeTokenizer(const fs::path& repoDir, std::int64_t vocabularySize) {
    using R = TinyNeuTtsRepository;
    // The bytes C4 A0 are the UTF-8 form of "Ġ", which byte-level BPE uses for a space. The merge
    // list below is empty, so no two characters are ever joined into one token.
    Json vocab = {{"h", R::letterH}, {"i", R::letterI}, {"\xC4\xA0", R::space}};
    // The code is the id less speech0: id 11 becomes "<|speech_3|>", and the default 16 ids end at
    // "<|speech_7|>".
    for (std::int64_t id = R::speech0; id < vocabularySize; ++id) vocab["<|speech_" + n(id - R::speech0) + "|>"] = id;
    Json added = Json::array();
    for (const auto& [content, id] : std::vector<std::pair<std::string, std::int64_t>>{
             {"<|TEXT_PROMPT_START|>", R::textPromptStart}, {"<|TEXT_PROMPT_END|>", R::textPromptEnd},
             {"<|SPEECH_GENERATION_START|>", R::speechStart}, {"<|SPEECH_GENERATION_END|>", R::speechEnd},
             {"<|HAPPY|>", R::happy}}) {
        // Every inner pair starts with a string, so the JSON library reads the list as an object
        // rather than as an array of arrays.
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    }
    writeJson(repoDir / "tokenizer.json", {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", Json::array()}}},
                                           {"added_tokens", added}});
}

void writePrefill(const fs::path& repoDir, const TinyNeuTtsRepository::Options& o) {
    const auto v = o.vocabularySize;
    const auto caches = o.layerCount * v;
    BundleWriter w;
    w.input("input_ids", "Int32", {1, 768}).input("input_len", "Int32", {1});
    w.output("logits_last", "Float32", {1, v}).output("kv_k", "Float32", {caches}).output("kv_v", "Float32", {caches});
    // The constants carry the names of the outputs and are returned directly. No operation reads
    // input_ids or input_len, which is why every prompt gets the same answer.
    std::string body = w.constant("logits_last", {1, v}, orZeros(o.prefillLogits, v, "prefillLogits")) +
                       w.constant("kv_k", {caches}, orZeros(o.kvK, caches, "kvK")) +
                       w.constant("kv_v", {caches}, orZeros(o.kvV, caches, "kvV"));
    w.program(program("ios17", "tensor<int32, [1, 768]> input_ids, tensor<int32, [1]> input_len", body,
                      "logits_last, kv_k, kv_v"));
    w.write(repoDir, "LM-Prefill-T768-M2048-fp16");
}

void writeDecode(const fs::path& repoDir, const TinyNeuTtsRepository::Options& o) {
    const auto v = o.vocabularySize;
    const auto row = "tensor<fp32, [1, " + n(v) + "]>";
    const auto stateRow = "tensor<fp16, [1, " + n(v) + "]>";
    BundleWriter w;
    w.input("input_ids", "Int32", {1, 1}).input("cur_len", "Int32", {1}).output("logits", "Float32", {1, v});
    std::string parameters = "tensor<int32, [1, 1]> input_ids, tensor<int32, [1]> cur_len";
    // The states are parameters of main but are not declared as inputs on the writer. The layer
    // number in the names starts at 0.
    for (std::int64_t layer = 0; layer < o.layerCount; ++layer) {
        parameters += ", state<" + stateRow + "> kv_k_" + n(layer) + ", state<" + stateRow + "> kv_v_" + n(layer);
    }
    // Flattened to one axis so that a gather yields [1, width]; with the [1, 1] input it would
    // have an extra axis.
    std::string body = line("tensor<int32, [1]> token = reshape(shape = tensor<int32, [1]>([1]), x = input_ids)[name = string(\"token\")];");
    if (o.hiddenSize > 0) {
        const auto h = o.hiddenSize;
        // addWeight stores the values under a name that the text refers to as ${name}, so the two
        // must match. Both matrices have one row per id: the gather picks the fed token's row of h
        // values, and the linear layer turns it into one score per id. decodeTable is not read on
        // this path.
        w.addWeight("embedding", "fp16", {v, h}, pseudoRandomWeights(static_cast<std::size_t>(v * h), 1, 1.0));
        w.addWeight("projection", "fp16", {v, h}, pseudoRandomWeights(static_cast<std::size_t>(v * h), 2, 0.5));
        body += line("tensor<fp16, [" + n(v) + ", " + n(h) + "]> embedding = const()[name = string(\"embedding\"), val = ${embedding}];") +
                line("tensor<fp16, [" + n(v) + ", " + n(h) + "]> projection = const()[name = string(\"projection\"), val = ${projection}];") +
                line("tensor<fp16, [1, " + n(h) + "]> embedded = gather(axis = int32(0), indices = token, x = embedding)[name = string(\"embedded\")];") +
                line("tensor<fp16, [1, " + n(v) + "]> projected = linear(weight = projection, x = embedded)[name = string(\"projected\")];") +
                line(row + " scores = cast(dtype = string(\"fp32\"), x = projected)[name = string(\"scores\")];");
    } else {
        // The table is stored row by row. With 16 ids, token 9 reads values 144 to 159, and the
        // value at 144 + c is the score of id c.
        body += w.constant("table", {v, v}, orZeros(o.decodeTable, v * v, "decodeTable")) +
                line(row + " scores = gather(axis = int32(0), indices = token, x = table)[name = string(\"scores\")];");
    }
    const auto last = n(o.layerCount - 1);
    // Reading the first key state and the last value state shows a wrong layer order at either
    // end; with one layer both belong to layer 0. They are widened to fp32 to match the scores. A
    // table score of 2 with 1 and 0.5 in the states gives a logit of 3.5. The program has no
    // operation that writes a state, so a step leaves the seeds as they were.
    body += line(stateRow + " k_first = read_state(input = kv_k_0)[name = string(\"k_first\")];") +
            line(stateRow + " v_last = read_state(input = kv_v_" + last + ")[name = string(\"v_last\")];") +
            line(row + " k_wide = cast(dtype = string(\"fp32\"), x = k_first)[name = string(\"k_wide\")];") +
            line(row + " v_wide = cast(dtype = string(\"fp32\"), x = v_last)[name = string(\"v_wide\")];") +
            line(row + " with_k = add(x = scores, y = k_wide)[name = string(\"with_k\")];") +
            line(row + " logits = add(x = with_k, y = v_wide)[name = string(\"logits\")];");
    w.program(program("ios18", parameters, body, "logits"));
    w.write(repoDir, "LM-Decode-M2048-fp16-stateful");
}

void writeCodec(const fs::path& repoDir, const std::string& type) {
    BundleWriter w;
    // The second axis ranges from 1 to 4096 codes, which is why the program declares it as ?.
    w.input(BundleWriter::Feature{"codes", "Int32", {1, 1}, {{1, 1}, {1, 4096}}, {}, false});
    const std::string feature = type == "fp32" ? "Float32" : type == "fp16" ? "Float16" : "Int32";
    w.output("audio", feature, {1, 1});
    // The codes are already int32, so that type needs no cast, only an operation that names the
    // result "audio". For the float types code 3 becomes the sample 3.0.
    const std::string body =
        type == "int32" ? line("tensor<int32, [1, ?]> audio = identity(x = codes)[name = string(\"audio\")];")
                        : line("tensor<" + type + ", [1, ?]> audio = cast(dtype = string(\"" + type +
                               "\"), x = codes)[name = string(\"audio\")];");
    w.program(program("ios17", "tensor<int32, [1, ?]> codes", body, "audio"));
    w.write(repoDir, "NeuCodec-Decoder-fp16");
}

}  // namespace

void TinyNeuTtsRepository::writeSpeakers(const fs::path& repoDir, const std::vector<std::int64_t>& codes,
                                         const std::string& text) {
    // All four speakers get the same codes and text. Calling this after write replaces the speaker
    // files and leaves the rest of the folder alone.
    for (const char* speaker : {"emily", "paul", "sophie", "steven"}) {
        writeJson(repoDir / "samples" / (std::string(speaker) + ".json"), {{"codes", codes}, {"text", text}});
    }
}

void TinyNeuTtsRepository::write(const fs::path& repoDir, const Options& options) {
    // At least 9 ids leave room for one speech token, and writeDecode names a state of layer
    // layerCount − 1. This check runs before anything is written; the lengths of the option
    // vectors are checked later, so a wrong one throws with the tokenizer and speaker files
    // already on disk.
    if (options.vocabularySize <= speech0 || options.layerCount < 1) {
        throw std::invalid_argument("a tiny NeuTts repository needs speech tokens and a layer");
    }
    fs::create_directories(repoDir);
    writeTokenizer(repoDir, options.vocabularySize);
    writeSpeakers(repoDir, options.referenceCodes, options.referenceText);
    writePrefill(repoDir, options);
    writeDecode(repoDir, options);
    writeCodec(repoDir, options.codecOutputType);
}

}  // namespace testsupport
