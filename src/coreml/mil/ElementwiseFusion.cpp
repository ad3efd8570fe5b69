/*
 * Rewrites a program plan so that neighbouring element-wise steps of one result shape, and
 * instance norms of that shape, become a single kernel that works through rows in chunks of 512
 * floats. Fuser collects such steps, turns them into a small register program and puts a prepared
 * FusedElementwise step in their place. At execution that kernel binds its operands, computes norm
 * coefficients per row, then interprets the program chunk by chunk on several threads and copies
 * the surviving registers to the outputs. A second pass, after the plan is rebuilt, moves a run
 * with one reader into the convolution that reads it, through FusedPrologue. Reader counts decide
 * which values leave a run, so they are taken before each pass.
 */
#include "coreml/mil/ElementwiseFusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "coreml/mil/ops/ConvolutionProduct.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

using Plan = ProgramModel::Plan;
using Step = Plan::Step;

// instanceNorm has no row in the table below, so entryFor cannot return it; fuse sets it directly,
// and compute handles it apart from the others.
enum class Code : std::uint8_t {
    add, sub, mul, div, maximum, minimum,                                                // binary
    sin, cos, exp, tanh, sigmoid, silu, relu, leakyRelu, elu, abs, sqrt, square, rsqrt, log,  // unary
    instanceNorm  // an input's rows normalised: the coefficients of each row come first
};

// Describes how a step type becomes an instruction. When the step has no operand named by
// `parameter`, `fallback` is used: a leaky_relu without alpha runs with 0.01. A binary entry needs
// operands x and y, a unary one only x.
struct Entry {
    const char* type;
    Code code;
    bool binary;
    const char* parameter;  // a constant scalar operand, or null
    float fallback;
};

constexpr Entry entries[] = {
    {"add", Code::add, true, nullptr, 0},          {"sub", Code::sub, true, nullptr, 0},
    {"mul", Code::mul, true, nullptr, 0},          {"real_div", Code::div, true, nullptr, 0},
    {"maximum", Code::maximum, true, nullptr, 0},  {"minimum", Code::minimum, true, nullptr, 0},
    {"sin", Code::sin, false, nullptr, 0},         {"cos", Code::cos, false, nullptr, 0},
    {"exp", Code::exp, false, nullptr, 0},         {"tanh", Code::tanh, false, nullptr, 0},
    {"sigmoid", Code::sigmoid, false, nullptr, 0}, {"silu", Code::silu, false, nullptr, 0},
    {"relu", Code::relu, false, nullptr, 0},       {"leaky_relu", Code::leakyRelu, false, "alpha", 0.01f},
    {"elu", Code::elu, false, "alpha", 1.0f},      {"abs", Code::abs, false, nullptr, 0},
    {"sqrt", Code::sqrt, false, nullptr, 0},       {"square", Code::square, false, nullptr, 0},
    {"rsqrt", Code::rsqrt, false, "epsilon", 1e-12f}, {"log", Code::log, false, "epsilon", 1e-45f},
};

// Null means the type cannot join a run, unless normCandidate accepts the step by its own rules.
const Entry* entryFor(const std::string& type) {
    for (const Entry& e : entries) {
        if (type == e.type) return &e;
    }
    return nullptr;
}

// Where an instruction's operand comes from: a register of the run, an input of the step
// (read through its broadcast), or an immediate constant.
struct Source {
    // `index` is a register number for reg and a position in the step's operand tuple for input;
    // `value` counts only for immediate. A default Source is therefore the constant 0, which is
    // what a unary instruction carries as its unused `b`.
    enum class Kind : std::uint8_t { reg, input, immediate };
    Kind kind = Kind::immediate;
    int index = 0;
    float value = 0;
};

// One operation of the register program. `target` may equal the register of `a` or `b`, because
// fuse hands the register of a value read for the last time to the result.
struct Instruction {
    Code code;
    int target;  // register
    Source a, b;
    float parameter = 0;
    int norm = -1;  // instanceNorm: its entry among the step's norms
};

// An instance norm of a rank-3 input [N, C, L] inside a run: the whole row is needed for its
// coefficients, so they are computed before the run's chunks, per row.
struct Norm {
    int input = 0;
    float epsilon = 1e-5f;
    std::vector<float> gamma, beta;  // per channel, or empty: 1 and 0
};

// Floats per register: a chunk of a row, kept in the first-level cache through the run.
constexpr std::int64_t chunk = 512;
// Results smaller than this stay in the cache between the operations' own passes anyway.
constexpr std::int64_t minimumElements = 16384;

// A chunk's operand: a pointer to n values, or one value for all of them.
struct Lane {
    // A null pointer is what selects `value`; when `data` is set, `value` is ignored.
    const float* data = nullptr;
    float value = 0;
};

// A broadcast operand goes through `f` once and the result fills the chunk. `out` may be the same
// memory as a.data, since element k is read before it is written and no other element is touched.
template <typename F>
inline void unaryLoop(const Lane& a, float* out, std::int64_t n, F f) {
    if (a.data) {
        for (std::int64_t k = 0; k < n; ++k) out[k] = f(a.data[k]);
    } else {
        const float v = f(a.value);
        for (std::int64_t k = 0; k < n; ++k) out[k] = v;
    }
}

