#pragma once
// The option classifier: for a text context, the most fitting of 2 to 32 text options, read
// by one compiled model from their raw UTF-8 bytes.
//
//     auto classifier = TessaroFormsManager::load();     // fetches the model when needed
//     const std::vector<std::string> options{"formal", "casual"};
//     auto result = classifier->score("Dear Sir or Madam,", options);
//     result.selectedOption;                              // "formal"
//
// The model sees the first 224 bytes of the context and the first 96 of each option; the
// result says which were cut. Its interface is checked when the manager is made, and its
// outputs at every call: a model that puts probability on an option slot that was not given,
// or outputs a value that is not finite, is refused rather than believed.
//
// Thread safety: a serialized object; calls to score on one manager run one at a time (they
// share the manager's input arrays). The model is shared and immutable.
//
// Errors: TessaroFormsError; CancellationError; the runtime's MLModelError and the hub
// client's errors pass through unchanged. A failed call changes nothing.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "coreml/MLComputeUnits.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/decision/TessaroFormsTypes.hpp"
#include "sonwright/download/DownloadProgress.hpp"

namespace coreml {
class MLFeatureProvider;
class MLModel;
struct MLModelDescription;
}  // namespace coreml

namespace sonwright {

class TessaroFormsManager {
public:
    static constexpr std::size_t contextByteLimit = 224;  // bytes of context the model sees
    static constexpr std::size_t optionByteLimit = 96;    // bytes of each option the model sees
    static constexpr std::size_t maximumOptions = 32;     // option slots of the model

    // Checks that `model` has the classifier's interface: exactly the inputs "context_ids"
    // int32 [1, 224], "option_ids" int32 [1, 32, 96] and "option_mask" int32 [1, 32], and the
    // outputs "logits" and "probabilities" float32 [1, 32] (others may follow). Throws
    // TessaroFormsError invalidModel ("Unexpected input names", "Unexpected shape or type for
    // <name>") and keeps nothing then.
    explicit TessaroFormsManager(std::shared_ptr<coreml::MLModel> model);
    ~TessaroFormsManager();
    TessaroFormsManager(const TessaroFormsManager&) = delete;
    TessaroFormsManager& operator=(const TessaroFormsManager&) = delete;

    // Loads "tessaro_forms_fp16_options32.mlmodelc" of the hub repository through the model
    // cache below `cacheDirectory` (default $XDG_DATA_HOME/Sonwright/Models), downloading it
    // when missing and, after a load failure a fresh download can cure, once more. Blocks.
    // Throws the hub client's and the runtime's errors unchanged, TessaroFormsError
    // invalidModel when the loaded table lacks the model or the model fails the check.
    static std::unique_ptr<TessaroFormsManager> load(
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {});

    // Loads a compiled bundle ("X.mlmodelc") or compiles and loads a package ("X.mlpackage",
    // see TessaroFormsPackage) from disk; the extension is compared exactly. `location` is a
    // path or a "file:" URL. Throws TessaroFormsError invalidModel ("A local file URL is
    // required" for any other URL, "Expected a .mlpackage or .mlmodelc URL", the package's
    // and the model check's errors), and the file system's, compiler's and loader's errors
    // unchanged. Nothing compiled is left behind.
    static std::unique_ptr<TessaroFormsManager> loadFrom(const std::filesystem::path& location,
                                                         coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

    // The best of `options` for `context`. Throws CancellationError when `stop` was requested
    // before the call (checked once, on entry; no work is done then), TessaroFormsError
    // (emptyContext, invalidOptionCount, emptyOption, invalidOutput), and the runtime's
    // errors unchanged.
    TessaroFormsResult score(std::string_view context, std::span<const std::string> options,
                             std::stop_token stop = {});

private:
    static void validateModel(const coreml::MLModelDescription& description);
    // Writes `values` into `array`'s memory in storage order (the arrays are contiguous).
    static void copyInto(coreml::MLMultiArray& array, std::span<const std::int32_t> values);
    static std::array<float, maximumOptions> readOutput(const std::string& name,
                                                        const coreml::MLFeatureProvider& outputs);

    const std::shared_ptr<coreml::MLModel> model_;
    // The three model inputs, made once and rewritten by every call under the lock.
    const std::shared_ptr<coreml::MLMultiArray> contextArray_;
    const std::shared_ptr<coreml::MLMultiArray> optionsArray_;
    const std::shared_ptr<coreml::MLMultiArray> maskArray_;
    const coreml::MLDictionaryFeatureProvider inputs_;
    std::mutex mutex_;
};

}  // namespace sonwright
