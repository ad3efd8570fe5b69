#pragma once
// What an operation kernel sees: its named operands (tensors, or tuples of tensors), its
// output tensors, the function's opset and the thread pool. Kernels size their outputs with
// Tensor::reset and raise MilError through fail() naming the operation.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coreml/mil/MilError.hpp"
#include "coreml/mil/Tensor.hpp"
#include "coreml/mil/ThreadPool.hpp"

namespace coreml {

struct OperandBinding {
    std::string name;
    std::vector<int> slots;  // one slot, or one per tuple element
    bool isTuple = false;
};

class OpContext {
public:
    OpContext(std::string_view type, std::string_view label, int opset, const std::vector<OperandBinding>& operands,
              Tensor* const* slots, const std::vector<int>& outputSlots, ThreadPool& pool)
        : type_(type), label_(label), opset_(opset), operands_(operands), slots_(slots), outputSlots_(outputSlots),
          pool_(pool) {}

    std::string_view type() const { return type_; }
    int opset() const { return opset_; }  // 15 for ios15 … 18 for ios18
    ThreadPool& pool() const { return pool_; }

    bool has(std::string_view name) const { return find(name) != nullptr; }
    const Tensor* optional(std::string_view name) const;  // null when absent
    const Tensor& input(std::string_view name) const;     // fails when absent
    // The operand's tensor for writing; only state operations use it, on state slots.
    Tensor& mutableInput(std::string_view name) const;
    int tupleSize(std::string_view name) const;
    const Tensor& tupleItem(std::string_view name, int index) const;

    int outputCount() const { return static_cast<int>(outputSlots_.size()); }
    Tensor& output(int index = 0) const;

    // Scalar parameters with their defaults; a one-element tensor counts as a scalar.
    std::int64_t intParam(std::string_view name, std::int64_t fallback) const;
    float floatParam(std::string_view name, float fallback) const;
    bool boolParam(std::string_view name, bool fallback) const;
    std::string_view stringParam(std::string_view name, std::string_view fallback) const;
    // An integer list parameter; `present` tells whether it was given.
    Dims intsParam(std::string_view name, bool* present = nullptr) const;
    // The same for lists of any length (split sizes), not only shapes and axes.
    std::vector<std::int64_t> intListParam(std::string_view name, bool* present = nullptr) const;

    // Normalises a possibly negative axis against `rank`, failing when out of range.
    int axis(std::int64_t value, int rank) const;

    // A product or sum of sizes (dimensions, strides, repetitions, padding) that operands or
    // parameters give, failing when it overflows 64 bits instead of wrapping.
    std::int64_t product(std::initializer_list<std::int64_t> factors) const;
    std::int64_t product(const Dims& shape) const;
    std::int64_t sum(std::initializer_list<std::int64_t> terms) const;

    // "operation 'tile' ("tile_0")": how errors name the operation.
    std::string operationName() const;

    [[noreturn]] void fail(const std::string& what) const;

private:
    const OperandBinding* find(std::string_view name) const;

    std::string_view type_;
    std::string_view label_;
    int opset_;
    const std::vector<OperandBinding>& operands_;
    Tensor* const* slots_;
    const std::vector<int>& outputSlots_;
    ThreadPool& pool_;
};

using KernelFn = void (*)(OpContext&);

// An operation that planning gave state of its own (weights laid out for a product, the
// operations folded into it). Immutable; run may be called from many threads at once.
class PreparedKernel {
public:
    virtual ~PreparedKernel() = default;
    virtual void run(OpContext& ctx) const = 0;
};

class OpRegistry {
public:
    // Every operation this runtime runs.
    static const OpRegistry& standard();

    void add(std::string name, KernelFn kernel) { kernels_[std::move(name)] = kernel; }
    KernelFn find(const std::string& name) const;
    std::vector<std::string> names() const;  // sorted

private:
    std::unordered_map<std::string, KernelFn> kernels_;
};

// One registration function per family of operations (ops/*.cpp).
void registerElementwiseOps(OpRegistry& registry);
void registerActivationOps(OpRegistry& registry);
void registerLinearOps(OpRegistry& registry);
void registerReductionOps(OpRegistry& registry);
void registerShapeOps(OpRegistry& registry);
void registerIndexingOps(OpRegistry& registry);
void registerConvolutionOps(OpRegistry& registry);
void registerNormalizationOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerConstexprOps(OpRegistry& registry);
void registerStateOps(OpRegistry& registry);
void registerResampleOps(OpRegistry& registry);
void registerRandomOps(OpRegistry& registry);
void registerListOps(OpRegistry& registry);
void registerImageOps(OpRegistry& registry);
void registerDetectionOps(OpRegistry& registry);

// An lstm whose products run on oneDNN with the given constant weights ([4H, I] and [4H, H]
// per direction; null where there is none), laid out for `sequenceRows` input rows and
// `batch` recurrent rows. Its kernel otherwise runs as the plain lstm.
std::shared_ptr<const PreparedKernel> prepareLstm(const Tensor* const inputWeights[2], const Tensor* const recurrentWeights[2],
                                                  std::int64_t sequenceRows, std::int64_t batch, bool bfloat16);

// Shared helpers of the kernels.
Dims broadcastShapes(const OpContext& ctx, const Dims& a, const Dims& b);
// Strides of `shape` viewed as broadcast into `target` (0 on broadcast axes), right-aligned.
Dims broadcastStrides(const Dims& shape, const Dims& target);

}  // namespace coreml