// Vector kernels read a pointer: a broadcast value is spread first.
inline const float* spread(const Lane& a, float* scratch, std::int64_t n) {
    if (a.data) return a.data;
    std::fill(scratch, scratch + n, a.value);
    return scratch;
}

void arithmetic(vectormath::Arithmetic op, const Lane& a, const Lane& b, float* out, std::int64_t n) {
    vectormath::arithmetic(op, a.data, a.value, b.data, b.value, out, n);
}

// Runs one instruction over n values. The output may be the very register that holds an operand,
// so an implementation added here must read element k of its operands before it writes element k.
void execute(const Instruction& in, const Lane& a, const Lane& b, float* out, std::int64_t n) {
    using vectormath::Arithmetic;
    switch (in.code) {
        case Code::add: return arithmetic(Arithmetic::add, a, b, out, n);
        case Code::sub: return arithmetic(Arithmetic::sub, a, b, out, n);
        case Code::mul: return arithmetic(Arithmetic::mul, a, b, out, n);
        case Code::div: return arithmetic(Arithmetic::div, a, b, out, n);
        case Code::maximum: return arithmetic(Arithmetic::maximum, a, b, out, n);
        case Code::minimum: return arithmetic(Arithmetic::minimum, a, b, out, n);
        case Code::sin: return vectormath::sin(spread(a, out, n), out, n);
        case Code::cos: return vectormath::cos(spread(a, out, n), out, n);
        case Code::exp: return vectormath::exp(spread(a, out, n), out, n);
        case Code::tanh: return vectormath::tanh(spread(a, out, n), out, n);
        case Code::sigmoid: return vectormath::sigmoid(spread(a, out, n), out, n);
        case Code::silu: return vectormath::silu(spread(a, out, n), out, n);
        case Code::relu: return vectormath::relu(spread(a, out, n), out, n);
        case Code::leakyRelu: return vectormath::leakyRelu(spread(a, out, n), out, n, in.parameter);
        case Code::elu: return vectormath::elu(spread(a, out, n), out, n, in.parameter);
        case Code::abs: return unaryLoop(a, out, n, [](float v) { return std::fabs(v); });
        case Code::sqrt: return unaryLoop(a, out, n, [](float v) { return std::sqrt(v); });
        // Both operands are the same lane, so a broadcast value stays a single value here too.
        case Code::square: return arithmetic(Arithmetic::mul, a, a, out, n);
        // Epsilon is added under the root, which keeps a zero input finite: with the fallback
        // 1e-12, an input of 0 gives about 1e6.
        case Code::rsqrt: {
            const float eps = in.parameter;
            return unaryLoop(a, out, n, [eps](float v) { return 1.0f / std::sqrt(v + eps); });
        }
        // The fallback 1e-45f rounds to the smallest positive float, so unless subnormals are
        // flushed to zero, an input of 0 gives about -103 instead of minus infinity. For ordinary
        // inputs the addition changes nothing.
        case Code::log: {
            const float eps = in.parameter;
            return unaryLoop(a, out, n, [eps](float v) { return std::log(v + eps); });
        }
        case Code::instanceNorm: return;  // the caller applies the row's coefficients
    }
}

// The kernel a fused step runs. Its members are not changed after construction, so what varies
// between calls sits in a Binding and in per-thread storage; that lets run and FusedPrologue share
// one object.
class FusedElementwise final : public PreparedKernel {
public:
    FusedElementwise(Dims shape, std::vector<Instruction> program, int registers, int inputs, std::vector<int> outputs,
                     std::vector<Norm> norms)
        : shape_(shape), program_(std::move(program)), registers_(registers), inputs_(inputs), outputs_(std::move(outputs)),
          norms_(std::move(norms)) {}

    const Dims& shape() const { return shape_; }
    std::size_t outputCount() const { return outputs_.size(); }

    // One call's operands (the tuple `operand`) and the rows' norm coefficients.
    struct Binding {
        // The pointer refers to the operand tensor's own memory, so a Binding may be used only
        // while the call's tensors are alive and unchanged. A zero stride marks a dimension along
        // which the operand is broadcast.
        struct Bound {
            const float* data;
            Dims strides;
        };
        std::vector<Bound> inputs;
        // Laid out norm by norm: row r of norm j is at j * rows + r. Stays empty when the run has
        // no norm.
        std::vector<vectormath::RowAffine> coefficients;  // per norm, per row
        std::int64_t rows = 0, inner = 1;
    };

