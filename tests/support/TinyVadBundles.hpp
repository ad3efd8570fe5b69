#pragma once
// Compiled voice activity detector bundles, written with BundleWriter and run by the real
// model runtime. They keep the detector's interface: inputs "audio_input" [1, 4160] (64
// context samples, then the 4,096 samples of the chunk), "hidden_state" and "cell_state"
// [1, 128]; outputs whose names hold "vad_output", "new_hidden_state" and "new_cell_state".
//
// The tiny bundle computes something simple and exact:
//   probability = min(1, 2 × mean |chunk sample|): silence scores 0, a constant 0.25 scores
//                 exactly 0.5, a constant 0.45 scores 0.9, a sine of amplitude 0.8 scores 1;
//   new hidden  = hidden + 1 in all 128 values: counts the chunks a state went through;
//   new cell    = Σ (j + 1) × context[j] over the 64 context positions j, in all 128 values:
//                 the context's sum with weights that tell its positions apart.
//
// The published-shape bundle stands for the real detector in benchmarks: a strided STFT
// convolution (258 filters of 256 samples, hop 128), four convolutions, a recurrent LSTM
// cell of width 128 and a sigmoid head, with fixed pseudo-random weights.

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

struct TinyVadBundleOptions {
    // Output names; the detector finds them by fragment in any letter case.
    std::string probabilityName = "vad_output";
    std::string hiddenName = "new_hidden_state";
    std::string cellName = "new_cell_state";
    // Broken variants for the error roads.
    bool withoutProbability = false;
    std::int64_t hiddenOutputSize = 128;  // fewer than 128 values for a short state

    // The fragments only, in other letter case and with other text around them.
    static TinyVadBundleOptions otherLetterCase() {
        return {"Model_VAD_Output_0", "NEW_HIDDEN_STATE_out", "New_Cell_State"};
    }
};

struct TinyVadBundles {
    // The detector's compiled model name, as the hub repository holds it.
    static constexpr const char* bundleName = "silero-vad-unified-256ms-v6.2.1";

    // Writes `folder`/`name`.mlmodelc and returns its path.
    static std::filesystem::path write(const std::filesystem::path& folder, const TinyVadBundleOptions& options = {},
                                       const std::string& name = bundleName);
    static std::filesystem::path writePublishedShape(const std::filesystem::path& folder,
                                                     const std::string& name = bundleName);
};

}  // namespace testsupport
