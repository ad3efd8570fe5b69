// The program interpreter behind MLModel: a ModelBackend over a planned ProgramModel that
// converts multi-arrays to and from the interpreter's tensors at the edges.

#include "coreml/BundleLoader.hpp"

#include <new>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModelError.hpp"
#include "coreml/MLState.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "platform/LogSink.hpp"

namespace coreml {
namespace {

// Folds the interpreter's finer error kinds into the public ones: the three kinds that mean a
// broken bundle all become malformedBundle. The switch has no default label, so a compiler that
// warns about unhandled enumerators points here when a kind is added.
MLModelError::Kind publicKind(MilError::Kind kind) {
    switch (kind) {
        case MilError::Kind::malformedBundle:
        case MilError::Kind::syntaxError:
        case MilError::Kind::invalidProgram: return MLModelError::Kind::malformedBundle;
        case MilError::Kind::unsupportedOperation: return MLModelError::Kind::unsupportedOperation;
        case MilError::Kind::missingInput: return MLModelError::Kind::missingInput;
        case MilError::Kind::inputTypeMismatch: return MLModelError::Kind::mistypedInput;
        // A valid program that cannot run on the given inputs: their shapes are what it rejects.
        case MilError::Kind::shapeMismatch:
        case MilError::Kind::executionFailed: return MLModelError::Kind::shapeMismatch;
    }
    // Reached only when `kind` holds a value outside the cases above.
    return MLModelError::Kind::malformedBundle;
}

// The message passes through unchanged and only the kind is translated. Being [[noreturn]], it
// lets callers with a return value end a catch block here without a return statement.
[[noreturn]] void rethrowPublic(const MilError& error) { throw MLModelError(publicKind(error.kind()), error.what()); }

// Maps each array type to the element type of the same width, so the interpreter can work on the
// array's own buffer. arrayTypeOf is not its inverse: int64 maps to int64 here, but an int64
// output is handed out as int32.
ElementType edgeType(MLMultiArrayDataType type) {
    switch (type) {
        case MLMultiArrayDataType::float16: return ElementType::fp16;
        case MLMultiArrayDataType::float32: return ElementType::fp32;
        case MLMultiArrayDataType::float64: return ElementType::fp64;
        case MLMultiArrayDataType::int32: return ElementType::int32;
        case MLMultiArrayDataType::int8: return ElementType::int8;
        case MLMultiArrayDataType::int16: return ElementType::int16;
        case MLMultiArrayDataType::int64: return ElementType::int64;
        case MLMultiArrayDataType::uint8: return ElementType::uint8;
        case MLMultiArrayDataType::uint16: return ElementType::uint16;
        case MLMultiArrayDataType::uint32: return ElementType::uint32;
        case MLMultiArrayDataType::boolean: return ElementType::boolean;
    }
    return ElementType::fp32;
}

// The array type an output of declared program type `type` is handed out as.
MLMultiArrayDataType arrayTypeOf(const TypeSpec& type) {
    switch (type.elementType) {
        case ElementType::fp16: return MLMultiArrayDataType::float16;
        case ElementType::fp64: return MLMultiArrayDataType::float64;
        case ElementType::int8: return MLMultiArrayDataType::int8;
        case ElementType::boolean: return MLMultiArrayDataType::boolean;
        default: break;
    }
    // The remaining types are widened or narrowed to two: other float types go out as float32, and
    // integers such as uint8, int16 or int64 as int32.
    return isFloatType(type.elementType) ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
}

// Makes a view, not a copy: `data` points into the array's buffer, so the array has to outlive the
// ArrayRef. It serves for reading inputs and for writing outputs alike.
ArrayRef refOf(const MLMultiArray& array) {
    ArrayRef ref;
    ref.type = edgeType(array.dataType());
    ref.shape = Dims(array.shape().begin(), array.shape().end());
    ref.strides = Dims(array.strides().begin(), array.strides().end());
    ref.data = array.dataPointer();
    return ref;
}

// Merges what the metadata says about a feature with its type in the program. `declared` may be
// null and matters only when the metadata names no known data type.
MLFeatureDescription featureOf(const FeatureSchema& schema, const TypeSpec* declared) {
    MLFeatureDescription d;
    d.name = schema.name;
    d.isOptional = schema.isOptional;
    d.shortDescription = schema.shortDescription;
    d.type = schema.type == "State" ? MLFeatureType::state : MLFeatureType::multiArray;
    MLMultiArrayConstraint c;
    c.shape = schema.shape;
    const auto named = dataTypeFromName(schema.dataType);
    // The metadata's type name wins, then the program's declared type, then float32. For outputs
    // this choice also decides the type of the arrays that prediction() allocates.
    c.dataType = named ? *named : (declared ? arrayTypeOf(*declared) : MLMultiArrayDataType::float32);
    // Enumerated shapes take precedence when a schema carries both forms. With neither, the
    // constraint keeps its default type and only `shape` describes the feature.
    if (!schema.enumeratedShapes.empty()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::enumerated;
        c.shapeConstraint.enumeratedShapes = schema.enumeratedShapes;
    } else if (!schema.shapeRange.empty()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraint::Type::range;
        for (const auto& [lo, hi] : schema.shapeRange) {
            MLMultiArrayShapeConstraint::SizeRange range;
            range.lowerBound = lo;
            // A negative upper bound means the dimension is open-ended: {1, 512} sets both bounds,
            // while {1, -1} sets the lower one and leaves upperBound at its default.
            if (hi >= 0) range.upperBound = hi;
            c.shapeConstraint.sizeRangeForDimension.push_back(range);
        }
    }
    // Set for states as well as arrays; the ProgramBackend constructor dereferences it without a
    // test.
    d.multiArrayConstraint = c;
    return d;
}

// A feature the metadata does not describe, from its declared program type.
MLFeatureDescription featureOf(const ProgramFeature& feature) {
    FeatureSchema schema;
    schema.name = feature.name;
    schema.type = "MultiArray";
    // Only a fully known shape is passed on. Dimensions {1, 80, 3000} are copied, whereas {1, 80,
    // -1} or a variadic rank leaves the shape empty, the same as for a scalar.
    bool fixed = !feature.type.variadicRank;
    for (std::int64_t d : feature.type.dims) fixed = fixed && d >= 0;
    if (fixed) schema.shape = feature.type.dims;
    return featureOf(schema, &feature.type);
}

// makeState() makes a zero-filled buffer of the shape the bundle declares: a shape no model
// needs (2^31 elements would be 4 GiB) is refused here, before anything is allocated.
void checkStateSize(const std::string& name, const std::vector<std::int64_t>& shape) {
    std::int64_t elements = 1;
    bool fits = true;
    bool fixed = true;
    for (const std::int64_t dimension : shape) {
        fixed = fixed && dimension >= 0;
        // Once `fits` is false the && chain stops before the multiplication, so an overflowed
        // product is never used. The loop still visits the remaining dimensions, because a later
        // negative one sets `fixed` to false and changes the reason given in the message. An empty
        // shape passes, with a count of 1.
        fits = fits && fixed && !__builtin_mul_overflow(elements, dimension, &elements) && elements <= MLState::maxElements;
    }
    if (!fits) {
        std::string text = "[";
        // The bundle decides how many dimensions there are, so the message lists 16 at most; a
        // 17th turns the ending into an ellipsis.
        for (std::size_t k = 0; k < shape.size() && k < 16; ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
        // Thrown as a MilError because the backend is constructed inside loadCompiledBundle's try
        // block, which translates it for the caller.
        throw MilError(MilError::Kind::malformedBundle,
                       "state '" + name + "' declares the shape " + text + (shape.size() > 16 ? ", …]" : "]") +
                           (fixed ? ", more than the " + std::to_string(MLState::maxElements) + " elements a state may hold"
                                  : ", whose sizes are not all fixed"));
    }
}

// Builds the model description once, at construction, and then answers each prediction from the
// shared, const ProgramModel. prediction() changes no member, so whatever a model remembers
// between calls has to travel in the caller's MLState.
class ProgramBackend final : public ModelBackend {
public:
    explicit ProgramBackend(std::shared_ptr<const ProgramModel> model) : model_(std::move(model)) {
        const FunctionSchema& schema = model_->schema();
        const BundleMetadata& metadata = model_->metadata();
        // The program's own feature lists drive these loops and set the order; metadata is looked
        // up by name to add detail. A metadata entry that matches no program feature is therefore
        // ignored.
        for (const ProgramFeature& input : model_->inputs()) {
            const FeatureSchema* described = find(schema.inputs, input.name);
            description_.inputs.push_back(described ? featureOf(*described, &input.type) : featureOf(input));
        }
        for (const ProgramFeature& output : model_->outputs()) {
            const FeatureSchema* described = find(schema.outputs, output.name);
            MLFeatureDescription d = described ? featureOf(*described, &output.type) : featureOf(output);
            // Has to be read before `d` is moved from on the next line. One entry is added per
            // output, in program order, so prediction() can index by output number.
            outputTypes_.push_back(d.multiArrayConstraint->dataType);
            description_.outputs.push_back(std::move(d));
        }
        for (const ProgramFeature& state : model_->states()) {
            const FeatureSchema* described = find(schema.states, state.name);
            MLFeatureDescription d = described ? featureOf(*described, &state.type) : featureOf(state);
            // Forced because the metadata may label the state differently, and featureOf(state)
            // always labels it a multi-array.
            d.type = MLFeatureType::state;
            // The metadata's shape wins when it has one. Otherwise the program's dimensions are
            // used, and checkStateSize refuses them if one is negative.
            if (d.multiArrayConstraint->shape.empty()) d.multiArrayConstraint->shape = state.type.dims;
            checkStateSize(state.name, d.multiArrayConstraint->shape);
            description_.states.push_back(std::move(d));
        }
        description_.creatorDefinedMetadata = metadata.userDefined;
        // Empty strings are skipped so that absent metadata leaves the description's fields at
        // their defaults.
        if (!metadata.author.empty()) description_.author = metadata.author;
        if (!metadata.license.empty()) description_.license = metadata.license;
        if (!metadata.version.empty()) description_.versionString = metadata.version;
        if (!metadata.shortDescription.empty()) description_.modelDescription = metadata.shortDescription;
        for (const FunctionSchema& f : metadata.functions) description_.functionNames.push_back(f.name);
        // Metadata written without a function list: the program still names its functions.
        if (description_.functionNames.empty() && model_->functionNames().size() > 1) {
            description_.functionNames = model_->functionNames();
        }
        if (!metadata.defaultFunctionName.empty()) description_.defaultFunctionName = metadata.defaultFunctionName;
    }

    const MLModelDescription& description() const override { return description_; }

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, const MLPredictionOptions& options,
                                                  MLState* state) const override {
        try {
            std::vector<NamedArray> states;
            // Without a state the list stays empty. With one, the views refer to the arrays of
            // `state`, which must have one for each state name and keep it until predict()
            // returns, since `buffer` itself is gone after each pass.
            if (state != nullptr) {
                for (const ProgramFeature& feature : model_->states()) {
                    auto buffer = state->multiArray(feature.name);
                    states.push_back({feature.name, refOf(*buffer)});
                }
            }
            std::vector<std::shared_ptr<MLMultiArray>> held;  // keeps input arrays alive for the call
            std::vector<NamedArray> arrays;
            for (const ProgramFeature& input : model_->inputs()) {
                auto array = inputs.multiArray(input.name);
                if (!array) continue;  // reported as missing by the interpreter
                // The view has to be taken before the move below empties `array`. Moving the
                // shared pointer leaves the data where it is, so the view stays valid.
                arrays.push_back({input.name, refOf(*array)});
                held.push_back(std::move(array));
            }
            const Prediction prediction = model_->predict(arrays, states);
            MLDictionaryFeatureProvider::Dictionary values;
            for (int k = 0; k < prediction.outputCount(); ++k) {
                const std::string& name = prediction.outputName(k);
                const Tensor& tensor = prediction.output(k);
                std::shared_ptr<MLMultiArray> target;
                const auto backing = options.outputBackings.find(name);
                // A backing that is present but null counts as none, and a new array is made.
                if (backing != options.outputBackings.end() && backing->second) {
                    target = backing->second;
                    // Only element counts are compared, so a backing of shape {6} gets past this
                    // test for an output of shape {2, 3}. When a later output fails it, earlier
                    // ones have already been written to their backings.
                    if (target->count() != tensor.count()) {
                        throw MLModelError(MLModelError::Kind::badOutputBacking,
                                           "backing " + target->description() + " cannot hold output '" + name +
                                               "' of shape " + tensor.shape().toString());
                    }
                } else {
                    // Uses the shape this run produced, not the declared one, which may have open
                    // dimensions.
                    target = MLMultiArray::make(MLMultiArray::Shape(tensor.shape().begin(), tensor.shape().end()),
                                                outputTypes_[static_cast<std::size_t>(k)]);
                }
                // The copy is made while `prediction`, the source of the tensor, is still alive.
                copyOut(tensor, refOf(*target));
                values.emplace(name, MLFeatureValue(target));
            }
            return std::make_shared<MLDictionaryFeatureProvider>(std::move(values));
        } catch (const MilError& e) {
            rethrowPublic(e);
        } catch (const std::bad_alloc&) {
            throw MLModelError(MLModelError::Kind::allocationFailed, "out of memory while running model '" +
                                                                         model_->path().filename().string() + "'");
        }
    }

private:
    // Returns the first entry with that name, or null. The pointer refers into `list`, and the
    // constructor uses it only while the model holds that schema.
    static const FeatureSchema* find(const std::vector<FeatureSchema>& list, const std::string& name) {
        for (const FeatureSchema& f : list) {
            if (f.name == name) return &f;
        }
        return nullptr;
    }

    std::shared_ptr<const ProgramModel> model_;
    MLModelDescription description_;
    // Parallel to description_.outputs: entry k is the array type for output k when the caller
    // gives no backing.
    std::vector<MLMultiArrayDataType> outputTypes_;
};

void logLoaded(const ProgramModel& model, const MLModelConfiguration& configuration) {
    const auto sink = platform::LogSink::current();
    // Leaves before the message is built when nobody would receive it.
    if (!sink || !sink->isEnabled(platform::LogType::info)) return;
    sink->write(platform::LogType::info, "coreml", "MLModel",
                "loaded '" + configuration.modelDisplayName.value_or(model.path().filename().string()) + "' (" +
                    std::string(computeUnitsName(configuration.computeUnits)) + "): computes in " +
                    model.precisionDescription());
}

}  // namespace

// Loads and plans the program, logs it, then wraps it in the backend. The log line comes before
// the wrapping, so it appears even for a bundle whose state sizes are then refused.
std::shared_ptr<ModelBackend> loadCompiledBundle(const std::filesystem::path& bundlePath,
                                                 const MLModelConfiguration& configuration) {
    try {
        // Operations a program declares float16 were converted for 16-bit hardware: where the
        // configuration lets the model use it, their products compute in bfloat16.
        ProgramOptions options;
        options.reducedPrecision = configuration.computeUnits != MLComputeUnits::cpuOnly;
        auto model = ProgramModel::load(bundlePath, configuration.functionName.value_or(""), options);
        logLoaded(*model, configuration);
        // Has to stay inside the try block: the constructor can throw a MilError too.
        return std::make_shared<ProgramBackend>(std::move(model));
    } catch (const MilError& e) {
        rethrowPublic(e);
    } catch (const std::bad_alloc&) {
        throw MLModelError(MLModelError::Kind::allocationFailed, "out of memory while loading '" + bundlePath.string() + "'");
    }
}

}  // namespace coreml