    // Splits the shape into rows along the last dimension and checks the real tensors against it,
    // since the plan was fused from declared types only. For shape [2, 3, 1000] `inner` is 1000
    // and `rows` is 6. A last dimension of 0 gives 0 rows, which avoids a division by zero.
    Binding bind(const OpContext& ctx, std::string_view operand) const {
        const int rank = shape_.size();
        Binding b;
        b.inner = rank == 0 ? 1 : shape_.back();
        b.rows = b.inner == 0 ? 0 : shape_.product() / b.inner;
        b.inputs.reserve(static_cast<std::size_t>(inputs_));
        for (int k = 0; k < inputs_; ++k) {
            const Tensor& t = ctx.tupleItem(operand, k);
            if (t.dtype() != DType::float32 || t.rank() > rank) ctx.fail("operand " + t.shape().toString() + " does not fit " + shape_.toString());
            for (int a = 0; a < t.rank(); ++a) {
                // Dimensions are aligned from the right: for an operand of shape [3, 1] under [2,
                // 3, 1000], a = 0 is compared with shape_[1] and a = 1 with shape_[2], where the
                // size 1 broadcasts.
                const std::int64_t d = t.dim(a), target = shape_[a + rank - t.rank()];
                if (d != 1 && d != target) ctx.fail("operand " + t.shape().toString() + " does not broadcast to " + shape_.toString());
            }
            b.inputs.push_back({t.f(), broadcastStrides(t.shape(), shape_)});
        }
        // Leaving on zero rows matters for norms as well: their code takes a remainder by the
        // channel count, which may be the dimension that is 0.
        if (norms_.empty() || b.rows == 0) return b;
        // Each normalised input's row coefficients, as the instance norm kernel computes them.
        b.coefficients.resize(norms_.size() * static_cast<std::size_t>(b.rows));
        // The loop below finds row r at data + r * inner and ignores strides, so a broadcast
        // operand would be read out of bounds. This check stops it before any work is handed to
        // threads.
        for (const Norm& norm : norms_) {
            const Tensor& t = ctx.tupleItem(operand, norm.input);
            if (!(t.shape() == shape_)) ctx.fail("normalised operand " + t.shape().toString() + " is not " + shape_.toString());
        }
        const std::int64_t channels = shape_[1], inner = b.inner, rows = b.rows;
        // Rows are handed out in portions of about 16384 values: 16 rows when a row has 1000
        // values, one row when it has more than 16384. Threads write separate elements of the
        // coefficient table, so they need no lock.
        parallelRange(ctx, rows, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(inner, 1)), [&](std::int64_t begin, std::int64_t end) {
            for (std::size_t j = 0; j < norms_.size(); ++j) {
                const Norm& norm = norms_[j];
                for (std::int64_t r = begin; r < end; ++r) {
                    // Rows run through the channels of the first batch item, then of the next.
                    // With 3 channels, row 7 is item 2, channel 1, so the remainder picks the
                    // channel's gamma and beta.
                    const std::int64_t c = r % channels;
                    b.coefficients[j * static_cast<std::size_t>(rows) + static_cast<std::size_t>(r)] = vectormath::normaliseCoefficients(
                        b.inputs[static_cast<std::size_t>(norm.input)].data + r * inner, inner, norm.epsilon,
                        norm.gamma.empty() ? 1.0f : norm.gamma[static_cast<std::size_t>(c)], norm.beta.empty() ? 0.0f : norm.beta[static_cast<std::size_t>(c)]);
                }
            }
        });
        return b;
    }

    // Where each input's row r starts.
    void rowOffsets(const Binding& b, std::int64_t r, std::int64_t* offsets) const {
        const int rank = shape_.size();
        for (std::size_t i = 0; i < b.inputs.size(); ++i) {
            std::int64_t rest = r, offset = 0;
            for (int a = rank - 2; a >= 0; --a) {
                offset += (rest % shape_[a]) * b.inputs[i].strides[a];
                rest /= shape_[a];
            }
            offsets[i] = offset;
        }
    }

    // The run over row r, columns [c0, c0 + n) (n at most a chunk), into the registers in
    // `storage`; `offsets` from rowOffsets.
    void compute(const Binding& b, std::int64_t r, const std::int64_t* offsets, std::int64_t c0, std::int64_t n, float* storage) const {
        const int rank = shape_.size();
        const auto lane = [&](const Source& s) {
            switch (s.kind) {
                case Source::Kind::reg: return Lane{storage + s.index * chunk, 0};
                case Source::Kind::input: {
                    const Binding::Bound& in = b.inputs[static_cast<std::size_t>(s.index)];
                    const float* at = in.data + offsets[static_cast<std::size_t>(s.index)];
                    // With a last stride of 0 the operand has one value for the whole row, so c0
                    // is not added and the value is passed by itself. Otherwise the row is read as
                    // consecutive floats starting at column c0.
                    return rank > 0 && in.strides[rank - 1] != 0 ? Lane{at + c0, 0} : Lane{nullptr, *at};
                }
                case Source::Kind::immediate: break;
            }
            return Lane{nullptr, s.value};
        };
        for (const Instruction& in : program_) {
            float* target = storage + in.target * chunk;
            if (in.code == Code::instanceNorm) {
                // The coefficients already cover the whole row, so a chunk of it can be normalised
                // alone. They are looked up by norm and by r, whatever part of the row is being
                // computed.
                vectormath::affine(lane(in.a).data, target, n, b.coefficients[static_cast<std::size_t>(in.norm * b.rows + r)]);
            } else {
                execute(in, lane(in.a), lane(in.b), target, n);
            }
        }
    }

    // Output k's register in compute's storage.
    int outputRegister(std::size_t k) const { return outputs_[k]; }
    int registers() const { return registers_; }

    // Output k takes the register outputs_[k], so the step's outputs must be listed in the order
    // fuse recorded them. The outputs get their type and shape before anything else, so an empty
    // result still has the right shape.
    void run(OpContext& ctx) const override {
        std::vector<float*> outs;
        for (int k = 0; k < ctx.outputCount(); ++k) {
            Tensor& out = ctx.output(k);
            out.reset(DType::float32, shape_);
            outs.push_back(out.f());
        }
        const Binding b = bind(ctx, "inputs");
        // Must come before the portion size below is worked out: a row length of 0 would make it
        // divide by zero.
        if (shape_.product() == 0) return;
        const std::int64_t inner = b.inner;
        // Rounds up, so a row of 1000 values makes 2 pieces, of 512 and 488 values.
        const std::int64_t pieces = (inner + chunk - 1) / chunk;
        // Work is split by pieces and not by rows, so even a single long row can be shared between
        // threads. Full chunks go out in portions of 64 tasks, about 32768 values.
        parallelRange(ctx, b.rows * pieces, std::max<std::int64_t>(1, 32768 / std::min(inner, chunk)), [&](std::int64_t begin, std::int64_t end) {
            // Kept per thread between calls to save an allocation each time. Other runs on the
            // same thread share it with their own register counts, so it is resized on each use.
            thread_local std::vector<float> storage;
            storage.resize(static_cast<std::size_t>(registers_ * chunk));
            std::vector<std::int64_t> offsets(b.inputs.size());
            std::int64_t row = -1;
            for (std::int64_t task = begin; task < end; ++task) {
                // With 2 pieces per row of 1000 values, task 3 is row 1 from column 512, and n is
                // min(512, 1000 - 512) = 488.
                const std::int64_t r = task / pieces, c0 = (task % pieces) * chunk, n = std::min(chunk, inner - c0);
                // Successive tasks often stay in one row, so the offsets are worked out again only
                // when the row changes. The start value -1 matches no row and forces the first
                // computation.
                if (r != row) {
                    row = r;
                    rowOffsets(b, r, offsets.data());
                }
                compute(b, r, offsets.data(), c0, n, storage.data());
                for (std::size_t k = 0; k < outs.size(); ++k) {
                    std::memcpy(outs[k] + r * inner + c0, storage.data() + outputs_[k] * chunk, static_cast<std::size_t>(n) * 4);
                }
            }
        });
    }

