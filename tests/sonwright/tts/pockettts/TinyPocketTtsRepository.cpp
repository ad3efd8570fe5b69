/*
 * Writes a model repository small enough for tests: compiled bundles whose programs do simple
 * arithmetic, and constant files with computed contents. Each bundle writer declares its inputs
 * and outputs, then gives a program text using the same names and shapes. Two helpers produce the
 * repeated per-layer part, one for each cache layout. The pack writer gathers the bundles and
 * constants of one language, and the tree writer lays out several languages with differing layer
 * counts and encoders, so that a test can tell which files were picked.
 */
#include "tests/sonwright/tts/pockettts/TinyPocketTtsRepository.hpp"

#include <cstring>
#include <fstream>
#include <vector>

#include "coreml/MLModel.hpp"
#include "support/BundleWriter.hpp"
#include "support/PackageWriter.hpp"
#include "support/SafetensorsWriter.hpp"
#include "support/SentencePieceModelWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "tests/sonwright/tts/pockettts/TinyPocketStateModel.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The program text for the shape that the feature lists give as numbers. The two have to stay the
// same.
const std::string cacheType = "tensor<fp32, [2, 1, 512, 16, 64]>";

// The parent folders are created first, because opening an output stream does not create them. The
// stream is a temporary, so the bytes are written and the file closed when the statement ends.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Values climb from 0 in steps of the scale and start over after 97 of them: with 0.5, index 96
// holds 48 and index 97 holds 0 again. They are stored in the machine's own byte order.
std::string floats(std::size_t count, float scale) {
    std::string bytes(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        const float value = scale * static_cast<float>(i % 97);
        std::memcpy(bytes.data() + i * 4, &value, 4);
    }
    return bytes;
}

// Per layer: a cache and a position passed through under the GPU builds' output names.
struct LayerProgram {
    // The parameters and outputs are comma-separated lists without a leading comma, so a caller
    // with inputs of its own has to supply the comma between them. The body holds whole lines.
    std::string parameters;
    std::string body;
    std::string outputs;
};

// The position advances by `advance` (an input's name), or by 1 when it is empty.
LayerProgram layerProgram(BundleWriter& writer, int layers, const std::string& advance) {
    // Besides returning text this declares the inputs and outputs on the writer. Callers declare
    // their own inputs before it, and further outputs after it, which keeps the declared order
    // equal to the order in the program.
    LayerProgram program;
    for (int i = 0; i < layers; ++i) {
        const auto n = std::to_string(i);
        // Only odd numbers are used: layer 0 gives new_cache_1, layer 1 gives new_cache_3 and
        // layer 5 gives new_cache_11.
        const auto cacheOut = "new_cache_" + std::to_string(2 * i + 1);
        writer.input("cache" + n, "Float32", {2, 1, 512, 16, 64}).input("position" + n, "Float32", {1});
        writer.output(cacheOut, "Float32", {2, 1, 512, 16, 64}).output("pos_" + n, "Float32", {1});
        program.parameters += (i ? ", " : "") + cacheType + " cache" + n + ", tensor<fp32, [1]> position" + n;
        // Adding 0 leaves the cache as it is but gives it the output's name.
        program.body += "            " + cacheType + " " + cacheOut + " = add(x = cache" + n + ", y = fp32(0))[name = string(\"" +
                        cacheOut + "\")];\n";
        // The text given as the advance goes straight into the program, so it must name a
        // one-value float input that the caller declares. From position 10, a valid_len of 7 leads
        // to 17, and an empty advance leads to 11.
        program.body += "            tensor<fp32, [1]> pos_" + n + " = add(x = position" + n + ", y = " +
                        (advance.empty() ? std::string("fp32(1)") : advance) + ")[name = string(\"pos_" + n + "\")];\n";
        program.outputs += (i ? ", " : "") + cacheOut + ", pos_" + n;
    }
    return program;
}

