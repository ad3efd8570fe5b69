/*
 * Rewrites a plan so that linear, matmul, convolution and lstm steps run on prepared oneDNN
 * products, with neighbouring transposes, bias adds, scales, activations and residual adds
 * computed inside them. Readers of each slot are counted first, because folding a step or freeing
 * a constant depends on a value having one reader. Steps are then planned in order, folded ones
 * being noted by index and dropped only at the end; layouts between convolutions are settled last,
 * on the shortened list. At run time the prepared kernels check the actual shapes and describe the
 * tensors' memory to the products as strided views.
 */
#include "coreml/mil/ProductPlanner.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "coreml/CheckedSize.hpp"
#include "coreml/mil/ConstantDecoder.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ops/ComputedProduct.hpp"
#include "coreml/mil/ops/ConvolutionProduct.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"

namespace coreml {
namespace {

using Plan = ProgramModel::Plan;
using Step = Plan::Step;

// How the prepared product reads its operand and shapes its result.
enum class Form {
    rows,      // linear / matmul: x [..., K] → [..., N]
    channels,  // pointwise conv: x [B, K, *S] → [B, N, *S]
    frames,    // one-channel strided conv without padding: x [B, 1, L] → [B, N, (L − K) / stride + 1]
};

// Filled while planning. The product itself computes [M, K] · W → [M, N]; the two transposed flags
// only change the strides with which memory is read and written. For windowed convolutions the
// value serves only the folding rules and is dropped afterwards.
struct ProductShape {
    Form form = Form::rows;
    std::int64_t frameStride = 1;   // frames: the stride between frames of K samples
    bool sourceTransposed = false;  // x arrived through a transpose of its last two axes (rank 3, leading 1)
    bool outputTransposed = false;  // the result leaves through such a transpose
    bool layoutFixed = false;       // the result's layout cannot change (convolutions)
};

// Runs a constant-weight product on the operands finish() bound: "x" and, when an add was folded,
// "residual". Weights, bias, scale and activation already live in product_, so the call only
// checks shapes, sizes the result and picks views. A MatrixView here holds the step between rows,
// then the step between columns.
class FusedProduct final : public PreparedKernel {
public:
    FusedProduct(ProductShape shape, std::unique_ptr<ConstantProduct> product)
        : shape_(shape), product_(std::move(product)) {}

    void run(OpContext& ctx) const override {
        const Tensor& x = ctx.input("x");
        const Tensor* residual = ctx.optional("residual");
        if (x.dtype() != DType::float32) ctx.fail("x must be float");
        const std::int64_t k = product_->inner(), n = product_->outputs();
        Tensor& out = ctx.output();
        if (shape_.form == Form::rows) {
            if (x.rank() < 1) ctx.fail("x must have rank >= 1");
            // A swapped tensor is read as one strided matrix, which holds for a single batch entry
            // only; with a leading axis of 2 the same strides would run across entries.
            if ((shape_.sourceTransposed || shape_.outputTransposed) && (x.rank() != 3 || x.dim(0) != 1)) {
                ctx.fail("x " + x.shape().toString() + " is not the [1, a, b] tensor the program declares");
            }
            // The logical x [..., M', K]: the tensor itself, or [1, M, K] read from [1, K, M].
            Dims logical = x.shape();
            // For K = 80, x [1, 80, 200] becomes the logical [1, 200, 80]: 200 rows whose elements
            // lie 200 apart in memory.
            if (shape_.sourceTransposed) std::swap(logical[1], logical[2]);
            if (logical[logical.size() - 1] != k) {
                ctx.fail("x " + logical.toString() + " does not match the weight's " + std::to_string(k) + " inputs");
            }
            // All axes before the last flatten into rows: [2, 50, 80] with K = 80 gives 100. The
            // max keeps an inner size of 0 from dividing by zero.
            const std::int64_t m = logical.product() / std::max<std::int64_t>(k, 1);
            Dims shape = logical;
            shape[shape.size() - 1] = n;
            // The result takes the shape the folded transpose would have given, so its readers see
            // the declared layout.
            if (shape_.outputTransposed) std::swap(shape[1], shape[2]);
            out.reset(DType::float32, shape);
            checkResidual(ctx, residual, out);
            const MatrixView xView = shape_.sourceTransposed ? MatrixView{1, m} : MatrixView{k, 1};
            const MatrixView yView = shape_.outputTransposed ? MatrixView{1, m} : MatrixView{n, 1};
            // The residual is passed without a view of its own: checkResidual() has established
            // that it has the result's shape.
            product_->run(ctx.pool(), x.f(), m, xView, out.f(), yView, residual ? residual->f() : nullptr);
            return;
        }
        if (shape_.form == Form::frames) {
            // Per batch entry, the overlapping frames read in place as the rows of [T, K].
            if (x.rank() != 3 || x.dim(1) != 1 || x.dim(2) < k) ctx.fail("x " + x.shape().toString() + " does not fit the weight's " + std::to_string(k) + " taps");
            // Samples after the last whole frame are ignored: length 1024, K = 400 and stride 160
            // give 624 / 160 + 1 = 4 frames, the last one ending at sample 880.
            const std::int64_t batches = x.dim(0), length = x.dim(2), t = (length - k) / shape_.frameStride + 1;
            out.reset(DType::float32, Dims{batches, n, t});
            checkResidual(ctx, residual, out);
            for (std::int64_t b = 0; b < batches; ++b) {
                // Rows start frameStride samples apart, so overlapping frames share memory and
                // need no copy. The output view writes frame t of channel c at c * T + t, which is
                // the channels-first layout.
                product_->run(ctx.pool(), x.f() + b * length, t, MatrixView{shape_.frameStride, 1}, out.f() + b * n * t, MatrixView{1, t},
                              residual ? residual->f() + b * n * t : nullptr);
            }
            return;
        }
        // Pointwise convolution: per batch entry, [T, K] · W → [T, N] with channels as columns.
        if (shape_.sourceTransposed) {
            // Here x is the tensor from before the folded transpose, [1, T, K], so the channels
            // are its last axis instead of axis 1.
            if (x.rank() != 3 || x.dim(0) != 1 || x.dim(2) != k) ctx.fail("x " + x.shape().toString() + " does not fit the weight");
        } else if (x.rank() < 3 || x.dim(1) != k || (shape_.outputTransposed && (x.rank() != 3 || x.dim(0) != 1))) {
            ctx.fail("x " + x.shape().toString() + " does not fit the weight's " + std::to_string(k) + " input channels");
        }
        const std::int64_t batches = x.dim(0);
        // Spatial axes flatten into positions: [2, 64, 10, 20] with K = 64 holds 25600 elements,
        // so 25600 / 128 = 200 positions per batch entry.
        const std::int64_t t = shape_.sourceTransposed ? x.dim(1) : x.count() / std::max<std::int64_t>(batches * k, 1);
        Dims shape;
        if (shape_.sourceTransposed) {
            // The shape the convolution declares, [1, N, T]; the swap below turns it into [1, T,
            // N] when a following transpose was folded too.
            shape = Dims{1, n, t};
        } else {
            shape = x.shape();
            shape[1] = n;
        }
        if (shape_.outputTransposed) std::swap(shape[1], shape[2]);
        out.reset(DType::float32, shape);
        checkResidual(ctx, residual, out);
        // In a channels-first tensor neighbouring positions are one element apart and neighbouring
        // channels T apart; in the transposed one the channels are adjacent.
        const MatrixView xView = shape_.sourceTransposed ? MatrixView{k, 1} : MatrixView{1, t};
        const MatrixView yView = shape_.outputTransposed ? MatrixView{n, 1} : MatrixView{1, t};
        for (std::int64_t b = 0; b < batches; ++b) {
            const float* add = residual ? residual->f() + b * n * t : nullptr;
            product_->run(ctx.pool(), x.f() + b * k * t, t, xView, out.f() + b * n * t, yView, add);
        }
    }