private:
    Dims shape_;
    std::vector<Instruction> program_;
    int registers_;
    int inputs_;
    std::vector<int> outputs_;  // register of each output
    // Instruction::norm indexes this list, and the coefficient table of a Binding follows the same
    // order.
    std::vector<Norm> norms_;
};

// A run of one result that a convolution reads as its input, computed while the convolution
// gathers it: the result is never written.
class FusedPrologue final : public ConvolutionPrologue {
public:
    explicit FusedPrologue(std::shared_ptr<const FusedElementwise> run) : run_(std::move(run)) {}

    const Dims& shape() const override { return run_->shape(); }

    // The returned function owns the run and the binding through shared pointers, but the operand
    // data stays borrowed from the call's tensors, so it must not be kept beyond that call.
    // Coefficients of norms are computed once here, over whole rows, before any part of a row is
    // asked for.
    InputRows bind(const OpContext& ctx) const override {
        auto binding = std::make_shared<const FusedElementwise::Binding>(run_->bind(ctx, "prologue"));
        const std::int64_t channels = run_->shape()[1];
        return [run = run_, binding, channels](std::int64_t n, std::int64_t c, std::int64_t first, std::int64_t count, float* out) {
            thread_local std::vector<float> storage;
            storage.resize(static_cast<std::size_t>(run->registers() * chunk));
            const std::int64_t r = n * channels + c;
            std::vector<std::int64_t>& offsets = rowOffsetsBuffer(binding->inputs.size());
            run->rowOffsets(*binding, r, offsets.data());
            // Taken after the resize above, which may move the storage.
            const float* result = storage.data() + run->outputRegister(0) * chunk;
            // From a multiple of the vector kernels' groups (eight or sixteen values), as the
            // run's own chunks are: sine treats a group as a whole, so every value comes out
            // as the step computes it.
            const std::int64_t from = first / 16 * 16, to = std::min(binding->inner, (first + count + 15) / 16 * 16);
            for (std::int64_t c0 = from; c0 < to; c0 += chunk) {
                const std::int64_t n0 = std::min(chunk, to - c0);
                run->compute(*binding, r, offsets.data(), c0, n0, storage.data());
                // Cuts the computed chunk down to the requested columns. In the example above lo
                // is 100 and hi is 150, so 50 values go from result + 4 to the start of `out`.
                const std::int64_t lo = std::max(c0, first), hi = std::min(c0 + n0, first + count);
                std::memcpy(out + (lo - first), result + (lo - c0), static_cast<std::size_t>(hi - lo) * 4);
            }
        };
    }

private:
    // The reference is to one buffer per thread, so its contents last only until the next call on
    // that thread.
    static std::vector<std::int64_t>& rowOffsetsBuffer(std::size_t size) {
        thread_local std::vector<std::int64_t> offsets;
        offsets.resize(size);
        return offsets;
    }

