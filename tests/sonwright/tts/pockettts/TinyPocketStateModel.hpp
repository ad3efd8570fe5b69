/*
 * Builds a Core ML package whose program text has two functions over the same states, compiles it,
 * and loads each function as a model of its own. The prefill function writes its count into a
 * state that the generate function later reads, so the latent shows how many passes ran on that
 * state. Only "k_cache0" is read or written by the program; the other states are declared and left
 * alone. At least one layer is therefore needed.
 */
#pragma once
// A real two-function stateful PocketTTS model written as a package and compiled, with
// "k_cache<i>" and "v_cache<i>" states of 524,288 half-precision values per layer.

#include <filesystem>
#include <string>
#include <vector>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/tts/pockettts/PocketTtsModelStore.hpp"
#include "support/PackageWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace sonwright::tinymodels {

// The two-function stateful model: every "prefill" pass adds 1 to each value of "k_cache0"
// and (when `reportsPosition`) reports position + valid_len + 1 as "new_position"; "generate"
// returns sequence + noise + the largest value of "k_cache0" and the position as the logit (so
// speech ends at the first frame). The bundle is "<name>.mlmodelc" in `folder`.
inline std::filesystem::path writeStateModel(const std::filesystem::path& folder, int layers, bool reportsPosition,
                                             const std::string& bundleName = "") {
    // The same shape and type appear twice, as program text here and as numbers in the feature
    // list below, and the two must agree.
    const std::string stateType = "tensor<fp16, [1, 512, 16, 64]>";
    testsupport::PackageWriter writer;
    using Feature = testsupport::PackageWriter::Feature;
    // Both functions get this one list, so their states match in name, order and shape. That is
    // what lets a state filled by one be read by the other.
    std::vector<Feature> states;
    std::string stateParameters;
    for (int i = 0; i < layers; ++i) {
        for (const char* kind : {"k_cache", "v_cache"}) {
            const std::string name = kind + std::to_string(i);
            states.push_back({name, "Float16", {1, 512, 16, 64}, {}, {}, false});
            // Each entry starts with a comma because the text is appended after the position
            // parameter. One layer gives ", state<...> k_cache0, state<...> v_cache0".
            stateParameters += ", state<" + stateType + "> " + name;
        }
    }
    const Feature position{"position", "Float32", {1}, {}, {}, false};
    // The chosen name is used in the function's description, in the operation that computes it and
    // in the return list. All three have to match.
    const std::string prefillOutput = reportsPosition ? "new_position" : "ack";
    // The inputs are described in the order of the program's parameters further down. A change to
    // one list belongs in the other too.
    writer.function({"prefill",
                     {{"conditioning", "Float32", {1, 256, 1024}, {}, {}, false},
                      {"valid_len", "Float32", {1}, {}, {}, false},
                      position},
                     {{prefillOutput, "Float32", {1}, {}, {}, false}},
                     states});
    writer.function({"generate",
                     {{"sequence", "Float32", {1, 1, 32}, {}, {}, false},
                      {"latent_init", "Float32", {1, 32}, {}, {}, false},
                      position},
                     {{"latent_final", "Float32", {1, 32}, {}, {}, false}, {"is_eos", "Float32", {1}, {}, {}, false}},
                     states});
    // States and several functions in one program need the iOS 18 format, which is specification
    // version 9; the functions in the text are marked ios18 to match.
    writer.defaultFunction("prefill").specificationVersion(9);
    // The hexadecimal constants are 1 and 0. With position 10 and valid_len 3 the first form
    // reports 13 + 1 = 14. The second adds 0, which merely gives valid_len back under the output's
    // name.
    const std::string reported = reportsPosition
                                     ? R"(tensor<fp32, [1]> sent = add(x = position, y = valid_len)[name = string("sent")];
            tensor<fp32, [1]> new_position = add(x = sent, y = fp32(0x1p+0))[name = string("new_position")];)"
                                     : R"(tensor<fp32, [1]> ack = add(x = valid_len, y = fp32(0x0p+0))[name = string("ack")];)";
    // Prefill must write the sum back, or the next pass would read the old values. Generate only
    // reads: it widens the half-precision state to match its other operands, and reshapes the
    // maximum to [1, 1] so that it broadcasts over the 32 latent values. After two passes over a
    // zeroed state, a sequence value of 0.5 and noise of 0.25 give 2.75.
    writer.program(R"(program(1.3)
{
    func prefill<ios18>(tensor<fp32, [1, 256, 1024]> conditioning, tensor<fp32, [1]> valid_len, tensor<fp32, [1]> position)" +
                   stateParameters + R"() {
            )" + stateType + R"( k = read_state(input = k_cache0)[name = string("k")];
            )" + stateType + R"( k_next = add(x = k, y = fp16(0x1p+0))[name = string("k_next")];
            write_state(data = k_next, input = k_cache0)[name = string("write_k")];
            )" + reported + R"(
    } -> ()" + prefillOutput + R"();
    func generate<ios18>(tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [1, 32]> latent_init, tensor<fp32, [1]> position)" +
                   stateParameters + R"() {
            tensor<int32, [2]> row = const()[name = string("row"), val = tensor<int32, [2]>([1, 32])];
            tensor<fp32, [1, 32]> previous = reshape(shape = row, x = sequence)[name = string("previous")];
            tensor<fp32, [1, 32]> both = add(x = previous, y = latent_init)[name = string("both")];
            )" + stateType + R"( k = read_state(input = k_cache0)[name = string("k")];
            tensor<fp32, [1, 512, 16, 64]> wide = cast(dtype = string("fp32"), x = k)[name = string("wide")];
            tensor<fp32, [1, 1, 1, 1]> top = reduce_max(axes = tensor<int32, [4]>([0, 1, 2, 3]), keep_dims = bool(true), x = wide)[name = string("top")];
            tensor<int32, [2]> one = const()[name = string("one"), val = tensor<int32, [2]>([1, 1])];
            tensor<fp32, [1, 1]> largest = reshape(shape = one, x = top)[name = string("largest")];
            tensor<fp32, [1, 32]> latent_final = add(x = both, y = largest)[name = string("latent_final")];
            tensor<fp32, [1]> is_eos = add(x = position, y = fp32(0x0p+0))[name = string("is_eos")];
    } -> (latent_final, is_eos);
}
)");
    // The package is needed only until it is compiled, so it lives in a folder removed on return.
    // The compiled bundle goes to the caller's folder and stays.
    testsupport::TemporaryDirectory scratch;
    // The default names keep a reporting and a silent model apart in one folder. Two models of the
    // same kind there need names of their own.
    const auto package = writer.write(scratch.path(), !bundleName.empty() ? bundleName : reportsPosition ? "reporting" : "silent");
    return coreml::MLModel::compileModel(package, folder);
}

// The bundle is loaded twice, once per function. One configuration serves both loads, so the
// function name has to be set before each of them.
inline PocketTtsStateModels loadStateModels(const std::filesystem::path& bundle) {
    PocketTtsStateModels models;
    coreml::MLModelConfiguration configuration;
    configuration.functionName = "prefill";
    models.prefill = coreml::MLModel::load(bundle, configuration);
    configuration.functionName = "generate";
    models.generate = coreml::MLModel::load(bundle, configuration);
    return models;
}

}  // namespace sonwright::tinymodels