    const ConstantProduct& product() const { return *product_; }

private:
    // The shapes must be equal, since the product adds element by element and does not broadcast.
    // Call it after the result has been reset, as it compares with the result's final shape.
    static void checkResidual(const OpContext& ctx, const Tensor* residual, const Tensor& out) {
        if (residual == nullptr) return;
        if (residual->dtype() != DType::float32 || !(residual->shape() == out.shape())) {
            ctx.fail("the added tensor " + residual->shape().toString() + " does not match the product " + out.shape().toString());
        }
    }

    ProductShape shape_;
    std::unique_ptr<ConstantProduct> product_;
};

// A matmul of two tensors of equal rank >= 3 (attention's products; x computed) on oneDNN. The
// batch axes must agree, or y's all be 1; anything else runs the plain kernel, which also
// reports what is wrong with the operands.
class ComputedMatmul final : public PreparedKernel {
public:
    // The step's operands, flags included, stay bound as they were, so `plain` can run on the same
    // context whenever run() declines.
    ComputedMatmul(KernelFn plain, bool transposeX, bool transposeY, ConstantProduct::Precision precision)
        : plain_(plain), transposeX_(transposeX), transposeY_(transposeY), product_(precision) {}

    void run(OpContext& ctx) const override {
        const Tensor& x = ctx.input("x");
        const Tensor& y = ctx.input("y");
        const int rank = x.rank();
        if (x.dtype() != DType::float32 || y.dtype() != DType::float32 || rank < 3 || y.rank() != rank) return plain_(ctx);
        bool sameBatch = true, sharedY = true;
        Dims shape;
        // Both flags end up true when all the batch axes are 1; either is then enough.
        for (int a = 0; a < rank - 2; ++a) {
            sameBatch = sameBatch && x.dim(a) == y.dim(a);
            sharedY = sharedY && y.dim(a) == 1;
            shape.push_back(x.dim(a));
        }
        // A transposed operand has its two last sizes exchanged: x [2, 64, 100] with transposeX_
        // gives m = 100 and k = 64, read with rows one element apart and columns 100 apart.
        const std::int64_t m = transposeX_ ? x.dim(-1) : x.dim(-2), k = transposeX_ ? x.dim(-2) : x.dim(-1);
        const std::int64_t yk = transposeY_ ? y.dim(-1) : y.dim(-2), n = transposeY_ ? y.dim(-2) : y.dim(-1);
        if ((!sameBatch && !sharedY) || k != yk) return plain_(ctx);
        shape.push_back(m);
        shape.push_back(n);
        Tensor& out = ctx.output();
        out.reset(DType::float32, shape);
        // An empty result gives 0 batches here, not a division by zero.
        const std::int64_t batches = out.count() / std::max<std::int64_t>(m * n, 1);
        const ComputedProduct::Operand a{x.f(), x.count(), transposeX_ ? MatrixView{1, m} : MatrixView{k, 1}, m * k};
        // The last field is the step from one batch entry to the next. For x [4, 8, 100, 64] and y
        // [1, 1, 64, 32] it is 0, so all 32 products read the same y.
        const ComputedProduct::Operand b{y.f(), y.count(), transposeY_ ? MatrixView{1, k} : MatrixView{n, 1},
                                         sameBatch ? k * n : 0};
        product_.run(ctx.pool(), batches, m, k, n, a, b, out.f());
    }

private:
    KernelFn plain_;
    bool transposeX_;
    bool transposeY_;
    ComputedProduct product_;
};

// Serves a single run() over one plan, which it edits through a reference. The step indices in
// producer_ and removed_ refer to the list as it stood when run() began, so no step may be
// inserted or erased while planning goes on.
class ProductPlanner {
public:
    ProductPlanner(Plan& plan, const ProgramOptions& options)
        : plan_(plan),
          reducedPrecision_(options.reducedPrecision),
          processor_(options.processor ? options.processor->narrowedTo(ProcessorFeatures::current()) : ProcessorFeatures::current()) {}