    std::shared_ptr<const FusedElementwise> run_;
};

class Fuser {
public:
    explicit Fuser(Plan& plan) : plan_(plan) {}

    // Rebuilds the step list from left to right and returns how many steps disappeared: a run of 5
    // steps counts 4, and each run moved into a convolution counts 1 more. A run of fewer than two
    // steps is not worth a kernel, so step i is passed on unchanged and the search resumes at i +
    // 1.
    int run() {
        countReaders();
        std::vector<Step> result;
        int fused = 0;
        std::size_t i = 0;
        while (i < plan_.steps.size()) {
            std::vector<std::size_t> run, hoisted;
            std::size_t end = i;
            if (candidate(plan_.steps[i])) collectRun(i, run, hoisted, end);
            if (run.size() < 2) {
                result.push_back(std::move(plan_.steps[i]));
                ++i;
                continue;
            }
            // These steps stood between members of the run and read nothing it produces, while a
            // later member may read their results, so they go first and keep their order. They are
            // copied over as they are and do not start a run of their own.
            for (std::size_t h : hoisted) result.push_back(std::move(plan_.steps[h]));
            result.push_back(fuse(run));
            fused += static_cast<int>(run.size()) - 1;
            // Steps looked at after the last member were not taken, so the search resumes directly
            // behind that member and they can still begin a run.
            i = end;
        }
        plan_.steps = std::move(result);
        return fused + intoConvolutions();
    }

private:
    const Plan::Slot& slot(int s) const { return plan_.slots[static_cast<std::size_t>(s)]; }

