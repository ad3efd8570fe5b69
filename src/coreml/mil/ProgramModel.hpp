#pragma once
// A loaded program function, planned once and run many times.
//
// load() reads a compiled bundle: metadata.json, the program text, the weight files it
// names. Planning resolves every variable, decodes every constant, folds every operation
// whose operands are all constant (this materialises the constexpr_* decompression ops) and
// refuses unsupported operations with the operation's type, label and output. predict() binds
// inputs by name, runs the planned steps and leaves the outputs in a Prediction.
//
// Thread safety: a ProgramModel is immutable after loading; any number of threads may call
// predict() at once. Each prediction borrows a workspace from a pool and returns it when the
// Prediction ends, so steady-state predictions reuse their buffers instead of allocating.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coreml/mil/ArrayRef.hpp"
#include "coreml/mil/BundleMetadata.hpp"
#include "coreml/mil/ProcessorFeatures.hpp"
#include "coreml/mil/Program.hpp"
#include "coreml/mil/Tensor.hpp"

namespace coreml {

class ProgramModel;

struct ProgramFeature {
    std::string name;
    TypeSpec type;
};

// The outputs of one prediction; valid until it is destroyed.
class Prediction {
public:
    Prediction(Prediction&&) noexcept;
    Prediction& operator=(Prediction&&) = delete;
    ~Prediction();

    int outputCount() const;
    const std::string& outputName(int index) const;
    const TypeSpec& outputType(int index) const;
    const Tensor& output(int index) const;
    const Tensor& output(const std::string& name) const;

private:
    friend class ProgramModel;
    struct Workspace;
    Prediction(std::shared_ptr<const ProgramModel> model, std::unique_ptr<Workspace> workspace);

    std::shared_ptr<const ProgramModel> model_;
    std::unique_ptr<Workspace> workspace_;
};

// How a program is planned.
struct ProgramOptions {
    // Lets operations the program declares float16 run their matrix products with bfloat16
    // inputs and weights (float32 accumulation), as 16-bit hardware computes them, where the
    // processor multiplies bfloat16 natively. Off: every operation computes in float32.
    bool reducedPrecision = false;
    // The processor class the products are chosen for (precision and kernels); unset: this
    // processor (ProcessorFeatures::current()). Never more than this processor has.
    std::optional<ProcessorFeatures> processor;
};

class ProgramModel : public std::enable_shared_from_this<ProgramModel> {
public:
    // Loads `bundle` ("X.mlmodelc") and plans `functionName` (empty: the default function).
    // A name the program lacks fails as unsupportedOperation: the bundle itself is whole.
    static std::shared_ptr<const ProgramModel> load(const std::filesystem::path& bundle,
                                                    const std::string& functionName = "", ProgramOptions options = {});
    // Plans program text directly; BLOBFILE paths resolve against `modelPath`.
    static std::shared_ptr<const ProgramModel> fromText(const std::string& programText,
                                                        const std::filesystem::path& modelPath,
                                                        BundleMetadata metadata = {},
                                                        const std::string& functionName = "",
                                                        ProgramOptions options = {});

    ~ProgramModel();

    const std::filesystem::path& path() const { return path_; }
    const BundleMetadata& metadata() const { return metadata_; }
    const FunctionSchema& schema() const { return schema_; }
    const std::string& functionName() const { return functionName_; }
    // Every function of the program, in program order.
    const std::vector<std::string>& functionNames() const { return functionNames_; }
    const std::string& opset() const { return opset_; }
    const std::vector<ProgramFeature>& inputs() const { return inputs_; }
    const std::vector<ProgramFeature>& outputs() const { return outputs_; }
    // State parameters (state<tensor<…>> types unwrapped to their tensor type).
    const std::vector<ProgramFeature>& states() const { return states_; }

    // Matrix products planned on oneDNN, and how many of them compute in bfloat16.
    int plannedProducts() const { return plannedProducts_; }
    int reducedPrecisionProducts() const { return reducedPrecisionProducts_; }
    // "float32", or "bfloat16 products (float32 accumulation) for 12 of 40 matrix products,
    // float32 elsewhere", then the processor class and, per kind of product, how many run in
    // which precision on which kernel with which weights, and why.
    std::string precisionDescription() const;

    // Runs the function. Inputs are matched by name; float inputs accept 16-, 32- and 64-bit
    // float and 32-bit integer arrays, integer inputs accept integer arrays. Throws MilError:
    // missingInput, inputTypeMismatch, shapeMismatch, executionFailed.
    // `states` are the caller's state buffers by name; they are read before the run and
    // written back after it.
    Prediction predict(std::span<const NamedArray> inputs, std::span<const NamedArray> states = {}) const;

    // Convenience for tests and tools: inputs and outputs as compute tensors.
    std::map<std::string, Tensor> predict(const std::map<std::string, Tensor>& inputs) const;

    struct Plan;

private:
    friend class Prediction;
    ProgramModel() = default;
    void build(const Program& program, const std::string& functionName, const ProgramOptions& options);
    std::unique_ptr<Prediction::Workspace> borrowWorkspace() const;
    void returnWorkspace(std::unique_ptr<Prediction::Workspace> workspace) const;
    void run(Prediction::Workspace& workspace) const;

    std::filesystem::path path_;
    BundleMetadata metadata_;
    FunctionSchema schema_;
    std::string functionName_;
    std::vector<std::string> functionNames_;
    std::string opset_;
    std::vector<ProgramFeature> inputs_;
    std::vector<ProgramFeature> outputs_;
    std::vector<ProgramFeature> states_;
    std::unique_ptr<Plan> plan_;
    int plannedProducts_ = 0;
    int reducedPrecisionProducts_ = 0;
    std::string productKinds_;
    mutable std::mutex poolMutex_;
    mutable std::vector<std::unique_ptr<Prediction::Workspace>> idle_;
};

}  // namespace coreml