// The Neural Engine builds' split layout: keys and values apart, under fixed names.
LayerProgram splitLayerProgram(BundleWriter& writer, int layers, const std::string& advance) {
    // Half of the joint cache: the leading 2 is gone, and each layer has two such tensors instead.
    const std::string half = "tensor<fp32, [1, 512, 16, 64]>";
    LayerProgram program;
    for (int i = 0; i < layers; ++i) {
        const auto n = std::to_string(i);
        writer.input("k_cache" + n, "Float32", {1, 512, 16, 64}).input("v_cache" + n, "Float32", {1, 512, 16, 64});
        writer.input("position" + n, "Float32", {1});
        writer.output("new_k_cache" + n, "Float32", {1, 512, 16, 64}).output("new_v_cache" + n, "Float32", {1, 512, 16, 64});
        writer.output("new_position" + n, "Float32", {1});
        program.parameters += (i ? ", " : "") + half + " k_cache" + n + ", " + half + " v_cache" + n +
                              ", tensor<fp32, [1]> position" + n;
        // Both halves are passed through in the same way, under their input's name with "new_" in
        // front.
        for (const char* kind : {"k_cache", "v_cache"}) {
            const auto name = kind + n;
            program.body += "            " + half + " new_" + name + " = add(x = " + name + ", y = fp32(0))[name = string(\"new_" +
                            name + "\")];\n";
        }
        program.body += "            tensor<fp32, [1]> new_position" + n + " = add(x = position" + n + ", y = " +
                        (advance.empty() ? std::string("fp32(1)") : advance) + ")[name = string(\"new_position" + n +
                        "\")];\n";
        // The explicit string is needed because two character literals cannot be added with a plus
        // sign.
        program.outputs += (i ? ", " : "") + std::string("new_k_cache") + n + ", new_v_cache" + n + ", new_position" + n;
    }
    return program;
}

}  // namespace

fs::path TinyPocketTtsRepository::writeConditioner(const fs::path& folder, const std::string& bundle, int layers) {
    BundleWriter writer;
    writer.input("conditioning", "Float32", {1, 256, 1024}).input("valid_len", "Float32", {1});
    // The position moves on by the number of valid rows, not by the 256 the input can hold. The
    // conditioning values themselves do not affect the result.
    const auto layer = layerProgram(writer, layers, "valid_len");
    writer.program("program(1.0)\n{\n    func main<ios17>(tensor<fp32, [1, 256, 1024]> conditioning, tensor<fp32, [1]> "
                   "valid_len, " + layer.parameters + ") {\n" + layer.body + "    } -> (" + layer.outputs + ");\n}\n");
    // The writer is given the name without its extension, so "cond_prefill.mlmodelc" is cut to
    // "cond_prefill". A name without the extension is kept whole, since the search then finds no
    // end.
    return writer.write(folder, bundle.substr(0, bundle.find(".mlmodelc")));
}

fs::path TinyPocketTtsRepository::writeFlowLM(const fs::path& folder, const std::string& bundle, int layers) {
    BundleWriter writer;
    writer.input("sequence", "Float32", {1, 1, 32}).input("bos_emb", "Float32", {32});
    // The empty advance makes each step move the position on by exactly 1.
    const auto layer = layerProgram(writer, layers, "");
    // Declared after the layers because the program returns these two last. Repeating 32 values 32
    // times fills the 1024, and the logit is a product with 0, so it does not depend on the
    // embedding's finite values.
    writer.output("transformer_out", "Float32", {1, 1, 1024}).output("eos_logit", "Float32", {1, 1, 1});
    // The transformer output repeats the begin-of-sequence embedding; the end-of-speech logit
    // is 0, so speech ends at the first step.
    writer.program("program(1.0)\n{\n    func main<ios17>(tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [32]> bos_emb, " +
                   layer.parameters + ") {\n" + layer.body +
                   "            tensor<fp32, [1, 1, 32]> bos = reshape(shape = tensor<int32, [3]>([1, 1, 32]), x = "
                   "bos_emb)[name = string(\"bos\")];\n"
                   "            tensor<fp32, [1, 1, 1024]> transformer_out = tile(reps = tensor<int32, [3]>([1, 1, 32]), "
                   "x = bos)[name = string(\"transformer_out\")];\n"
                   "            tensor<fp32, [1, 1, 1]> first = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), "
                   "end = tensor<int32, [3]>([1, 1, 1]), x = bos)[name = string(\"first\")];\n"
                   "            tensor<fp32, [1, 1, 1]> eos_logit = mul(x = first, y = fp32(0))[name = "
                   "string(\"eos_logit\")];\n    } -> (" +
                   layer.outputs + ", transformer_out, eos_logit);\n}\n");
    return writer.write(folder, bundle.substr(0, bundle.find(".mlmodelc")));
}

fs::path TinyPocketTtsRepository::writeFlowDecoder(const fs::path& folder) {
    BundleWriter writer;
    // Only the first 32 of the 1024 values are used. A noise of 0.25 and a first transformer value
    // of 0.5 give a first latent value of 0.75.
    writer.input("transformer_out", "Float32", {1, 1024}).input("latent_init", "Float32", {1, 32});
    writer.output("latent_final", "Float32", {1, 32});
    // The latent is the noise plus the transformer output's first 32 values.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1024]> transformer_out, tensor<fp32, [1, 32]> latent_init) {
            tensor<fp32, [1, 32]> head = slice_by_index(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 32]), x = transformer_out)[name = string("head")];
            tensor<fp32, [1, 32]> latent_final = add(x = latent_init, y = head)[name = string("latent_final")];
    } -> (latent_final);
}
)");
    return writer.write(folder, "flow_decoder_fused");
}