    ProductPlanSummary run() {
        countReaders();
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            if (!removed_.count(i)) plan(i);
        }
        // The list is compacted only now, which makes the recorded indices stale. chooseLayouts()
        // may follow because it works from the new list alone and uses neither producer_ nor
        // removed_.
        std::vector<Step> kept;
        kept.reserve(plan_.steps.size());
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            if (!removed_.count(i)) kept.push_back(std::move(plan_.steps[i]));
        }
        plan_.steps = std::move(kept);
        chooseLayouts();
        summary_.processor = processor_;
        return summary_;
    }

private:
    // Records how often each slot is read and which top-level step writes it. A step that reads a
    // value twice, such as x · x, counts as two readers, so that value is never taken for one with
    // a sole reader.
    void countReaders() {
        readers_.assign(plan_.slots.size(), 0);
        producer_.assign(plan_.slots.size(), -1);
        // Folding and release() ask for a count of exactly 1, and adding 2 rules that out for
        // good.
        for (int s : plan_.outputSlots) readers_[static_cast<std::size_t>(s)] += 2;  // never folded away
        const auto count = [&](const auto& self, const Step& step) -> void {
            for (const OperandBinding& b : step.operands) {
                for (int s : b.slots) ++readers_[static_cast<std::size_t>(s)];
            }
            for (const auto& block : step.blocks) {
                // A value a block returns is needed after the block, so it is kept from folding in
                // the same way as a plan output.
                for (int s : block.outputs) readers_[static_cast<std::size_t>(s)] += 2;
                for (const Step& inner : block.steps) self(self, inner);
            }
        };
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            count(count, plan_.steps[i]);
            // Only top-level steps are recorded. Inputs, states, constants and values made inside
            // blocks keep -1.
            for (int o : plan_.steps[i].outputs) producer_[static_cast<std::size_t>(o)] = static_cast<int>(i);
        }
    }

    // A tensor that passes only between convolutions (their x or residual) stays channels
    // last: its producer writes it so and every reader reads it so, sparing the turn to
    // channels first and back around each convolution of a chain.
    void chooseLayouts() {
        const std::size_t count = plan_.steps.size();
        // Begins by marking the result of every prepared convolution and then clears the mark of
        // any slot that something else reads. The marks must be final before the last loop,
        // because the producer and all readers of a tensor have to be given the same answer.
        std::vector<char> convolution(count, 0), channelsLast(plan_.slots.size(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            const Step& step = plan_.steps[i];
            convolution[i] = step.prepared && step.outputs.size() == 1 && takesChannelsLast(*step.prepared);
            if (convolution[i]) channelsLast[static_cast<std::size_t>(step.outputs[0])] = 1;
        }
        // Callers receive outputs in the declared layout, so these are always written channels
        // first.
        for (int s : plan_.outputSlots) channelsLast[static_cast<std::size_t>(s)] = 0;
        // Steps inside blocks are not planned, hence a read from there clears the mark whatever
        // the operation is.
        const auto nested = [&](const auto& self, const Step& step) -> void {
            for (const OperandBinding& b : step.operands) {
                for (int s : b.slots) channelsLast[static_cast<std::size_t>(s)] = 0;
            }
            for (const auto& block : step.blocks) {
                for (int s : block.outputs) channelsLast[static_cast<std::size_t>(s)] = 0;
                for (const Step& inner : block.steps) self(self, inner);
            }
        };
        for (std::size_t i = 0; i < count; ++i) {
            const Step& step = plan_.steps[i];
            for (const auto& block : step.blocks) {
                for (int s : block.outputs) channelsLast[static_cast<std::size_t>(s)] = 0;
                for (const Step& inner : block.steps) nested(nested, inner);
            }
            for (const OperandBinding& b : step.operands) {
                // A single reader of another kind is enough to turn the tensor back to channels
                // first for all its readers.
                const bool read = convolution[i] && !b.isTuple && b.slots.size() == 1 && (b.name == "x" || b.name == "residual");
                if (!read) {
                    for (int s : b.slots) channelsLast[static_cast<std::size_t>(s)] = 0;
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            Step& step = plan_.steps[i];
            if (!convolution[i]) continue;
            const int x = operand(step, "x"), residual = operand(step, "residual");
            // For convolution A → convolution B → softmax, A gets only its output channels last
            // and B only its input: the softmax cleared the mark of B's result.
            const ConvolutionLayouts layouts{x >= 0 && channelsLast[static_cast<std::size_t>(x)] != 0,
                                             channelsLast[static_cast<std::size_t>(step.outputs[0])] != 0,
                                             residual >= 0 && channelsLast[static_cast<std::size_t>(residual)] != 0};
            if (layouts.input || layouts.output || layouts.residual) step.prepared = withLayouts(*step.prepared, layouts);
        }
    }

    const Plan::Slot& slot(int s) const { return plan_.slots[static_cast<std::size_t>(s)]; }
    // Null for a computed slot. Asking decodes a deferred constant and drops its row source, so
    // quantizedRows() has to be tried first where rows would do. The pointer remains valid because
    // the constants sit in a deque, but release() empties the tensor behind it.
    const Tensor* constant(int s) const {
        const int c = slot(s).constant;
        return c < 0 ? nullptr : &plan_.constantValue(c);
    }
    // Frees a constant the product has taken in, when nothing else reads it (one it laid out
    // from the weight file itself is then never decoded).
    void release(int s) {
        // Call this only after the product has been built: raw pointers into the constant's values
        // end here. Computed slots and constants with other readers are left as they are.
        const int c = slot(s).constant;
        if (c < 0 || readers_[static_cast<std::size_t>(s)] != 1) return;
        plan_.constants[static_cast<std::size_t>(c)] = Tensor();
        plan_.deferred.erase(c);
        plan_.rowSources.erase(c);
    }
    // A constant's 8-bit weights opened to be laid out a block's rows at a time; null when it
    // is decoded already or cannot be read so.
    std::shared_ptr<const QuantizedRows> quantizedRows(int s) const {
        if (s < 0 || slot(s).constant < 0) return nullptr;
        const int c = slot(s).constant;
        const auto found = plan_.rowSources.find(c);
        if (found == plan_.rowSources.end() || !plan_.deferred.count(c)) return nullptr;
        return found->second();
    }
    // Returns -1 for an absent operand and also for a tuple or a binding of several slots.
    static int operand(const Step& step, const char* name) {
        for (const OperandBinding& b : step.operands) {
            if (b.name == name && b.slots.size() == 1 && !b.isTuple) return b.slots[0];
        }
        return -1;
    }
    // Null may mean absent or computed at run time. Callers that treat the two differently also
    // check operand() >= 0, which tells a default from a value that cannot be planned.
    const Tensor* constantOperand(const Step& step, const char* name) const {
        const int s = operand(step, name);
        return s < 0 ? nullptr : constant(s);
    }
    // A flag's value; nullopt when it is computed at run time (the operation is not planned).
    std::optional<bool> constantFlag(const Step& step, const char* name, bool fallback) const {
        const Tensor* t = constantOperand(step, name);
        if (operand(step, name) >= 0 && t == nullptr) return std::nullopt;
        // Only a one-element constant that is not zero reads as true.
        return t == nullptr ? fallback : t->count() == 1 && t->valueAt(0) != 0;
    }
    // Gives nothing for values that are not tensors or whose rank is open. Single open dimensions
    // do come through, as negative numbers, so callers check isStatic() or the sign before
    // computing with them.
    std::optional<std::vector<std::int64_t>> declaredDims(int s) const {
        const TypeSpec& type = slot(s).type;
        if (type.kind != TypeSpec::Kind::tensor || type.variadicRank) return std::nullopt;
        return type.dims;
    }
    static bool isStatic(const std::vector<std::int64_t>& dims) {
        return std::all_of(dims.begin(), dims.end(), [](std::int64_t d) { return d >= 0; });
    }
    // The only reader of `s` among the top-level steps after `after`, or -1.
    int soleReader(int s, std::size_t after) const {
        // The count includes reads inside nested blocks while the search below covers top-level
        // steps only, so a value read solely within a block ends in -1.
        if (readers_[static_cast<std::size_t>(s)] != 1) return -1;
        for (std::size_t j = after + 1; j < plan_.steps.size(); ++j) {
            if (removed_.count(j)) continue;
            const Step& step = plan_.steps[j];
            for (const OperandBinding& b : step.operands) {
                for (int r : b.slots) {
                    // Only plain kernel steps can be folded: cond and while_loop carry blocks, and
                    // a prepared step no longer runs its own kernel.
                    if (r == s) return step.kind == Step::Kind::kernel && !step.prepared ? static_cast<int>(j) : -1;
                }
            }
        }
        return -1;
    }
    // A transpose of a rank-3 tensor with leading 1 that swaps its last two axes.
    bool swapsLastTwo(const Step& step, int input) const {
        if (step.type != "transpose" || operand(step, "x") != input) return false;
        const Tensor* perm = constantOperand(step, "perm");
        const auto dims = declaredDims(input);
        if (perm == nullptr || perm->count() != 3 || !dims || dims->size() != 3 || (*dims)[0] != 1) return false;
        // Axes may be counted from either end, so [0, 2, 1], [0, -1, -2] and [-3, 2, 1] all
        // qualify.
        const std::int64_t p0 = static_cast<std::int64_t>(perm->valueAt(0)), p1 = static_cast<std::int64_t>(perm->valueAt(1)),
                           p2 = static_cast<std::int64_t>(perm->valueAt(2));
        return (p0 == 0 || p0 == -3) && (p1 == 2 || p1 == -1) && (p2 == 1 || p2 == -2);
    }

    // Replaces step i by a prepared product when its type and operands allow it and otherwise
    // leaves it as it is, to run its own kernel. The lstm is exempt from the single-output rule
    // because none of its outputs is rewired.
    void plan(std::size_t i) {
        Step& step = plan_.steps[i];
        if (step.kind != Step::Kind::kernel || step.prepared || (step.outputs.size() != 1 && step.type != "lstm")) return;
        if (step.type == "lstm") planLstm(i);
        else if (step.type == "linear") planLinear(i);
        else if (step.type == "matmul") planMatmul(i);
        else if (step.type == "conv") planConv(i);
        else if (step.type == "conv_transpose") planConvolution(i, true);
    }

    // The lstm keeps its kernel and operands; its products take laid-out copies of the
    // weights (small beside a network's layers), so nothing else changes.
    void planLstm(std::size_t i) {
        Step& step = plan_.steps[i];
        const int x = operand(step, "x");
        const auto dims = x < 0 ? std::nullopt : declaredDims(x);
        if (!dims || dims->size() != 3) return;
        const Tensor* input[2] = {constantOperand(step, "weight_ih"), constantOperand(step, "weight_ih_back")};
        const Tensor* recurrent[2] = {constantOperand(step, "weight_hh"), constantOperand(step, "weight_hh_back")};
        if (input[0] == nullptr || recurrent[0] == nullptr || input[0]->rank() != 2) return;
        // A flexible length or batch (a segmentation model's batch of windows) is laid out for
        // a typical call; the products serve any.
        const std::int64_t steps = (*dims)[0] >= 0 ? (*dims)[0] : 128, batch = (*dims)[1] >= 0 ? (*dims)[1] : 8;
        // The input product can take all time steps at once, but the recurrent one sees only one
        // step's batch, as each step needs the state before it. With both sizes open that is 128 *
        // 8 = 1024 rows against 8, and the smaller count decides whether preparing pays.
        const std::int64_t rows = steps * batch;
        if (!worthConstantProduct(batch, input[0]->dim(1), input[0]->dim(0))) return;
        const PrecisionChoice choice = precisionOf(step.outputs[0]);
        const bool reduced = choice.precision == ConstantProduct::Precision::bfloat16;
        step.prepared = prepareLstm(input, recurrent, rows, batch, reduced);
        count(std::string(reduced ? "bfloat16" : "float32") + " lstm products on oneDNN", choice, reduced);
    }

    void planLinear(std::size_t i) {
        const Step& step = plan_.steps[i];
        // Rows come first: constantOperand() would decode the whole weight and remove its row
        // source.
        const auto rows = quantizedRows(operand(step, "weight"));
        const Tensor* w = rows ? nullptr : constantOperand(step, "weight");
        const int x = operand(step, "x");
        if (rows ? rows->shape().size() != 2 : (w == nullptr || w->dtype() != DType::float32 || w->rank() != 2)) return;
        // A product whose x is itself constant is not planned.
        if (x < 0 || constant(x)) return;
        const std::int64_t n = rows ? rows->rows() : w->dim(0), k = rows ? rows->rowLength() : w->dim(1);
        const Tensor* bias = constantOperand(step, "bias");
        // A bias that is computed, of another type or not N long leaves the step unplanned;
        // dropping it from the product would change the result.
        if (operand(step, "bias") >= 0 && (bias == nullptr || bias->dtype() != DType::float32 || bias->count() != n)) return;
        Epilogue epilogue;
        if (bias) epilogue.bias.assign(bias->f(), bias->f() + n);
        // The product takes W as K rows by N columns. The weight is stored [N, K], so the next
        // input is 1 element away and the next output K elements.
        finish(i, Form::rows, x, Weights{rows ? nullptr : w->f(), MatrixView{1, k}, rows}, k, n, std::move(epilogue));
    }

    void planMatmul(std::size_t i) {
        const Step& step = plan_.steps[i];
        const Tensor* y = constantOperand(step, "y");
        const int x = operand(step, "x");
        // A computed y, or a batched constant one (attention's folded position projections).
        if (x >= 0 && !constant(x) && operand(step, "y") >= 0 && (y == nullptr || y->rank() >= 3)) return planComputedMatmul(i);
        if (y == nullptr || x < 0 || constant(x) || y->dtype() != DType::float32 || y->rank() != 2) return;
        const auto xDims = declaredDims(x);
        const auto tx = constantFlag(step, "transpose_x", false), transposeY = constantFlag(step, "transpose_y", false);
        // A transposed x is not planned on this path, while a transposed y only changes the view
        // of the weights.
        if (!xDims || xDims->size() < 2 || !tx || *tx || !transposeY) return;
        const bool ty = *transposeY;
        // For K = 256 and N = 64, y is stored [256, 64] and read with view {64, 1}; with
        // transpose_y it is [64, 256] and read with {1, 256}.
        const std::int64_t k = ty ? y->dim(1) : y->dim(0), n = ty ? y->dim(0) : y->dim(1);
        finish(i, Form::rows, x, Weights{y->f(), ty ? MatrixView{1, k} : MatrixView{n, 1}, nullptr}, k, n, Epilogue{});
    }

    // Static shapes are required to judge whether the product pays. Only `prepared` is set and
    // nothing is folded, so the operands stay in place for the plain kernel that ComputedMatmul
    // falls back on.
    void planComputedMatmul(std::size_t i) {
        Step& step = plan_.steps[i];
        const auto xDims = declaredDims(operand(step, "x")), yDims = declaredDims(operand(step, "y"));
        const auto tx = constantFlag(step, "transpose_x", false), ty = constantFlag(step, "transpose_y", false);
        if (!xDims || !yDims || !tx || !ty || xDims->size() < 3 || yDims->size() != xDims->size() || !isStatic(*xDims) ||
            !isStatic(*yDims)) {
            return;
        }
        // Products of integer tensors keep their kernel.
        const ElementType type = slot(step.outputs[0]).type.elementType;
        if (type != ElementType::fp16 && type != ElementType::fp32) return;
        const PrecisionChoice choice = precisionOf(step.outputs[0]);
        // Declared dimensions come from the file: a product of them that overflows is no plan.
        const auto rowCount = checkedProduct(std::span(xDims->data(), xDims->size() - 1));
        if (!rowCount) return;
        const std::int64_t rows = *rowCount;
        const std::int64_t k = (*xDims)[xDims->size() - 1];
        const std::int64_t n = *ty ? (*yDims)[yDims->size() - 2] : (*yDims)[yDims->size() - 1];
        if (!worthConstantProduct(rows, k, n)) return;
        step.prepared = std::make_shared<ComputedMatmul>(step.kernel, *tx, *ty, choice.precision);
        const bool reduced = choice.precision == ConstantProduct::Precision::bfloat16;
        count(std::string(reduced ? "bfloat16" : "float32") + " products of two computed tensors on oneDNN", choice, reduced);
    }

    // Reads a constant integer-list operand (absent: `fallback` repeated); nullopt when it is
    // computed or not `count` long.
    std::optional<std::vector<std::int64_t>> constantInts(const Step& step, const char* name, std::size_t count,
                                                          std::int64_t fallback) const {
        if (operand(step, name) < 0) return std::vector<std::int64_t>(count, fallback);
        const Tensor* t = constantOperand(step, name);
        if (t == nullptr || t->dtype() == DType::string || static_cast<std::size_t>(t->count()) != count) return std::nullopt;
        std::vector<std::int64_t> values;
        for (std::int64_t e = 0; e < t->count(); ++e) values.push_back(static_cast<std::int64_t>(t->valueAt(e)));
        return values;
    }

    void planConv(std::size_t i) {
        const Step& step = plan_.steps[i];
        const auto rows = quantizedRows(operand(step, "weight"));
        const Tensor* w = rows ? nullptr : constantOperand(step, "weight");
        const int x = operand(step, "x");
        if (!rows && (w == nullptr || w->dtype() != DType::float32)) return;
        const Dims wShape = rows ? rows->shape() : w->shape();
        if (x < 0 || constant(x) || wShape.size() < 3) return;
        bool pointwise = true;
        for (int a = 2; a < wShape.size(); ++a) pointwise = pointwise && wShape[a] == 1;
        const auto xDims = declaredDims(x);
        if (!xDims || static_cast<int>(xDims->size()) != wShape.size()) return;
        // An absent operand passes, since its default is the allowed value. One computed at run
        // time fails, as its value is not known while planning.
        const auto allAre = [&](const char* name, std::int64_t allowed) {
            if (operand(step, name) < 0) return true;
            const Tensor* t = constantOperand(step, name);
            if (t == nullptr || t->dtype() == DType::string) return false;
            for (std::int64_t e = 0; e < t->count(); ++e) {
                if (static_cast<std::int64_t>(t->valueAt(e)) != allowed) return false;
            }
            return true;
        };
        pointwise = pointwise && allAre("groups", 1) && allAre("strides", 1) && allAre("pad", 0);
        if (pointwise && operand(step, "pad_type") >= 0) {
            const Tensor* padType = constantOperand(step, "pad_type");
            if (padType == nullptr || padType->dtype() != DType::string || padType->strings().size() != 1) return;
            const std::string& p = padType->strings()[0];
            // With a window of 1 and stride 1 all four types pad nothing: "same" needs (in - 1) +
            // 1 - in = 0 elements, and custom padding was checked to be zero above.
            pointwise = p == "valid" || p == "same" || p == "same_lower" || p == "custom";
        }
        // planConvolution() reads the weight as whole floats, so a weight that could have been
        // opened by rows is decoded there.
        if (!pointwise) return planConvolution(i, false);
        const Tensor* bias = constantOperand(step, "bias");
        const std::int64_t n = wShape[0], k = wShape[1];
        if (operand(step, "bias") >= 0 && (bias == nullptr || bias->dtype() != DType::float32 || bias->count() != n)) return;
        Epilogue epilogue;
        if (bias) epilogue.bias.assign(bias->f(), bias->f() + n);
        // The trailing axes of the weight are all 1, so [N, K, 1] occupies memory exactly as [N,
        // K] does and the view of a linear weight fits.
        finish(i, Form::channels, x, Weights{rows ? nullptr : w->f(), MatrixView{1, k}, rows}, k, n, std::move(epilogue));
    }

    // A convolution with a window (or a transposed one) whose weights and window parameters
    // are constant, over one or two spatial axes, on oneDNN. Depthwise convolutions keep their
    // kernel, whose loops are faster for them.
    void planConvolution(std::size_t i, bool transposed) {
        Step& step = plan_.steps[i];
        const Tensor* w = constantOperand(step, "weight");
        const int x = operand(step, "x");
        if (w == nullptr || x < 0 || constant(x) || w->dtype() != DType::float32 || w->rank() < 3 || w->rank() > 4) return;
        const auto xDims = declaredDims(x);
        const std::size_t spatial = static_cast<std::size_t>(w->rank() - 2);
        if (!xDims || xDims->size() != spatial + 2) return;
        // Padding fixed only at run time cannot be planned; an absent operand is fine and takes
        // its default below.
        for (const char* name : {"pad", "pad_type", "output_shape"}) {
            if (operand(step, name) >= 0 && constantOperand(step, name) == nullptr) return;
        }
        const auto groups = constantInts(step, "groups", 1, 1);
        const auto strides = constantInts(step, "strides", spatial, 1), dilations = constantInts(step, "dilations", spatial, 1);
        if (!groups || !strides || !dilations || (*groups)[0] < 1) return;
        ConstantConvolution::Shape shape;
        shape.transposed = transposed;
        shape.spatial = static_cast<int>(spatial);
        shape.groups = (*groups)[0];
        // A convolution's weight is [out, in / groups, window], a transposed one's [in, out /
        // groups, window]. With 4 groups a weight [64, 8, 3] means 32 channels in and 64 out, or
        // 64 in and 32 out when transposed.
        shape.inChannels = transposed ? w->dim(0) : w->dim(1) * shape.groups;
        shape.outChannels = transposed ? w->dim(1) * shape.groups : w->dim(0);
        std::int64_t taps = 1;
        for (std::size_t a = 0; a < spatial; ++a) {
            shape.kernel[a] = w->dim(static_cast<int>(a) + 2);
            shape.stride[a] = (*strides)[a];
            shape.dilation[a] = (*dilations)[a];
            if (shape.stride[a] < 1 || shape.dilation[a] < 1) return;
            taps *= shape.kernel[a];
        }
        const std::int64_t inPerGroup = shape.inChannels / shape.groups, outPerGroup = shape.outChannels / shape.groups;
        // An open channel count in the declaration is accepted; a known one has to match the
        // weight.
        if (shape.inChannels % shape.groups != 0 || ((*xDims)[1] >= 0 && (*xDims)[1] != shape.inChannels)) return;
        if (inPerGroup == 1 && outPerGroup == 1) return;
        // Counts the weights: 16 outputs by 8 inputs by 9 taps is 1152 and keeps its kernel, while
        // 32 outputs make 2304 and go on.
        if (shape.outChannels * inPerGroup * taps < 2048) return;
        const Tensor* bias = constantOperand(step, "bias");
        if (operand(step, "bias") >= 0 && (bias == nullptr || bias->dtype() != DType::float32 || bias->count() != shape.outChannels)) return;
        Epilogue epilogue;
        if (bias) epilogue.bias.assign(bias->f(), bias->f() + shape.outChannels);
        const auto padValues = constantInts(step, "pad", 2 * spatial, 0);
        std::string padType = "valid";
        if (const Tensor* t = constantOperand(step, "pad_type"); t != nullptr && t->dtype() == DType::string && t->strings().size() == 1) {
            padType = t->strings()[0];
        }
        // One channel in, frames overlapping by less than three quarters (a short-time
        // transform): a product over the frames read in place, every frame one row.
        const bool unpadded = padType == "valid" || (padType == "custom" && padValues && (*padValues)[0] == 0 && (*padValues)[1] == 0);
        // The limit is inclusive: a window of 1024 with stride 256 is taken as frames, one of 1025
        // is not and becomes an ordinary convolution.
        if (!transposed && spatial == 1 && shape.inChannels == 1 && shape.groups == 1 && shape.dilation[0] == 1 && unpadded &&
            shape.kernel[0] <= 4 * shape.stride[0]) {
            // The weight [N, 1, K] is read as [N, K]. If finish() finds the product not worth
            // preparing, the step keeps its own kernel; the convolution path below is not tried.
            return finish(i, Form::frames, x, Weights{w->f(), MatrixView{1, shape.kernel[0]}, nullptr}, shape.kernel[0],
                          shape.outChannels, std::move(epilogue), shape.stride[0]);
        }
        // The call the layout is made for: the declared sizes (a guess where they are open),
        // padded as the operation would pad them.
        ConstantConvolution::Call hint;
        hint.batches = std::max<std::int64_t>((*xDims)[0], 1);
        for (std::size_t a = 0; a < spatial; ++a) {
            const std::int64_t declared = (*xDims)[a + 2];
            const std::int64_t in = declared > 0 ? declared : (a == 0 ? 1024 : 64);
            // The input span one output sees: a window of 3 with dilation 2 reaches over 5
            // elements.
            const std::int64_t reach = (shape.kernel[a] - 1) * shape.dilation[a] + 1;
            std::int64_t before = 0, after = 0;
            if (padType == "custom" && padValues) {
                before = (*padValues)[2 * a];
                after = (*padValues)[2 * a + 1];
            } else if (padType == "same" || padType == "same_lower") {
                // "Same" padding aims at ceil(in / stride) outputs. For in = 100, stride 2 and
                // reach 5 that is 50, so 49 * 2 + 5 - 100 = 3 elements are added: 1 before and 2
                // after, or 2 before and 1 after for "same_lower".
                const std::int64_t total = transposed ? std::max<std::int64_t>(0, reach - shape.stride[a])
                                                      : std::max<std::int64_t>(0, ((in + shape.stride[a] - 1) / shape.stride[a] - 1) * shape.stride[a] + reach - in);
                before = padType == "same_lower" ? total - total / 2 : total / 2;
                after = total - before;
            }
            hint.in[a] = in;
            hint.padBefore[a] = before;
            hint.padAfter[a] = after;
            // The sizes follow from the padding: (100 + 3 - 5) / 2 + 1 = 50 in the example above.
            // A transposed convolution runs the formula backwards, so in = 50, stride 2 and reach
            // 4 with 2 elements of padding give 98 + 4 - 2 = 100.
            hint.out[a] = transposed ? (in - 1) * shape.stride[a] + reach - before - after : (in + before + after - reach) / shape.stride[a] + 1;
            if (hint.out[a] < 1) return;
        }
        const PrecisionChoice choice = precisionOf(step.outputs[0]);
        const bool reduced = choice.precision == ConstantProduct::Precision::bfloat16;
        ProductShape productShape;
        productShape.form = Form::channels;
        productShape.layoutFixed = true;
        // Followers are gathered into locals, and the steps stay untouched until the kernel
        // exists. When oneDNN cannot run the convolution, returning leaves the step and its
        // followers as they were.
        std::vector<std::size_t> folded;
        int out = step.outputs[0], residual = -1;
        foldFollowers(i, out, epilogue, productShape, residual, folded);
        std::shared_ptr<const PreparedKernel> prepared;
        try {
            prepared = prepareConvolution(w->f(), shape, std::move(epilogue), choice.precision, hint);
        } catch (const MilError& e) {
            // Only an unsupported operation falls back to the step's own kernel; any other error
            // ends the load.
            if (e.kind() != MilError::Kind::unsupportedOperation) throw;
            return;
        }
        step.prepared = std::move(prepared);
        // Weight and bias now live in the prepared kernel, so their bindings go and their
        // constants may be freed. The remaining operands stay bound.
        std::vector<OperandBinding> kept;
        for (OperandBinding& b : step.operands) {
            if (b.name == "weight" || b.name == "bias") {
                if (b.slots.size() == 1) release(b.slots[0]);
                continue;
            }
            kept.push_back(std::move(b));
        }
        step.operands = std::move(kept);
        if (residual >= 0) step.operands.push_back(OperandBinding{"residual", {residual}, false});
        // The step now writes the slot of the last folded follower. The slots in between have no
        // writer any more, which is allowed because each had a folded step as its only reader.
        step.outputs = {out};
        step.declaredShapes.clear();
        if (const auto dims = declaredDims(out); dims && isStatic(*dims)) step.declaredShapes.emplace_back(0, Dims(dims->begin(), dims->end()));
        for (std::size_t f : folded) removed_.insert(f);
        summary_.folded += static_cast<int>(folded.size());
        count(std::string(reduced ? "bfloat16" : "float32") + (transposed ? " transposed" : "") + " convolutions on oneDNN", choice, reduced);
    }

    // A product's constant operand: floats through a view, or 8-bit rows laid out as they are read.
    struct Weights {
        // Either `data` with `view` or `rows` is used. `data` is borrowed from the plan's constant
        // and has to stay valid until the product has been built from it.
        const float* data = nullptr;
        MatrixView view;
        std::shared_ptr<const QuantizedRows> rows;
    };

    // The common end of linear, matmul, pointwise and framed products: judges whether preparing
    // pays, folds what surrounds the step, builds the product and rewires the step to it. The
    // early returns come before anything is changed.
    void finish(std::size_t i, Form form, int x, const Weights& weights, std::int64_t k, std::int64_t n, Epilogue epilogue,
                std::int64_t frameStride = 1) {
        Step& step = plan_.steps[i];
        ProductShape shape;
        shape.form = form;
        shape.frameStride = frameStride;
        shape.layoutFixed = form == Form::frames;
        // Rows the layout is chosen for: the declared rows when known.
        std::int64_t rowsHint = 128;
        if (const auto dims = declaredDims(x); dims && isStatic(*dims) && !dims->empty()) {
            const auto elements = checkedProduct(*dims);
            if (!elements) return;
            const std::int64_t count = *elements;
            // These are the rows of one product call. For rows, [2, 50, 80] with K = 80 counts
            // 100; for channels, [1, 64, 200] with K = 64 counts 200, and the batch is divided out
            // because run() makes one call per entry.
            rowsHint = form == Form::rows     ? count / std::max<std::int64_t>(k, 1)
                       : form == Form::frames ? std::max<std::int64_t>((dims->back() - k) / frameStride + 1, 1)
                                              : count / std::max<std::int64_t>((*dims)[0] * k, 1);
        }
        if (!worthConstantProduct(rowsHint, k, n)) return;
        PrecisionChoice choice = precisionOf(step.outputs[0]);
        std::vector<std::size_t> folded;
        // A transpose that only feeds the product: read its input instead.
        int source = x;
        const int p = producer_[static_cast<std::size_t>(x)];
        // If the producer was already folded into an earlier product, that product writes x
        // directly and the folded step's own input may never be written, so it must not be looked
        // through.
        if (p >= 0 && readers_[static_cast<std::size_t>(x)] == 1 && !removed_.count(static_cast<std::size_t>(p))) {
            const Step& before = plan_.steps[static_cast<std::size_t>(p)];
            const int input = operand(before, "x");
            // Frames are excluded because they are read in place along consecutive samples.
            if (input >= 0 && form != Form::frames && before.kind == Step::Kind::kernel && !before.prepared && swapsLastTwo(before, input) &&
                (form == Form::channels || declaredDims(x)->size() == 3)) {
                shape.sourceTransposed = true;
                source = input;
                folded.push_back(static_cast<std::size_t>(p));
            }
        }
        int out = step.outputs[0];
        int residual = -1;
        // This has to come before the product is built, since the epilogue is handed over to its
        // constructor.
        foldFollowers(i, out, epilogue, shape, residual, folded);
        auto product = weights.rows ? std::make_unique<ConstantProduct>(*weights.rows, std::move(epilogue), choice.precision,
                                                                        ThreadPool::shared(), rowsHint, 0, processor_)
                                    : std::make_unique<ConstantProduct>(weights.data, weights.view, k, n, std::move(epilogue),
                                                                        choice.precision, ThreadPool::shared(), rowsHint, 0, processor_);
        if (weights.rows) weights.rows->dropAllPages();
        const bool reduced = product->precision() == ConstantProduct::Precision::bfloat16;
        // The product may settle on another precision than the one asked for; the summary reports
        // what actually runs.
        if (product->precision() != choice.precision) {
            choice.reason = "declared float16; few rows: float32 arithmetic on the stored weights costs the same";
        }
        count(product->description(), choice, reduced);
        step.prepared = std::make_shared<FusedProduct>(shape, std::move(product));
        // The weights, bias and flags are all contained in the product by now, so their constants
        // can be freed. The loop needs the old bindings and therefore runs before they are
        // cleared.
        for (const OperandBinding& b : step.operands) {
            if (b.slots.size() == 1 && b.name != "x") release(b.slots[0]);
        }
        step.operands.clear();
        step.operands.push_back(OperandBinding{"x", {source}, false});
        if (residual >= 0) step.operands.push_back(OperandBinding{"residual", {residual}, false});
        step.outputs = {out};
        step.declaredShapes.clear();
        if (const auto dims = declaredDims(out); dims && isStatic(*dims)) step.declaredShapes.emplace_back(0, Dims(dims->begin(), dims->end()));
        // Covers a folded source transpose before step i as well as the followers after it.
        for (std::size_t f : folded) removed_.insert(f);
        summary_.folded += static_cast<int>(folded.size());
    }

    // Followers of step i's result `out`, while each is the only reader of what came before:
    // folded into the epilogue, their steps listed in `folded`, `out` moved to the last one's.
    void foldFollowers(std::size_t i, int& out, Epilogue& epilogue, ProductShape& shape, int& residual,
                       std::vector<std::size_t>& folded) const {
        // For linear → add of a constant row → gelu → add of a computed tensor, three rounds fill
        // bias, activation and residual, and `out` ends at the last add's result. The first step
        // that does not fit ends the chain.
        while (true) {
            const int j = soleReader(out, i);
            if (j < 0) break;
            const Step& next = plan_.steps[static_cast<std::size_t>(j)];
            // The fused step writes a single result of one type, so a follower that declares
            // another type stays separate.
            if (next.outputs.size() != 1 || slot(next.outputs[0]).type.elementType != slot(out).type.elementType) break;
            if (!fold(next, out, epilogue, shape, residual, i)) break;
            folded.push_back(static_cast<std::size_t>(j));
            out = next.outputs[0];
        }
    }

    // Folds `next` (reading `out`) into the epilogue when it can; false leaves it alone.
    bool fold(const Step& next, int out, Epilogue& e, ProductShape& shape, int& residual, std::size_t productStep) const {
        static const std::pair<const char*, Epilogue::Activation> activations[] = {
            {"relu", Epilogue::Activation::relu}, {"silu", Epilogue::Activation::silu},
            {"sigmoid", Epilogue::Activation::sigmoid}, {"tanh", Epilogue::Activation::tanh}};
        // The epilogue runs in a fixed order: bias, activation, scale, residual, then possibly a
        // relu. A follower may be folded only if it comes next in that order. A scale folded
        // before an activation, for instance, blocks it, since f(s · y) is not s · f(y).
        const bool onlyBiasSoFar = e.activation == Epilogue::Activation::none && e.scale == 1.0f && residual < 0;
        // A residual block's relu of the sum ends a convolution's epilogue.
        if (next.type == "relu" && residual >= 0 && shape.layoutFixed && shape.form == Form::channels && !e.reluAfterResidual) {
            if (operand(next, "x") != out || next.operands.size() != 1) return false;
            e.reluAfterResidual = true;
            return true;
        }
        for (const auto& [name, activation] : activations) {
            if (next.type == name) {
                if (!onlyBiasSoFar || operand(next, "x") != out || next.operands.size() != 1) return false;
                e.activation = activation;
                return true;
            }
        }
        if (next.type == "leaky_relu") {
            if (!onlyBiasSoFar || operand(next, "x") != out) return false;
            const Tensor* alpha = constantOperand(next, "alpha");
            // A slope computed at run time or given per channel keeps the step apart, because the
            // epilogue holds a single number.
            if (operand(next, "alpha") >= 0 && (alpha == nullptr || alpha->dtype() != DType::float32 || alpha->count() != 1)) return false;
            e.activation = Epilogue::Activation::leakyRelu;
            e.alpha = alpha ? alpha->f()[0] : 0.01f;
            return true;
        }
        if (next.type == "gelu") {
            if (!onlyBiasSoFar || operand(next, "x") != out) return false;
            const Tensor* mode = constantOperand(next, "mode");
            if (operand(next, "mode") >= 0 && (mode == nullptr || mode->dtype() != DType::string || mode->strings().size() != 1)) return false;
            // An unknown mode is refused below, which leaves the step to its own kernel.
            const std::string m = mode ? mode->strings()[0] : "EXACT";
            if (m == "EXACT") e.activation = Epilogue::Activation::geluExact;
            else if (m == "TANH_APPROXIMATION") e.activation = Epilogue::Activation::geluTanh;
            else if (m == "SIGMOID_APPROXIMATION") e.activation = Epilogue::Activation::geluSigmoid;
            else return false;
            return true;
        }
        if (next.type != "mul" && next.type != "add" && next.type != "transpose") return false;
        if (next.type == "transpose") {
            // Only the layout of the stores changes; an added tensor is read in the final layout.
            if (residual >= 0 || shape.outputTransposed || shape.layoutFixed || !swapsLastTwo(next, out)) return false;
            shape.outputTransposed = true;
            return true;
        }
        const int a = operand(next, "x"), b = operand(next, "y");
        // Exactly one operand must be the product's result. Which side it is on does not matter,
        // as both operations commute.
        if (next.operands.size() != 2 || (a != out && b != out) || a == b) return false;
        const int other = a == out ? b : a;
        const Tensor* c = constant(other);
        if (next.type == "mul") {
            // Successive scalar factors multiply together: 0.5 and 0.5 become 0.25. After a
            // residual a factor would have to scale the added tensor too, so it is refused.
            if (c == nullptr || c->dtype() != DType::float32 || c->count() != 1 || residual >= 0) return false;
            e.scale *= c->f()[0];
            return true;
        }
        // add: a constant row becomes bias, a computed tensor of the same shape the residual.
        if (c != nullptr) {
            // The constant must lie along the output columns. For N = 256, [256] and [1, 1, 256]
            // fold, while [256, 1] has the right count but broadcasts along another axis.
            if (!onlyBiasSoFar || shape.form != Form::rows || shape.outputTransposed || c->dtype() != DType::float32 || c->count() != static_cast<std::int64_t>(biasWidth(out)) ||
                c->dim(-1) != c->count()) {
                return false;
            }
            // The values add to a bias the product already has, so a linear bias of 1 followed by
            // an added 2 becomes 3. Without a bias the sum starts from zeros.
            if (e.bias.empty()) e.bias.assign(static_cast<std::size_t>(c->count()), 0.0f);
            for (std::int64_t q = 0; q < c->count(); ++q) e.bias[static_cast<std::size_t>(q)] += c->f()[q];
            return true;
        }
        if (residual >= 0) return false;
        const auto mine = declaredDims(out), theirs = declaredDims(other), result = declaredDims(next.outputs[0]);
        // All three shapes must be known and equal, which rules out broadcasting in either
        // direction.
        if (!mine || !theirs || !result || !isStatic(*mine) || *mine != *theirs || *mine != *result) return false;
        if (slot(other).type.elementType != slot(out).type.elementType) return false;
        const int made = producer_[static_cast<std::size_t>(other)];
        // The fused step runs at the product's position. With the product at step 5, a tensor made
        // by step 7 is refused; inputs and other values without a recorded producer have -1 and
        // pass.
        if (made >= static_cast<int>(productStep)) return false;  // computed after the product: not there yet
        residual = other;
        e.residual = true;
        return true;
    }

    // Columns of the product feeding `out` for a bias row: only the rows form has them last.
    std::size_t biasWidth(int out) const {
        // An open last dimension gives 0, which the length of a non-empty constant does not match.
        const auto dims = declaredDims(out);
        return dims && !dims->empty() && dims->back() > 0 ? static_cast<std::size_t>(dims->back()) : 0;
    }

    PrecisionChoice precisionOf(int out) const {
        // Callers pass the product's own result slot, so the type declared there decides, not the
        // type of x.
        return choosePrecision(slot(out).type.elementType, reducedPrecision_, processor_);
    }

    // One more prepared product of this kind.
    void count(const std::string& kind, const PrecisionChoice& choice, bool reduced) {
        ++summary_.products;
        if (reduced) ++summary_.reducedPrecision;
        // The reason is part of the key, so the same kind of product chosen for different reasons
        // is counted apart.
        ++summary_.kinds[kind + " (" + choice.reason + ")"];
    }

    Plan& plan_;
    bool reducedPrecision_;
    ProcessorFeatures processor_;
    // Uses of each slot, with 2 added for plan and block outputs. The counts remain right as steps
    // are folded, because the fused step reads the outside values in place of the folded ones.
    std::vector<int> readers_;
    // For each slot the index of the top-level step that wrote it originally, even after that step
    // has been folded into another; check removed_ before relying on the step.
    std::vector<int> producer_;
    // Indices of folded steps; soleReader() and the main loop pass over them.
    std::set<std::size_t> removed_;
    ProductPlanSummary summary_;
};

}  // namespace

// bfloat16 needs all three: a float16 declaration, permission in the options and native support.
// The tests run in that order and the first that fails supplies the reason the summary shows.
PrecisionChoice choosePrecision(ElementType declared, bool reducedPrecision, const ProcessorFeatures& processor) {
    using Precision = ConstantProduct::Precision;
    if (declared != ElementType::fp16) return {Precision::float32, "declared float32"};
    if (!reducedPrecision) return {Precision::float32, "declared float16, 16-bit products not allowed"};
    if (!processor.multipliesBfloat16()) {
        return {Precision::float32, "declared float16, no native bfloat16 products on " + processor.name()};
    }
    return {Precision::bfloat16, "declared float16, native bfloat16 products on " + processor.name()};
}

// Edits the plan in place, including its steps and constants. Steps that already have a prepared
// kernel are passed over.
ProductPlanSummary planProducts(ProgramModel::Plan& plan, const ProgramOptions& options) {
    return ProductPlanner(plan, options).run();
}

}  // namespace coreml
