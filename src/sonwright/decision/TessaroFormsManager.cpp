/*
 * Scores text options against a context with a coreml model. Both loaders end in the constructor,
 * which makes the input arrays and checks the model's description, so a finished manager has
 * passed that check. A score call encodes its strings, overwrites the arrays, runs the model and
 * hands both outputs to TessaroFormsOutput, which checks them and picks the option. One mutex
 * covers that path because the arrays are reused from call to call.
 */
#include "sonwright/decision/TessaroFormsManager.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "sonwright/decision/TessaroFormsError.hpp"
#include "sonwright/decision/TessaroFormsInput.hpp"
#include "sonwright/decision/TessaroFormsOutput.hpp"
#include "sonwright/decision/TessaroFormsPackage.hpp"
#include "sonwright/download/ModelHub.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/shared/CompiledPackage.hpp"
#include "sonwright/shared/Error.hpp"
#include "sonwright/shared/MLModelConfigurationUtils.hpp"

namespace sonwright {

namespace fs = std::filesystem;

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// These shapes serve twice: the constructor allocates the input arrays from them, and
// validateModel compares the model's description with them. A changed limit therefore moves both
// together.
const MLMultiArray::Shape contextShape{1, TessaroFormsManager::contextByteLimit};
const MLMultiArray::Shape optionsShape{1, TessaroFormsManager::maximumOptions, TessaroFormsManager::optionByteLimit};
const MLMultiArray::Shape maskShape{1, TessaroFormsManager::maximumOptions};
const MLMultiArray::Shape outputShape{1, TessaroFormsManager::maximumOptions};

// A null feature, or one without an array constraint, gives false, so validateModel reports a
// missing feature with the same message as a wrong one.
bool hasArray(const coreml::MLFeatureDescription* feature, MLMultiArrayDataType dataType,
              const MLMultiArray::Shape& shape) {
    return feature && feature->multiArrayConstraint && feature->multiArrayConstraint->dataType == dataType &&
           feature->multiArrayConstraint->shape == shape;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file path of a location: a path as it is, a "file://" URL decoded; any other URL
// ("scheme://...") is not a local file.
fs::path localPath(const fs::path& location) {
    const auto text = location.string();
    const auto colon = text.find("://");
    const bool isUrl = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                       std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                       });
    if (!isUrl) return location;
    std::string scheme = text.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto authorityEnd = text.find('/', colon + 3);
    const auto authority = text.substr(colon + 3, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - colon - 3);
    if (scheme != "file" || !(authority.empty() || authority == "localhost") || authorityEnd == std::string::npos) {
        throw TessaroFormsError::invalidModel("A local file URL is required");
    }
    // A query or fragment is cut before decoding, so an escaped "%3F" survives as a question mark
    // in the file name. With neither present the length is larger than what remains, and substr
    // stops at the end of the text.
    const auto rest = text.substr(authorityEnd, text.find_first_of("?#", authorityEnd) - authorityEnd);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // "%20" becomes 2 × 16 + 0 = 32, a space. A percent sign without two hex digits after it
        // is kept as it stands, so "100%" is unchanged.
        if (rest[i] == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) >= 0 && hexDigit(rest[i + 2]) >= 0) {
            path += static_cast<char>(hexDigit(rest[i + 1]) * 16 + hexDigit(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return path;
}

// "X.mlpackage/" names the same folder as "X.mlpackage", and takes its extension.
fs::path withoutTrailingSeparator(fs::path path) {
    while (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

}  // namespace

// inputs_ is built from the three arrays, so it must stay declared after them: members are
// initialised in declaration order. The null check comes before the model is first dereferenced,
// and a throw here means no manager exists.
TessaroFormsManager::TessaroFormsManager(std::shared_ptr<coreml::MLModel> model)
    : model_(std::move(model)),
      contextArray_(MLMultiArray::make(contextShape, MLMultiArrayDataType::int32)),
      optionsArray_(MLMultiArray::make(optionsShape, MLMultiArrayDataType::int32)),
      maskArray_(MLMultiArray::make(maskShape, MLMultiArrayDataType::int32)),
      inputs_({{"context_ids", contextArray_}, {"option_ids", optionsArray_}, {"option_mask", maskArray_}}) {
    if (!model_) throw TessaroFormsError::invalidModel("No model");
    validateModel(model_->modelDescription());
}

TessaroFormsManager::~TessaroFormsManager() = default;

void TessaroFormsManager::validateModel(const coreml::MLModelDescription& description) {
    static const std::set<std::string> inputNames{"context_ids", "option_ids", "option_mask"};
    std::set<std::string> given;
    for (const auto& input : description.inputs) given.insert(input.name);
    // The set drops repeated names, so the size comparison catches a description that lists one
    // input twice: four entries with three distinct names are refused.
    if (given != inputNames || given.size() != description.inputs.size()) {
        throw TessaroFormsError::invalidModel("Unexpected input names");
    }
    const struct {
        const char* name;
        const MLMultiArray::Shape& shape;
    } inputs[] = {{"context_ids", contextShape}, {"option_ids", optionsShape}, {"option_mask", maskShape}};
    for (const auto& input : inputs) {
        if (!hasArray(description.input(input.name), MLMultiArrayDataType::int32, input.shape)) {
            throw TessaroFormsError::invalidModel(std::string("Unexpected shape or type for ") + input.name);
        }
    }
    // Only these two outputs are looked up, so additional outputs do not matter, unlike additional
    // inputs.
    for (const char* output : {"logits", "probabilities"}) {
        if (!hasArray(description.output(output), MLMultiArrayDataType::float32, outputShape)) {
            throw TessaroFormsError::invalidModel(std::string("Unexpected shape or type for ") + output);
        }
    }
}

std::unique_ptr<TessaroFormsManager> TessaroFormsManager::load(const std::optional<fs::path>& cacheDirectory,
                                                               coreml::MLComputeUnits computeUnits,
                                                               const DownloadProgressHandler& progressHandler) {
    const auto root = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const std::string file(ModelNames::TessaroForms::modelFile);
    const auto models = ModelHub::loadModels(Repo::tessaroForms, {file}, root, computeUnits, std::nullopt,
                                             DownloadConfig::defaultConfig, progressHandler);
    // The table is keyed by the file name requested above. A null entry is treated like an absent
    // one, so the constructor receives a model.
    const auto found = models.find(file);
    if (found == models.end() || !found->second) {
        throw TessaroFormsError::invalidModel("Downloaded model is missing " + file);
    }
    return std::make_unique<TessaroFormsManager>(found->second);
}

std::unique_ptr<TessaroFormsManager> TessaroFormsManager::loadFrom(const fs::path& location,
                                                                   coreml::MLComputeUnits computeUnits) {
    const auto path = withoutTrailingSeparator(localPath(location));
    const coreml::MLModelConfiguration configuration{.computeUnits = computeUnits};
    std::shared_ptr<coreml::MLModel> model;
    if (path.extension() == ".mlpackage") {
        auto package = TessaroFormsPackage::prepare(path);
        const auto compiled = CompiledPackage::compile(package.url());  // the package's copy goes either way
        package.cleanup();
        // The load stays in this block because it reads the bundle through `compiled`, which ends
        // with the block.
        model = coreml::MLModel::load(compiled.bundle(), configuration);
    } else if (path.extension() == ".mlmodelc") {
        model = coreml::MLModel::load(path, configuration);
    } else {
        throw TessaroFormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    }
    return std::make_unique<TessaroFormsManager>(std::move(model));
}

TessaroFormsResult TessaroFormsManager::score(std::string_view context, std::span<const std::string> options,
                                              std::stop_token stop) {
    // Tested before the lock is taken, so a request that arrives while this call waits its turn
    // does not stop it.
    if (stop.stop_requested()) throw CancellationError();
    // Held until the result is built. Releasing it before the prediction ends would let another
    // call overwrite the arrays the model is reading.
    std::lock_guard lock(mutex_);
    // Encoding validates the arguments before the shared arrays are touched. The encoded arrays
    // are full size and padded with zeros, so copying them also wipes the longer texts or extra
    // options of an earlier call.
    const TessaroFormsInput input(context, options);
    copyInto(*contextArray_, input.contextIds);
    copyInto(*optionsArray_, input.optionIds);
    copyInto(*maskArray_, input.optionMask);
    const auto outputs = model_->prediction(inputs_);
    const auto logits = readOutput("logits", *outputs);
    const auto probabilities = readOutput("probabilities", *outputs);
    // The model always returns 32 slots; the real option count tells the decoder where padding
    // begins. With 2 options, slots 2 to 31 are padding.
    TessaroFormsOutput output(logits, probabilities, static_cast<std::int64_t>(options.size()));
    // selectedIndex comes from the first options.size() slots, so it is a valid index into the
    // caller's list.
    return {.selectedIndex = output.selectedIndex,
            .selectedOption = options[static_cast<std::size_t>(output.selectedIndex)],
            .probabilities = std::move(output.probabilities),
            .rawProbabilities = std::move(output.rawProbabilities),
            .logits = std::move(output.logits),
            .contextWasTruncated = input.contextWasTruncated,
            .truncatedOptionIndices = input.truncatedOptionIndices};
}

// The number of bytes comes from `values`, not from `array`, so the sizes in TessaroFormsInput
// must match the shapes at the top: the options take 32 × 96 = 3072 values, 12288 bytes.
void TessaroFormsManager::copyInto(MLMultiArray& array, std::span<const std::int32_t> values) {
    if (!values.empty()) std::memcpy(array.dataAs<std::int32_t>(), values.data(), values.size_bytes());
}

std::array<float, TessaroFormsManager::maximumOptions> TessaroFormsManager::readOutput(
    const std::string& name, const coreml::MLFeatureProvider& outputs) {
    const auto array = outputs.multiArray(name);
    // This runs on the actual result, whatever the description promised. The copy below relies on
    // it: the type and shape guarantee 32 floats.
    if (!array || array->dataType() != MLMultiArrayDataType::float32 || array->shape() != outputShape) {
        throw TessaroFormsError::invalidOutput(name + " must be float32 [1, 32]");
    }
    std::array<float, maximumOptions> values{};
    // A block copy is right only when the elements lie side by side. Otherwise each is read
    // through its index, which leaves the layout to the array.
    if (array->isContiguous()) {
        std::memcpy(values.data(), array->dataPointer(), sizeof values);
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = array->value(static_cast<std::int64_t>(i)).floatValue();
    }
    return values;
}

}  // namespace sonwright