fs::path TinyPocketTtsRepository::writeAneConditioner(const fs::path& folder, int layers) {
    BundleWriter writer;
    writer.input("conditioning", "Float32", {1, 256, 1024}).input("valid_len", "Float32", {1});
    // The program is the plain conditioner's apart from the layer part, which uses the split
    // caches.
    const auto layer = splitLayerProgram(writer, layers, "valid_len");
    writer.program("program(1.0)\n{\n    func main<ios17>(tensor<fp32, [1, 256, 1024]> conditioning, tensor<fp32, [1]> "
                   "valid_len, " + layer.parameters + ") {\n" + layer.body + "    } -> (" + layer.outputs + ");\n}\n");
    return writer.write(folder, "cond_prefill_ane");
}

fs::path TinyPocketTtsRepository::writeAneFlowLM(const fs::path& folder, int layers) {
    BundleWriter writer;
    // There is no begin-of-sequence input in this layout, so the output has to be made from the
    // frame itself.
    writer.input("sequence", "Float32", {1, 1, 32});
    const auto layer = splitLayerProgram(writer, layers, "");
    // The logit is called is_eos here and eos_logit in the other step model. Code that looks
    // outputs up by name meets both.
    writer.output("transformer_out", "Float32", {1, 1, 1024}).output("is_eos", "Float32", {1, 1, 1});
    // The transformer output repeats the input frame; the end-of-speech logit is 0, so speech
    // ends at the first step.
    writer.program("program(1.0)\n{\n    func main<ios17>(tensor<fp32, [1, 1, 32]> sequence, " + layer.parameters +
                   ") {\n" + layer.body +
                   "            tensor<fp32, [1, 1, 1024]> transformer_out = tile(reps = tensor<int32, [3]>([1, 1, 32]), "
                   "x = sequence)[name = string(\"transformer_out\")];\n"
                   "            tensor<fp32, [1, 1, 1]> first = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), "
                   "end = tensor<int32, [3]>([1, 1, 1]), x = sequence)[name = string(\"first\")];\n"
                   "            tensor<fp32, [1, 1, 1]> is_eos = mul(x = first, y = fp32(0))[name = string(\"is_eos\")];\n"
                   "    } -> (" + layer.outputs + ", transformer_out, is_eos);\n}\n");
    return writer.write(folder, "flowlm_step_ane");
}

fs::path TinyPocketTtsRepository::writeMimiDecoder(const fs::path& folder) {
    BundleWriter writer;
    // Repeating the latent makes the audio checkable by hand: sample i equals latent value i % 32.
    writer.input("latent", "Float32", {1, 32}).output("audio", "Float32", {1, 1, 1920});
    // A frame repeats the latent sixty times.
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 32]> latent) {
            tensor<fp32, [1, 1, 32]> row = reshape(shape = tensor<int32, [3]>([1, 1, 32]), x = latent)[name = string("row")];
            tensor<fp32, [1, 1, 1920]> audio = tile(reps = tensor<int32, [3]>([1, 1, 60]), x = row)[name = string("audio")];
    } -> (audio);
}
)");
    return writer.write(folder, "mimi_decoder");
}

fs::path TinyPocketTtsRepository::writeMimiEncoder(const fs::path& folder, const std::string& bundle, double scale) {
    BundleWriter writer;
    // The 240000 samples are 125 frames of 1920. The first 1024 samples of each frame are kept and
    // scaled, so row 1 starts with sample 1920 times the scale. The scale is printed with six
    // decimals, which means that anything finer is lost.
    writer.input("audio", "Float32", {1, 1, 240000}).output("conditioning", "Float32", {1, 125, 1024});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 1, 240000]> audio) {
            tensor<fp32, [1, 125, 1920]> frames = reshape(shape = tensor<int32, [3]>([1, 125, 1920]), x = audio)[name = string("frames")];
            tensor<fp32, [1, 125, 1024]> head = slice_by_index(begin = tensor<int32, [3]>([0, 0, 0]), end = tensor<int32, [3]>([1, 125, 1024]), x = frames)[name = string("head")];
            tensor<fp32, [1, 125, 1024]> conditioning = mul(x = head, y = fp32()" +
                   std::to_string(scale) + R"())[name = string("conditioning")];
    } -> (conditioning);
}
)");
    return writer.write(folder, bundle.substr(0, bundle.find(".mlmodelc")));
}

fs::path TinyPocketTtsRepository::writePocketState(const fs::path& languageFolder, int layers) {
    // Uses the silent form, whose prefill gives "ack" and no new position. The pack writer does
    // not call this, so a test that needs the bundle adds it separately.
    return sonwright::tinymodels::writeStateModel(languageFolder, layers, false, "pocket_state");
}

