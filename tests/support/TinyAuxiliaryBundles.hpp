#pragma once
// Tiny models of the FSMN voice activity detector, the CAM++ speaker embedder and the option
// classifier, in the real bundle and package formats and run by the real model runtime. They
// keep each family's interface and compute something simple and exact.
//
// FSMN preprocessor: "waveform" float32 [1, N] (any N ≥ 1) → "features" [1, N ÷ 160, 400]:
//   frame f holds the 160 waveform values of samples 160f … 160f + 159, twice, then the first
//   80 of them again.
// FSMN scorer: "feats" float32 [1, T, 400], T one of 512, 1,024, 2,048, 3,072 → "scores"
//   [1, T, 2]: column 0 = 1 − min(1, mean |feats of the frame| / 32768), the silence
//   probability (a frame of constant amplitude a in the audio scores 1 − |a|); column 1 the
//   mean itself. Padding frames score 1.
// CAM++ preprocessor: "waveform" float32 [1, N] (N ≥ 160) → "features" [1, 160]: the mean of
//   the N ÷ 160 whole frames of 160 values, each divided by 32768.
// CAM++ network: "feats" [1, 160] → "embedding" [1, 192] = features × campPlusWeights()ᵀ.
// Option classifier: "context_ids" int32 [1, 224], "option_ids" int32 [1, 32, 96],
//   "option_mask" int32 [1, 32] → "logits" float32 [1, 32]: the sum of each option row's
//   values times its mask; "probabilities" float32 [1, 32]: their softmax over the masked
//   slots, exactly 0 on the others.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

enum class ModelForm { bundle, package };

struct TinyFsmnVadBundles {
    // Writes `folder`/`name`.mlmodelc or .mlpackage and returns its path.
    static std::filesystem::path writePreprocessor(const std::filesystem::path& folder, ModelForm form = ModelForm::bundle,
                                                   const std::string& name = "FsmnVadPreprocessor");
    static std::filesystem::path writeScorer(const std::filesystem::path& folder, ModelForm form = ModelForm::bundle,
                                             const std::string& name = "FsmnVad");
};

struct TinyCampPlusBundles {
    static constexpr std::int64_t featureSize = 160;
    static constexpr std::int64_t embeddingSize = 192;

    static std::filesystem::path writePreprocessor(const std::filesystem::path& folder, ModelForm form = ModelForm::bundle,
                                                   const std::string& name = "CamPlusPreprocessor");
    static std::filesystem::path writeNetwork(const std::filesystem::path& folder, ModelForm form = ModelForm::bundle,
                                              const std::string& name = "CamPlusPlus");
    // The network's weights, row by row: 192 rows of 160 values.
    static const std::vector<double>& weights();
};

struct TinyTessaroFormsBundles {
    static constexpr const char* modelName = "tessaro_forms_fp16_options32";

    // `withClassifyOperation` adds a use of the classify operation, which the runtime refuses.
    static std::filesystem::path write(const std::filesystem::path& folder, ModelForm form = ModelForm::bundle,
                                       const std::string& name = modelName, bool withClassifyOperation = false);
};

}  // namespace testsupport