    // A fused run whose one result only a 1-D convolution reads, as its input, moves into
    // that convolution's gather. Its operands are read later than before; nothing writes them
    // in between (every value is written once; state writes end the search).
    int intoConvolutions() {
        // The counts from the first pass no longer fit: a fused step lists an outside operand once
        // even if several of its members read it.
        countReaders();
        int moved = 0;
        std::vector<bool> gone(plan_.steps.size(), false);
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            const Step& step = plan_.steps[i];
            const auto run = std::dynamic_pointer_cast<const FusedElementwise>(step.prepared);
            // An output of the plan counts as a reader too. A value that is both a plan output and
            // read by a convolution has two readers and must still be written, so it is left
            // alone.
            if (!run || step.outputs.size() != 1 || readers_[static_cast<std::size_t>(step.outputs[0])] != 1) continue;
            const int value = step.outputs[0];
            for (std::size_t j = i + 1; j < plan_.steps.size(); ++j) {
                Step& next = plan_.steps[j];
                const std::set<int> produced{value};
                if (!readsAny(next, produced)) {
                    if (next.kind != Step::Kind::kernel || next.type == "write_state" || next.type == "coreml_update_state") break;
                    continue;
                }
                // The reader must take the value as its plain operand x. If it is used as anything
                // else, such as a weight, the run stays a step of its own.
                if (next.kind != Step::Kind::kernel || !next.prepared || operand(next, "x") != value) break;
                std::size_t reads = 0;
                for (const OperandBinding& b : next.operands) reads += static_cast<std::size_t>(std::count(b.slots.begin(), b.slots.end(), value));
                if (reads != 1) break;
                // A null result means the kernel does not accept this run; nothing has been
                // changed by then, so both steps stay as they were.
                auto combined = withPrologue(*next.prepared, std::make_shared<FusedPrologue>(run));
                if (!combined) break;
                next.prepared = std::move(combined);
                std::vector<OperandBinding> kept;
                for (OperandBinding& b : next.operands) {
                    if (b.name != "x") kept.push_back(std::move(b));
                }
                // The tuple takes the name that FusedPrologue::bind looks up. Its slots keep the
                // order of the run's inputs, because the register program refers to them by
                // position.
                kept.push_back(OperandBinding{"prologue", step.operands[0].slots, true});
                next.operands = std::move(kept);
                // Only marked here and removed after the loop, so that the indices i and j stay
                // valid.
                gone[i] = true;
                ++moved;
                break;
            }
        }
        std::vector<Step> kept;
        for (std::size_t i = 0; i < plan_.steps.size(); ++i) {
            if (!gone[i]) kept.push_back(std::move(plan_.steps[i]));
        }
        plan_.steps = std::move(kept);
        return moved;
    }

    // Counts occurrences, not distinct steps: mul(x, x) adds 2 for x. fuse counts reads inside a
    // run the same way, so a larger total here means that something outside the run reads the
    // value. Nested blocks are included, since a value may be used only within one.
    void countReaders() {
        readers_.assign(plan_.slots.size(), 0);
        for (int s : plan_.outputSlots) readers_[static_cast<std::size_t>(s)] += 1;
        const auto count = [&](const auto& self, const Step& step) -> void {
            for (const OperandBinding& b : step.operands) {
                for (int s : b.slots) ++readers_[static_cast<std::size_t>(s)];
            }
            for (const auto& block : step.blocks) {
                for (int s : block.outputs) ++readers_[static_cast<std::size_t>(s)];
                for (const Step& inner : block.steps) self(self, inner);
            }
        };
        for (const Step& step : plan_.steps) count(count, step);
    }

    // Empty when the slot is not a float tensor or when its size is not fully known, which a
    // negative dimension marks. Half precision is accepted as a declared type; the tensors
    // themselves must be float32 when bind sees them.
    std::optional<Dims> staticFloatShape(int s) const {
        const TypeSpec& type = slot(s).type;
        if (type.kind != TypeSpec::Kind::tensor || type.variadicRank) return std::nullopt;
        if (type.elementType != ElementType::fp32 && type.elementType != ElementType::fp16) return std::nullopt;
        if (type.dims.size() > static_cast<std::size_t>(Dims::capacity)) return std::nullopt;
        Dims d;
        for (std::int64_t v : type.dims) {
            if (v < 0) return std::nullopt;
            d.push_back(v);
        }
        return d;
    }

    // Also -1 when the operand exists but is a tuple or has several slots. The candidate checks
    // then leave it out of the expected count, the totals differ and the step is refused.
    static int operand(const Step& step, const char* name) {
        for (const OperandBinding& b : step.operands) {
            if (b.name == name && b.slots.size() == 1 && !b.isTuple) return b.slots[0];
        }
        return -1;
    }

    // Null for a slot whose value is computed while the plan runs.
    const Tensor* constant(int s) const {
        const int c = slot(s).constant;
        return c < 0 ? nullptr : &plan_.constantValue(c);
    }

    // A per-channel float constant of `channels` values, or absent.
    bool channelConstant(const Step& step, const char* name, std::int64_t channels) const {
        if (operand(step, name) < 0) return true;
        const Tensor* t = constant(operand(step, name));
        return t != nullptr && t->dtype() == DType::float32 && t->count() == channels;
    }

    // An instance norm over [N, C, L] with constant parameters: its rows are the run's rows.
    bool normCandidate(const Step& step) const {
        if (step.type != "instance_norm" || step.kind != Step::Kind::kernel || step.prepared || step.outputs.size() != 1) return false;
        const auto shape = staticFloatShape(step.outputs[0]);
        if (!shape || shape->size() != 3 || shape->product() < minimumElements || operand(step, "x") < 0) return false;
        std::size_t expected = 1;
        for (const char* name : {"gamma", "beta"}) {
            if (!channelConstant(step, name, (*shape)[1])) return false;
            if (operand(step, name) >= 0) ++expected;
        }
        if (operand(step, "epsilon") >= 0) {
            const Tensor* e = constant(operand(step, "epsilon"));
            if (e == nullptr || e->dtype() != DType::float32 || e->count() != 1) return false;
            ++expected;
        }
        return step.operands.size() == expected;
    }

    // An element-wise step with exactly its expected operands, a static float result and
    // constant parameters.
    bool candidate(const Step& step) const {
        if (normCandidate(step)) return true;
        if (step.kind != Step::Kind::kernel || step.prepared || step.outputs.size() != 1) return false;
        const Entry* e = entryFor(step.type);
        const auto shape = staticFloatShape(step.outputs[0]);
        if (e == nullptr || !shape || shape->product() < minimumElements) return false;
        std::size_t expected = e->binary ? 2 : 1;
        if (operand(step, "x") < 0 || (e->binary && operand(step, "y") < 0)) return false;
        if (e->parameter && operand(step, e->parameter) >= 0) {
            const Tensor* p = constant(operand(step, e->parameter));
            if (p == nullptr || p->dtype() != DType::float32 || p->count() != 1) return false;
            ++expected;
        }
        return step.operands.size() == expected;
    }

    // Whether `s` can be read by a run of shape `shape`: a value of the run, a constant float
    // tensor, or a computed float tensor of static shape that broadcasts to it.
    bool readable(int s, const Dims& shape, const std::set<int>& produced) const {
        if (produced.count(s)) return true;
        if (const Tensor* c = constant(s)) {
            if (c->dtype() != DType::float32 || c->rank() > shape.size()) return false;
            for (int a = 0; a < c->rank(); ++a) {
                if (c->dim(a) != 1 && c->dim(a) != shape[a + shape.size() - c->rank()]) return false;
            }
            return true;
        }
        const auto d = staticFloatShape(s);
        if (!d || d->size() > shape.size() || slot(s).workspace < 0) return false;
        for (int a = 0; a < d->size(); ++a) {
            if ((*d)[a] != 1 && (*d)[a] != shape[a + shape.size() - d->size()]) return false;
        }
        return true;
    }

    // Looks into nested blocks as well, because a control-flow step can use a value without naming
    // it among its own operands.
    bool readsAny(const Step& step, const std::set<int>& produced) const {
        std::vector<int> reads;
        const auto collect = [&](const auto& self, const Step& s) -> void {
            for (const OperandBinding& b : s.operands) reads.insert(reads.end(), b.slots.begin(), b.slots.end());
            for (const auto& block : s.blocks) {
                reads.insert(reads.end(), block.outputs.begin(), block.outputs.end());
                for (const Step& inner : block.steps) self(self, inner);
            }
        };
        collect(collect, step);
        return std::any_of(reads.begin(), reads.end(), [&](int r) { return produced.count(r) != 0; });
    }

    // Gathers the steps that can run as one, starting at `first`, which must be a candidate
    // because its shape is read unchecked and sets the shape of the run. For add, an unrelated
    // reshape, then mul, the run is add and mul, and the reshape is hoisted before them. `end` is
    // one past the last member and stays as it was when nothing joins.
    void collectRun(std::size_t first, std::vector<std::size_t>& run, std::vector<std::size_t>& hoisted, std::size_t& end) {
        const Dims shape = *staticFloatShape(plan_.steps[first].outputs[0]);
        std::set<int> produced;
        std::vector<std::size_t> passed;  // steps that would move before the run
        std::set<int> inputs;
        for (std::size_t j = first; j < plan_.steps.size() && run.size() < 48; ++j) {
            const Step& step = plan_.steps[j];
            bool joins = candidate(step) && *staticFloatShape(step.outputs[0]) == shape;
            // A norm reads whole rows before the run's chunks: its input comes from before the run.
            if (joins && normCandidate(step)) {
                const int x = operand(step, "x");
                const auto d = staticFloatShape(x);
                joins = !produced.count(x) && d && *d == shape && slot(x).workspace >= 0;
            }
            std::set<int> extra;
            if (joins) {
                for (const OperandBinding& b : step.operands) {
                    const int s = b.slots[0];
                    // Parameters such as alpha, epsilon or gamma are copied into the program, so
                    // they are not inputs of the run.
                    if (b.name != "x" && b.name != "y") continue;
                    if (!readable(s, shape, produced)) joins = false;
                    // A constant of one element becomes an immediate and does not use up one of
                    // the 12 inputs allowed below.
                    if (!produced.count(s) && !(constant(s) && constant(s)->count() == 1)) extra.insert(s);
                }
                // Tried on a copy, so a step that is refused leaves no trace in `inputs`.
                std::set<int> all = inputs;
                all.insert(extra.begin(), extra.end());
                if (all.size() > 12) joins = false;
            }
            if (joins) {
                run.push_back(j);
                produced.insert(step.outputs[0]);
                inputs.insert(extra.begin(), extra.end());
                // Steps skipped so far are hoisted only once a later step joins. Those skipped
                // after the last member stay behind the run, in their old place.
                hoisted.insert(hoisted.end(), passed.begin(), passed.end());
                passed.clear();
                end = j + 1;
                continue;
            }
            // State writes change what earlier reads of the state see: nothing moves past them.
            if (step.kind != Step::Kind::kernel || step.type == "write_state" || step.type == "coreml_update_state" ||
                readsAny(step, produced)) {
                break;
            }
            passed.push_back(j);
        }
    }

    // Builds the replacement step from the members' indices. The members must still be intact in
    // the plan, as their operands and types are read here. The program keeps their order, so a
    // value is computed before it is read.
    Step fuse(const std::vector<std::size_t>& run) {
        const Step& last = plan_.steps[run.back()];
        const Dims shape = *staticFloatShape(last.outputs[0]);
        std::vector<Instruction> program;
        std::vector<int> inputSlots;
        std::vector<int> registerOf(plan_.slots.size(), -1);
        std::vector<int> outputs, outputRegisters;
        int registers = 0;
        std::vector<int> valueIn;  // the value each register holds
        std::set<int> inside;
        for (std::size_t j : run) inside.insert(plan_.steps[j].outputs[0]);
        std::vector<int> readsInside(plan_.slots.size(), 0);
        for (std::size_t j : run) {
            for (const OperandBinding& b : plan_.steps[j].operands) {
                for (int s : b.slots) ++readsInside[static_cast<std::size_t>(s)];
            }
        }
        // Registers are tried first, so a value made inside the run is not fetched from outside.
        // An unseen slot is appended to inputSlots, and its position there is the index bind will
        // use, which is why each slot is entered once.
        const auto source = [&](int s) {
            if (registerOf[static_cast<std::size_t>(s)] >= 0) return Source{Source::Kind::reg, registerOf[static_cast<std::size_t>(s)], 0};
            if (const Tensor* c = constant(s); c && c->count() == 1) return Source{Source::Kind::immediate, 0, c->f()[0]};
            const auto found = std::find(inputSlots.begin(), inputSlots.end(), s);
            if (found != inputSlots.end()) return Source{Source::Kind::input, static_cast<int>(found - inputSlots.begin()), 0};
            inputSlots.push_back(s);
            return Source{Source::Kind::input, static_cast<int>(inputSlots.size()) - 1, 0};
        };
        // Registers are reused once their value's last reader has run; results that leave the
        // run keep theirs to the end.
        std::vector<std::size_t> lastRead(plan_.slots.size(), 0);
        // Later members overwrite earlier entries, so what remains is the position of the last
        // member that reads the value.
        for (std::size_t k = 0; k < run.size(); ++k) {
            for (const OperandBinding& b : plan_.steps[run[k]].operands) {
                for (int s : b.slots) lastRead[static_cast<std::size_t>(s)] = k;
            }
        }
        std::vector<int> freeRegisters;
        std::vector<Norm> norms;
        std::string label;
        for (std::size_t k = 0; k < run.size(); ++k) {
            const Step& step = plan_.steps[run[k]];
            if (label.empty()) label = step.label;
            Instruction in{Code::instanceNorm, 0, source(operand(step, "x")), {}, 0};
            if (normCandidate(step)) {
                Norm norm;
                // The index is that of an input and not of a register: collectRun admits a norm
                // only when its operand comes from outside the run.
                norm.input = in.a.index;
                if (operand(step, "epsilon") >= 0) norm.epsilon = constant(operand(step, "epsilon"))->f()[0];
                for (auto [name, values] : {std::pair{"gamma", &norm.gamma}, std::pair{"beta", &norm.beta}}) {
                    if (const int c = operand(step, name); c >= 0) values->assign(constant(c)->f(), constant(c)->f() + constant(c)->count());
                }
                in.norm = static_cast<int>(norms.size());
                norms.push_back(std::move(norm));
            } else {
                const Entry* e = entryFor(step.type);
                in = Instruction{e->code, 0, in.a, {}, e->fallback};
                if (e->binary) in.b = source(operand(step, "y"));
                if (e->parameter && operand(step, e->parameter) >= 0) in.parameter = constant(operand(step, e->parameter))->f()[0];
            }
            // Operands read for the last time free their registers; the result may take one
            // of them (every kernel reads an element before writing it).
            for (const Source* src : {&in.a, &in.b}) {
                if (src->kind != Source::Kind::reg) continue;
                const int value = valueIn[static_cast<std::size_t>(src->index)];
                // Such a value is copied out only after the whole program has run on a chunk, so
                // its register must not be given to a later result.
                const bool leaves = readers_[static_cast<std::size_t>(value)] > readsInside[static_cast<std::size_t>(value)];
                // The search guards against mul(x, x), where both operands name one register.
                // Listed twice, it could be given to two values that are needed at the same time.
                if (lastRead[static_cast<std::size_t>(value)] == k && !leaves &&
                    std::find(freeRegisters.begin(), freeRegisters.end(), src->index) == freeRegisters.end()) {
                    freeRegisters.push_back(src->index);
                }
            }
            // For a = sin(x), b = cos(x), c = a + b, a takes register 0 and b register 1. The sum
            // frees both, c takes register 1 from the back of the list, and two registers serve
            // the run.
            int target = registers;
            if (!freeRegisters.empty()) {
                target = freeRegisters.back();
                freeRegisters.pop_back();
            } else {
                ++registers;
                valueIn.push_back(-1);
            }
            in.target = target;
            const int out = step.outputs[0];
            registerOf[static_cast<std::size_t>(out)] = target;
            valueIn[static_cast<std::size_t>(target)] = out;
            program.push_back(in);
            // Recorded in program order, once in each list, so that position k means the same
            // value in the step's outputs, in the declared shapes and in the kernel's registers.
            if (readers_[static_cast<std::size_t>(out)] > readsInside[static_cast<std::size_t>(out)]) {
                outputs.push_back(out);
                outputRegisters.push_back(target);
            }
        }
        Step fusedStep;
        fusedStep.kind = Step::Kind::kernel;
        fusedStep.type = "elementwise";
        fusedStep.label = label;
        fusedStep.kernel = last.kernel;
        // The name must match the one FusedElementwise::run passes to bind. It is the step's sole
        // operand, which intoConvolutions relies on when it takes operands[0].
        fusedStep.operands.push_back(OperandBinding{"inputs", inputSlots, true});
        fusedStep.outputs = outputs;
        for (std::size_t k = 0; k < outputs.size(); ++k) fusedStep.declaredShapes.emplace_back(static_cast<int>(k), shape);
        fusedStep.prepared = std::make_shared<FusedElementwise>(shape, std::move(program), registers, static_cast<int>(inputSlots.size()),
                                                                std::move(outputRegisters), std::move(norms));
        return fusedStep;
    }

    Plan& plan_;
    // Indexed by slot. It stays valid through the first pass even as steps are fused, because fuse
    // compares it with reads counted from the same original steps.
    std::vector<int> readers_;
};

}  // namespace

// Changes the plan in place and returns the number of steps it has lost; 0 means nothing was
// fused.
int fuseElementwise(ProgramModel::Plan& plan) { return Fuser(plan).run(); }

}  // namespace coreml