void TinyPocketTtsRepository::writeConstants(const fs::path& constantsFolder, int layers) {
    // The sizes follow the shapes used by the programs: 32 values for the embedding input, and
    // rows of 1024 for conditioning. The tokenizer has three pieces, and the table has four rows.
    writeFile(constantsFolder / "bos_emb.bin", floats(32, 0.5F));
    writeFile(constantsFolder / "text_embed_table.bin", floats(4 * 1024, 0.25F));
    writeFile(constantsFolder / "tokenizer.model",
              SentencePieceModelWriter().piece("\u2581", -1).piece("a", -2).piece("b", -3).data());
    writeFile(constantsFolder / "bos_before_voice.bin", floats(1024, 0.125F));
    // Every layer of a real voice ends at the same position.
    SafetensorsWriter voiceFile;
    for (int layer = 0; layer < layers; ++layer) {
        // The names are numbered from 0, one cache and one offset per layer, so the layer count
        // must match that of the models in the same pack.
        const std::string stem = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        // The shape multiplies out to 2 x voiceSeqLen x 16 x 64, and 16 x 64 is the 1024 in the
        // vector's size. The offset equals the stored length, so the voice fills its cache
        // exactly.
        voiceFile.floats(stem + "cache", {2, 1, voiceSeqLen, 16, 64}, std::vector<float>(2 * voiceSeqLen * 1024, 0.125F));
        voiceFile.int64s(stem + "offset", {1}, {voiceSeqLen});
    }
    writeFile(constantsFolder / (std::string(voice) + ".safetensors"), voiceFile.data());
}

void TinyPocketTtsRepository::writePack(const fs::path& languageFolder, int layers) {
    writeConditioner(languageFolder, "cond_prefill.mlmodelc", layers);
    // The two step bundles differ only in name. Which one was chosen shows in the path, not in the
    // results.
    writeFlowLM(languageFolder, "flowlm_step.mlmodelc", layers);
    writeFlowLM(languageFolder, "flowlm_stepv2.mlmodelc", layers);
    writeAneConditioner(languageFolder, layers);
    writeAneFlowLM(languageFolder, layers);
    writeFlowDecoder(languageFolder);
    writeMimiDecoder(languageFolder);
    // The constants go into "constants_bin". The folder called "constants" below is one of the
    // extras.
    writeConstants(languageFolder / "constants_bin", layers);
    // What the pack folder holds besides and the download leaves alone.
    writeFile(languageFolder / ".DS_Store", "finder");
    // The extras hold just enough bytes to exist; this one is not a playable sound file.
    writeFile(languageFolder / "verify.wav", "RIFF");
    writeFile(languageFolder / "model.mlpackage" / "Manifest.json", "{}");
    writeFile(languageFolder / "constants" / "x.bin", floats(4, 1.0F));
}

// Fills 32768 floats, which is 32 x 1024, with repeatable values between -0.03125 and 0.03125.
std::string TinyPocketTtsRepository::projectionFile(unsigned seed) {
    std::string bytes(32768 * 4, '\0');
    for (std::size_t i = 0; i < 32768; ++i) {
        // The remainder is 0 to 2000 and is made signed before 1000 is taken off, as an unsigned
        // value would wrap below zero. For index 0, seed 1 gives 483, then -517 and -0.01615625,
        // while seed 2 gives 966, then -34 and -0.0010625. Different seeds thus make files that
        // can be told apart.
        const float value = static_cast<float>(static_cast<int>((i * 2654435761U + seed * 40503U) % 2001) - 1000) / 32000.0F;
        std::memcpy(bytes.data() + i * 4, &value, 4);
    }
    return bytes;
}

void TinyPocketTtsRepository::writeHubTree(const fs::path& root) {
    // The plain languages have 6 layers and the last has 24, so code that assumes one fixed count
    // fails on one of them.
    writePack(root / "v2.1" / "english", 6);
    writePack(root / "v2.1" / "german", 6);
    // This language has an encoder of its own with scale 2, while the one at the root has scale 1.
    // The same audio therefore comes out twice as large when the language's encoder is used.
    writeMimiEncoder(root / "v2.1" / "german", "mimi_encoderv3.mlmodelc", 2.0);
    writePack(root / "v2.1" / "french_24l", 24);
    // Here the language brings its own projection, made with seed 2, beside the root's file made
    // with seed 1. The contents show which of the two was read.
    writeFile(root / "v2.1" / "french_24l" / "constants_bin" / "speaker_proj_weight.bin", projectionFile(2));
    writeMimiEncoder(root, "mimi_encoderv2.mlmodelc", 1.0);
    writeFile(root / "encoder_recover_pinv.bin", projectionFile(1));
}

}  // namespace testsupport
