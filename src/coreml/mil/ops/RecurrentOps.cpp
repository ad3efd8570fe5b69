// lstm, gru and rnn over time-major sequences x [S, B, I]. The input projections of all time
// steps run as one matrix product up front; each step then adds the recurrent product.


#include <algorithm>
#include <cmath>
#include <cstring>

#include "coreml/mil/ops/Blas.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

using Activation = float (*)(float);

// For very negative v the exponential overflows to infinity and the quotient becomes 0, so extreme
// inputs need no clamp.
float sigmoidF(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float tanhF(float v) { return std::tanh(v); }
float reluF(float v) { return v > 0 ? v : 0.0f; }
float linearF(float v) { return v; }

// Returns one of the functions above, and runLstm compares the returned pointers to recognise the
// default activations. A second function for the same name would therefore turn off the vectorised
// lstm path.
Activation activationParam(const OpContext& ctx, std::string_view name, std::string_view fallback) {
    const std::string_view value = ctx.stringParam(name, fallback);
    if (value == "sigmoid") return sigmoidF;
    if (value == "tanh") return tanhF;
    if (value == "relu") return reluF;
    if (value == "linear") return linearF;
    throw MilError(MilError::Kind::unsupportedOperation, std::string(ctx.type()) + ": parameter '" + std::string(name) +
                                                             "' value '" + std::string(value) + "' is not supported");
}

// out[r, :] = x[r, :] · wᵀ, x [rows, in], w [n, in].
void project(const OpContext& ctx, const float* x, std::int64_t rows, std::int64_t in, const float* w, std::int64_t n, float* out) {
    if (rows == 0 || n == 0) return;
    // A product over no input features is an empty sum, so the output must be zeros. The buffers
    // passed in are reused between calls and would otherwise show old values.
    if (in == 0) {
        std::memset(out, 0, static_cast<std::size_t>(rows * n) * 4);
        return;
    }
    // The factor 0 before `out` makes the product overwrite it, so callers need not clear it
    // first; accumulate passes 1 there to add instead.
    parallelSgemm(ctx, false, true, rows, n, in, 1.0f, x, in, w, in, 0.0f, out, n);
}

// out += x · wᵀ
void accumulate(const OpContext& ctx, const float* x, std::int64_t rows, std::int64_t in, const float* w, std::int64_t n, float* out) {
    // With no inner dimension there is nothing to add and `out` keeps its values, unlike in
    // project, which has to zero it.
    if (rows == 0 || n == 0 || in == 0) return;
    // For a single row, out = x · wᵀ is the same as w times the vector x, so a matrix-vector
    // product does the job.
    if (rows == 1) {
        parallelSgemv(ctx, false, n, in, 1.0f, w, in, x, 1.0f, out);
        return;
    }
    parallelSgemm(ctx, false, true, rows, n, in, 1.0f, x, in, w, in, 1.0f, out, n);
}

// The sizes shared by the helpers below. `hidden` is H for one direction, so the last dimension of
// an output is directions * hidden.
struct Sequence {
    std::int64_t steps = 0, batch = 0, input = 0, hidden = 0, directions = 1;
};

void checkWeight(const OpContext& ctx, const Tensor* t, std::int64_t rows, std::int64_t cols, const char* name) {
    // An absent optional tensor passes. Otherwise only type and element count are compared, not
    // the shape, so a bias of H values is accepted as [H] or as [1, H].
    if (t == nullptr) return;
    if (t->dtype() != DType::float32 || t->count() != rows * cols)
        ctx.fail(std::string(name) + " must be float with " + std::to_string(rows) + "×" + std::to_string(cols) + " values");
}

// Initial state slice of direction d: [B, D·H] → rows of H starting at d·H; zeros when absent.
void initialState(const Tensor* t, const Sequence& s, int d, float* dst) {
    for (std::int64_t b = 0; b < s.batch; ++b) {
        for (std::int64_t k = 0; k < s.hidden; ++k) {
            // The two directions of a batch row lie side by side in the source. With D = 2, H = 3,
            // b = 1 and d = 1, reading starts at 1 * 6 + 3 = 9 and writing at 3.
            dst[b * s.hidden + k] = t ? t->f()[b * s.directions * s.hidden + d * s.hidden + k] : 0.0f;
        }
    }
}

// Writes one direction's [B, H] block into a [.., B, D·H] output at time slot `slot`.
void place(Tensor& out, std::int64_t slot, const Sequence& s, int d, const float* h) {
    for (std::int64_t b = 0; b < s.batch; ++b) {
        // Only this direction's H values of each row are written, so the other direction's half
        // stays as it is. With slot 2, B = 2, b = 1, D = 2, H = 3 and d = 1 the offset is 5 * 6 +
        // 3 = 33. Slot 0 also serves the final states, which have no time axis.
        std::memcpy(out.f() + (slot * s.batch + b) * s.directions * s.hidden + d * s.hidden, h + b * s.hidden,
                    static_cast<std::size_t>(s.hidden) * 4);
    }
}

Sequence readSequence(const OpContext& ctx, const Tensor& x, std::int64_t hidden, std::int64_t directions) {
    if (x.dtype() != DType::float32 || x.rank() != 3) ctx.fail("x must be float [S, B, I]");
    return Sequence{x.dim(0), x.dim(1), x.dim(2), hidden, directions};
}

void sizeOutputs(OpContext& ctx, const Sequence& s, bool outputSequence, int states) {
    // Without the full sequence, output 0 keeps its time axis with length one, holding the last
    // hidden state.
    ctx.output(0).reset(DType::float32, Dims{outputSequence ? s.steps : 1, s.batch, s.directions * s.hidden});
    // The lstm asks for two states (h and c), gru and rnn for one. A state the operation does not
    // declare as an output is skipped, and the code that writes states tests outputCount() in the
    // same way.
    for (int k = 1; k <= states && k < ctx.outputCount(); ++k) ctx.output(k).reset(DType::float32, Dims{s.batch, s.directions * s.hidden});
}

// The lstm's products on oneDNN, per direction: input and recurrent weights laid out at load.
struct LstmProducts {
    // Index 0 is the forward or single direction and index 1 the backward one. An entry is null
    // when prepareLstm got no usable weight for it.
    std::unique_ptr<ConstantProduct> input[2];
    std::unique_ptr<ConstantProduct> recurrent[2];
};

// out [rows, n] = x · wᵀ, through `product` when there is one.
void projectWith(const OpContext& ctx, const ConstantProduct* product, const float* x, std::int64_t rows, std::int64_t in,
                 const float* w, std::int64_t n, float* out) {
    // An empty batch also goes this way; project returns for it without touching the output.
    if (product == nullptr || rows == 0) {
        project(ctx, x, rows, in, w, n, out);
        return;
    }
    product->run(ctx.pool(), x, rows, MatrixView{in, 1}, out, MatrixView{n, 1}, nullptr);
}

// out [rows, n] += x · wᵀ, through `product` when there is one.
void accumulateWith(const OpContext& ctx, const ConstantProduct* product, const float* x, std::int64_t rows, std::int64_t in,
                    const float* w, std::int64_t n, float* out) {
    if (product == nullptr || rows == 0) {
        accumulate(ctx, x, rows, in, w, n, out);
        return;
    }
    // The product reads `out` as the addend while writing its result, so the result goes to a
    // separate buffer and is copied back afterwards. The buffer stays with the thread to save an
    // allocation per time step.
    thread_local std::vector<float> sum;
    sum.resize(static_cast<std::size_t>(rows * n));
    product->run(ctx.pool(), x, rows, MatrixView{in, 1}, sum.data(), MatrixView{n, 1}, out);
    std::memcpy(out, sum.data(), sum.size() * 4);
}

// The lstm with the default activations on its prepared products. The input projections of
// every step run first as one product per direction; then each direction's recurrence runs as
// tasks on the pool, one per group of batch rows (independent sequences), every task stepping
// through time on its own thread: its recurrent product, then the gates with the vectorised
// sigmoid and tanh.
void runLstmSteps(OpContext& ctx, const LstmProducts& products, const Sequence& s, bool reverseOnly, bool outputSequence) {
    const Tensor& x = ctx.input("x");
    const std::int64_t H = s.hidden, B = s.batch, G = 4 * H, D = s.directions;
    const Tensor* h0 = ctx.optional("initial_h");
    const Tensor* c0 = ctx.optional("initial_c");
    const Tensor* clipT = ctx.optional("clip");
    const float clip = clipT ? static_cast<float>(clipT->valueAt(0)) : 0.0f;
    // The backward tensors are looked up only when there are two directions; otherwise their
    // entries are null and the loop below never reaches them.
    const Tensor* bias[2] = {ctx.optional("bias"), D == 2 ? ctx.optional("bias_back") : nullptr};
    const Tensor* peep[2] = {ctx.optional("peephole"), D == 2 ? ctx.optional("peephole_back") : nullptr};
    for (int d = 0; d < D; ++d) {
        checkWeight(ctx, bias[d], 1, G, "bias");
        checkWeight(ctx, peep[d], 1, 3 * H, "peephole");
        const ConstantProduct* in = products.input[d].get();
        const ConstantProduct* rec = products.recurrent[d].get();
        // This path works from the prepared products alone, so a missing one is an error here.
        // Comparing their sizes before running keeps a product from reading or writing outside the
        // buffers sized from x and H.
        if (in == nullptr || rec == nullptr || in->inner() != s.input || in->outputs() != G || rec->inner() != H || rec->outputs() != G) {
            ctx.fail("weights do not match x");
        }
    }
    thread_local std::vector<float> projections;
    // Holds the projections of both directions at once, because tasks of both may run side by
    // side. Direction d starts at d * S * B * G, and within it step t, batch row b starts at (t *
    // B + b) * G.
    projections.resize(static_cast<std::size_t>(D * s.steps * B * G));
    // The tasks read this thread's buffer through the pointer (a thread_local named inside
    // them would be their own thread's).
    const float* pre = projections.data();
    for (int d = 0; d < D; ++d) {
        // Treating S steps of B rows as one matrix of S * B rows is possible because the input
        // part of the gates does not depend on the recurrent state.
        products.input[d]->run(ctx.pool(), x.f(), s.steps * B, MatrixView{s.input, 1}, projections.data() + d * s.steps * B * G,
                               MatrixView{G, 1}, nullptr);
    }
    Tensor& sequence = ctx.output(0);
    const std::int64_t threads = ctx.pool().workerCount() + 1;
    // Enough groups to occupy the threads across the directions, but no more than there are batch
    // rows. With 8 threads, D = 2 and B = 10 this gives 9 / 2 = 4 groups of 3, 3, 3 and 1 rows.
    const std::int64_t groups = std::clamp<std::int64_t>((threads + D - 1) / D, 1, B);
    const std::int64_t rowsPerGroup = (B + groups - 1) / groups;
    const auto runTask = [&](std::int64_t task) {
        // Tasks are numbered direction by direction: with 4 groups, task 5 is group 1 of direction
        // 1.
        const int d = static_cast<int>(task / groups);
        const std::int64_t r0 = (task % groups) * rowsPerGroup, r1 = std::min(B, r0 + rowsPerGroup), rows = r1 - r0;
        // Rounding the group size up can leave the last groups with nothing: B = 5 in 4 groups
        // makes 2 rows per group, so group 3 would start at row 6.
        if (rows <= 0) return;
        const bool reverse = d == 1 || reverseOnly;
        // Each pool thread has its own buffers, kept from task to task. Old contents do no harm,
        // since the state is set below and sums and gates are written anew in each step before
        // they are read.
        thread_local std::vector<float> state, sums, gates;
        state.resize(static_cast<std::size_t>(2 * rows * H));
        sums.resize(static_cast<std::size_t>(rows * G));
        gates.resize(static_cast<std::size_t>(rows * G));
        float* h = state.data();
        // h and c share one allocation of 2 * rows * H values, c in the second half.
        float* c = h + rows * H;
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t k = 0; k < H; ++k) {
                // Tasks count rows from zero, so r0 is added to find the row in the full batch.
                // With r0 = 3, r = 1, D = 2, H = 4 and d = 1, the values start at 4 * 8 + 4 = 36.
                const std::int64_t at = (r0 + r) * D * H + d * H + k;
                h[r * H + k] = h0 ? h0->f()[at] : 0.0f;
                c[r * H + k] = c0 ? c0->f()[at] : 0.0f;
            }
        }
        const float* b = bias[d] ? bias[d]->f() : nullptr;
        const float* p = peep[d] ? peep[d]->f() : nullptr;
        const float* projected = pre + d * s.steps * B * G;
        for (std::int64_t step = 0; step < s.steps; ++step) {
            // A backward pass visits the inputs from the last step to the first: with four steps,
            // step 0 reads t = 3.
            const std::int64_t t = reverse ? s.steps - 1 - step : step;
            // sums = h · Whhᵀ + the step's input projection, rows r0 … r1.
            products.recurrent[d]->run(ctx.pool(), h, rows, MatrixView{H, 1}, sums.data(), MatrixView{G, 1}, projected + (t * B + r0) * G);
            for (std::int64_t r = 0; r < rows; ++r) {
                float* g = gates.data() + r * G;
                const float* sum = sums.data() + r * G;
                float* hr = h + r * H;
                float* cr = c + r * H;
                // The G = 4H sums lie in blocks of H: input gate, forget gate, output gate, cell
                // candidate. Weights, bias and peephole must follow this order; the peephole has
                // just the first three blocks.
                for (std::int64_t k = 0; k < G; ++k) g[k] = sum[k] + (b ? b[k] : 0.0f);
                if (p) {
                    for (std::int64_t k = 0; k < H; ++k) {
                        // The input and forget gates look at the previous cell state, so their
                        // peephole terms must be added before cr is updated below.
                        g[k] += p[k] * cr[k];
                        g[H + k] += p[H + k] * cr[k];
                    }
                    // Stops after two blocks, because the output gate's peephole needs the new
                    // cell state and its sigmoid has to wait for that.
                    vectormath::sigmoid(g, g, 2 * H);
                } else {
                    vectormath::sigmoid(g, g, 3 * H);  // i, f and o: contiguous
                }
                vectormath::tanh(g + 3 * H, g + 3 * H, H);
                for (std::int64_t k = 0; k < H; ++k) {
                    // New cell = forget gate * old cell + input gate * candidate. With gates 0.5
                    // and 1, old cell 2 and candidate 0.25 it is 1.25, which a clip of 1 would cut
                    // to 1.
                    float next = g[H + k] * cr[k] + g[k] * g[3 * H + k];
                    // Clipping comes before the cell is stored, so the output gate's peephole, the
                    // hidden state and the next step see the clipped value.
                    if (clipT) next = std::min(std::max(next, -clip), clip);
                    cr[k] = next;
                }
                if (p) {
                    // Uses the cell state just computed, unlike the other two peepholes; the gate
                    // is still a raw sum at this point.
                    for (std::int64_t k = 0; k < H; ++k) g[2 * H + k] += p[2 * H + k] * cr[k];
                    vectormath::sigmoid(g + 2 * H, g + 2 * H, H);
                }
                // The old hidden state can be overwritten now, since the recurrent product already
                // took it into the sums. tanh of the cell goes into hr first, and the loop below
                // multiplies it by the output gate.
                vectormath::tanh(cr, hr, H);
                for (std::int64_t k = 0; k < H; ++k) hr[k] *= g[2 * H + k];
            }
            if (outputSequence) {
                // With two directions the backward half is stored at its input time, so both
                // halves of a slot belong to the same input. A lone reverse pass is stored in the
                // order of processing: with four steps, the result for t = 3 lands in slot 0.
                const std::int64_t slot = D == 2 ? t : step;
                for (std::int64_t r = 0; r < rows; ++r) {
                    // Tasks differ in direction or in batch rows, so they write disjoint parts of
                    // the output and need no lock.
                    std::memcpy(sequence.f() + (slot * B + r0 + r) * D * H + d * H, h + r * H, static_cast<std::size_t>(H) * 4);
                }
            }
        }
        // Does for this task's rows what the function of the same name above does for a whole
        // batch.
        const auto place = [&](Tensor& out, const float* from) {
            for (std::int64_t r = 0; r < rows; ++r) std::memcpy(out.f() + (r0 + r) * D * H + d * H, from + r * H, static_cast<std::size_t>(H) * 4);
        };
        // After the loop h holds the state of the last step processed, which for a backward pass
        // is the one that read input step 0.
        if (!outputSequence) place(sequence, h);
        if (ctx.outputCount() > 1) place(ctx.output(1), h);
        if (ctx.outputCount() > 2) place(ctx.output(2), c);
    };
    const std::int64_t tasks = D * groups;
    // One direction in one group gains nothing from being handed to the pool, so it runs on the
    // calling thread.
    if (tasks == 1) {
        runTask(0);
        return;
    }
    ctx.pool().parallelFor(tasks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t task = begin; task < end; ++task) runTask(task);
    });
}

// Serves both the plain operation, with no products, and the prepared one. It reads and checks the
// parameters and sizes the outputs, then either hands over to runLstmSteps or runs the loop below,
// which handles the other activations and the raw weights.
void runLstm(OpContext& ctx, const LstmProducts* products) {
    const Tensor& x = ctx.input("x");
    const Tensor& wih = ctx.input("weight_ih");
    // The rank check with its message comes further down, so 0 stands in for H until then and
    // dim(0) is not read from a tensor of another rank.
    const std::int64_t hidden = wih.rank() == 2 ? wih.dim(0) / 4 : 0;
    const std::string_view direction = ctx.stringParam("direction", "forward");
    if (direction != "forward" && direction != "reverse" && direction != "bidirectional")
        throw MilError(MilError::Kind::unsupportedOperation, "lstm: parameter 'direction' value '" + std::string(direction) + "' is not supported");
    const int directions = direction == "bidirectional" ? 2 : 1;
    const Sequence s = readSequence(ctx, x, hidden, directions);
    const Activation recurrent = activationParam(ctx, "recurrent_activation", "sigmoid");
    const Activation cellAct = activationParam(ctx, "cell_activation", "tanh");
    const Activation outAct = activationParam(ctx, "activation", "tanh");
    const bool outputSequence = ctx.boolParam("output_sequence", false);
    const Tensor* clipT = ctx.optional("clip");
    const float clip = clipT ? static_cast<float>(clipT->valueAt(0)) : 0.0f;
    const Tensor* h0 = ctx.optional("initial_h");
    const Tensor* c0 = ctx.optional("initial_c");
    if ((h0 && h0->count() != s.batch * directions * hidden) || (c0 && c0->count() != s.batch * directions * hidden))
        ctx.fail("initial states must be [B, D·H]");
    if (wih.rank() != 2 || wih.dim(0) % 4 != 0) ctx.fail("weight_ih must be [4H, I]");
    // Both paths write straight into the outputs, so these must have their final shape before
    // either one starts.
    sizeOutputs(ctx, s, outputSequence, 2);
    // runLstmSteps has sigmoid and tanh built in, so any other activation must stay out of it.
    // Such an lstm still uses the prepared products in the loop below, through projectWith and
    // accumulateWith.
    if (products && recurrent == sigmoidF && cellAct == tanhF && outAct == tanhF) {
        runLstmSteps(ctx, *products, s, direction == "reverse", outputSequence);
        return;
    }
    const std::int64_t H = hidden, B = s.batch, G = 4 * H;
    thread_local std::vector<float> pre, gates, h, c;
    // Sized for one direction, unlike the buffer in runLstmSteps: directions run one after the
    // other here, and each overwrites the projections of the one before.
    pre.resize(static_cast<std::size_t>(s.steps * B * G));
    gates.resize(static_cast<std::size_t>(B * G));
    h.resize(static_cast<std::size_t>(B * H));
    c.resize(static_cast<std::size_t>(B * H));
    for (int d = 0; d < directions; ++d) {
        const bool back = d == 1;
        // A bidirectional lstm reads its backward weights as inputs, while the backward bias and
        // peephole may be absent.
        const Tensor& wi = back ? ctx.input("weight_ih_back") : wih;
        const Tensor& wh = ctx.input(back ? "weight_hh_back" : "weight_hh");
        const Tensor* bias = ctx.optional(back ? "bias_back" : "bias");
        const Tensor* peep = ctx.optional(back ? "peephole_back" : "peephole");
        checkWeight(ctx, &wi, G, s.input, "weight_ih");
        checkWeight(ctx, &wh, G, H, "weight_hh");
        checkWeight(ctx, bias, 1, G, "bias");
        checkWeight(ctx, peep, 1, 3 * H, "peephole");
        const bool reverse = back || direction == "reverse";
        const ConstantProduct* inputProduct = products ? products->input[d].get() : nullptr;
        const ConstantProduct* recurrentProduct = products ? products->recurrent[d].get() : nullptr;
        // A null product is acceptable here, since the helpers then use the raw weights that were
        // checked above. One that exists must have the sizes those weights have.
        if ((inputProduct && (inputProduct->inner() != s.input || inputProduct->outputs() != G)) ||
            (recurrentProduct && (recurrentProduct->inner() != H || recurrentProduct->outputs() != G))) {
            ctx.fail("weights do not match x");
        }
        projectWith(ctx, inputProduct, x.f(), s.steps * B, s.input, wi.f(), G, pre.data());
        // h and c still hold the forward pass's final state when the backward pass begins, so they
        // are set again for each direction.
        initialState(h0, s, d, h.data());
        initialState(c0, s, d, c.data());
        for (std::int64_t step = 0; step < s.steps; ++step) {
            const std::int64_t t = reverse ? s.steps - 1 - step : step;
            // accumulateWith adds in place, so the gates start as a copy of this step's input
            // projection and then receive the recurrent part.
            std::memcpy(gates.data(), pre.data() + t * B * G, static_cast<std::size_t>(B * G) * 4);
            accumulateWith(ctx, recurrentProduct, h.data(), B, H, wh.f(), G, gates.data());
            for (std::int64_t b = 0; b < B; ++b) {
                float* g = gates.data() + b * G;
                float* hb = h.data() + b * H;
                float* cb = c.data() + b * H;
                for (std::int64_t k = 0; k < H; ++k) {
                    // `block` is the gate's position in the weight order: 0 input, 1 forget, 2
                    // output, 3 candidate. With H = 4, bk(2) for k = 1 reads bias entry 9. An
                    // absent tensor counts as zeros.
                    const auto bk = [&](std::int64_t block) { return bias ? bias->f()[block * H + k] : 0.0f; };
                    const auto pk = [&](std::int64_t block) { return peep ? peep->f()[block * H + k] : 0.0f; };
                    // Kept aside because the input and forget gates and the update below need the
                    // old cell value.
                    const float cPrev = cb[k];
                    const float i = recurrent(g[k] + bk(0) + pk(0) * cPrev);
                    const float f = recurrent(g[H + k] + bk(1) + pk(1) * cPrev);
                    // The candidate has no peephole term, which is why the peephole tensor holds
                    // 3H values and the bias 4H.
                    const float z = cellAct(g[3 * H + k] + bk(3));
                    float cNew = f * cPrev + i * z;
                    if (clipT) cNew = std::min(std::max(cNew, -clip), clip);
                    // Computed after the update and the clip, because the output gate's peephole
                    // looks at the new cell value.
                    const float o = recurrent(g[2 * H + k] + bk(2) + pk(2) * cNew);
                    cb[k] = cNew;
                    hb[k] = o * outAct(cNew);
                }
            }
            if (outputSequence) place(ctx.output(0), directions == 2 ? t : step, s, d, h.data());
        }
        if (!outputSequence) place(ctx.output(0), 0, s, d, h.data());
        if (ctx.outputCount() > 1) place(ctx.output(1), 0, s, d, h.data());
        if (ctx.outputCount() > 2) place(ctx.output(2), 0, s, d, c.data());
    }
}

void lstmOp(OpContext& ctx) { runLstm(ctx, nullptr); }

// Runs the same code as the plain lstm, with weights that were laid out beforehand. Running is
// const and leaves the products in place, so one instance can serve repeated calls.
class PreparedLstm final : public PreparedKernel {
public:
    // The products are held through unique_ptr and cannot be copied, so the caller has to move
    // them in.
    explicit PreparedLstm(LstmProducts products) : products_(std::move(products)) {}
    void run(OpContext& ctx) const override { runLstm(ctx, &products_); }

private:
    LstmProducts products_;
};

// Runs a single-direction gru. Its weights and biases hold three blocks of H: reset gate,
// candidate, update gate. In each step the gates of the whole batch are computed first, then the
// candidates, and the new state is a mix of the old one and the candidate.
void gruOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& wi = ctx.input("weight_ih");
    const Tensor& wh = ctx.input("weight_hh");
    if (wi.rank() != 2 || wi.dim(0) % 3 != 0) ctx.fail("weight_ih must be [3H, I]");
    const std::int64_t H = wi.dim(0) / 3;
    const Sequence s = readSequence(ctx, x, H, 1);
    const std::string_view direction = ctx.stringParam("direction", "forward");
    if (direction != "forward" && direction != "reverse")
        throw MilError(MilError::Kind::unsupportedOperation, "gru: parameter 'direction' value '" + std::string(direction) + "' is not supported");
    const Tensor* bias = ctx.optional("bias");
    const Tensor* inputBias = ctx.optional("input_bias");
    // Decides where the reset gate applies: to the hidden state before the recurrent product, or
    // to the product's result. The first needs a second matrix product per step.
    const bool resetAfter = ctx.boolParam("reset_after", false);
    const Activation recurrent = activationParam(ctx, "recurrent_activation", "sigmoid");
    const Activation act = activationParam(ctx, "activation", "tanh");
    const bool outputSequence = ctx.boolParam("output_sequence", false);
    checkWeight(ctx, &wi, 3 * H, s.input, "weight_ih");
    checkWeight(ctx, &wh, 3 * H, H, "weight_hh");
    checkWeight(ctx, bias, 1, 3 * H, "bias");
    checkWeight(ctx, inputBias, 1, 3 * H, "input_bias");
    const Tensor* h0 = ctx.optional("initial_h");
    if (h0 && h0->count() != s.batch * H) ctx.fail("initial_h must be [B, H]");
    sizeOutputs(ctx, s, outputSequence, 1);
    const std::int64_t B = s.batch, G = 3 * H;
    thread_local std::vector<float> pre, rec, h, rh;
    pre.resize(static_cast<std::size_t>(s.steps * B * G));
    rec.resize(static_cast<std::size_t>(B * G));
    h.resize(static_cast<std::size_t>(B * H));
    rh.resize(static_cast<std::size_t>(B * H));
    project(ctx, x.f(), s.steps * B, s.input, wi.f(), G, pre.data());
    initialState(h0, s, 0, h.data());
    // Reads entry k of one block of a bias tensor, with zero for an absent tensor. With H = 4,
    // block 2 and k = 1 give entry 9.
    const auto b = [&](const Tensor* t, std::int64_t block, std::int64_t k) { return t ? t->f()[block * H + k] : 0.0f; };
    for (std::int64_t step = 0; step < s.steps; ++step) {
        const std::int64_t t = direction == "reverse" ? s.steps - 1 - step : step;
        const float* p = pre.data() + t * B * G;
        // accumulate adds to what is there, so the previous step's products have to be cleared
        // first.
        std::fill(rec.begin(), rec.begin() + B * G, 0.0f);
        accumulate(ctx, h.data(), B, H, wh.f(), G, rec.data());  // R h for all three blocks
        thread_local std::vector<float> gateR, gateZ;
        gateR.resize(static_cast<std::size_t>(B * H));
        gateZ.resize(static_cast<std::size_t>(B * H));
        for (std::int64_t bb = 0; bb < B; ++bb) {
            for (std::int64_t k = 0; k < H; ++k) {
                const std::int64_t at = bb * G;
                gateR[static_cast<std::size_t>(bb * H + k)] = recurrent(p[at + k] + rec[static_cast<std::size_t>(at + k)] + b(bias, 0, k) + b(inputBias, 0, k));
                gateZ[static_cast<std::size_t>(bb * H + k)] = recurrent(p[at + 2 * H + k] + rec[static_cast<std::size_t>(at + 2 * H + k)] + b(bias, 2, k) + b(inputBias, 2, k));
                // This product is formed for the whole batch while h still holds the old state,
                // because the candidate's matrix product below takes the batch in one go.
                rh[static_cast<std::size_t>(bb * H + k)] = gateR[static_cast<std::size_t>(bb * H + k)] * h[static_cast<std::size_t>(bb * H + k)];
            }
        }
        thread_local std::vector<float> ro;
        ro.assign(static_cast<std::size_t>(B * H), 0.0f);
        // Skips the H rows of H values of the reset block to reach the candidate's weights: with H
        // = 2 the offset is 4.
        if (!resetAfter) accumulate(ctx, rh.data(), B, H, wh.f() + H * H, H, ro.data());  // R_o (r⊙h)
        for (std::int64_t bb = 0; bb < B; ++bb) {
            for (std::int64_t k = 0; k < H; ++k) {
                const std::int64_t at = bb * G;
                const float r = gateR[static_cast<std::size_t>(bb * H + k)];
                const float z = gateZ[static_cast<std::size_t>(bb * H + k)];
                // With reset_after the gate scales the recurrent product already in `rec` together
                // with `bias`, while `input_bias` stays outside the gate. In the other form the
                // gate is already inside `ro` and both biases are simply added.
                const float o = resetAfter ? act(p[at + H + k] + b(inputBias, 1, k) + r * (rec[static_cast<std::size_t>(at + H + k)] + b(bias, 1, k)))
                                           : act(p[at + H + k] + ro[static_cast<std::size_t>(bb * H + k)] + b(bias, 1, k) + b(inputBias, 1, k));
                float& hv = h[static_cast<std::size_t>(bb * H + k)];
                // The update gate says how much of the old state stays: z = 1 keeps it and z = 0
                // replaces it with the candidate. With z = 0.25, an old state of 4 and a candidate
                // of 0, the result is 1.
                hv = (1.0f - z) * o + z * hv;
            }
        }
        // Results are stored in the order of processing, so a reverse gru puts the last input step
        // in slot 0.
        if (outputSequence) place(ctx.output(0), step, s, 0, h.data());
    }
    if (!outputSequence) place(ctx.output(0), 0, s, 0, h.data());
    if (ctx.outputCount() > 1) place(ctx.output(1), 0, s, 0, h.data());
}

// Runs a single-direction plain recurrence: the new state is the activation of input projection
// plus recurrent product plus bias.
void rnnOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& wi = ctx.input("weight_ih");
    const Tensor& wh = ctx.input("weight_hh");
    if (wi.rank() != 2) ctx.fail("weight_ih must be [H, I]");
    const std::int64_t H = wi.dim(0);
    const Sequence s = readSequence(ctx, x, H, 1);
    const std::string_view direction = ctx.stringParam("direction", "forward");
    if (direction != "forward" && direction != "reverse")
        throw MilError(MilError::Kind::unsupportedOperation, "rnn: parameter 'direction' value '" + std::string(direction) + "' is not supported");
    const Tensor* bias = ctx.optional("bias");
    checkWeight(ctx, &wi, H, s.input, "weight_ih");
    checkWeight(ctx, &wh, H, H, "weight_hh");
    checkWeight(ctx, bias, 1, H, "bias");
    const Activation act = activationParam(ctx, "activation", "tanh");
    const bool outputSequence = ctx.boolParam("output_sequence", false);
    const Tensor* h0 = ctx.optional("initial_h");
    if (h0 && h0->count() != s.batch * H) ctx.fail("initial_h must be [B, H]");
    sizeOutputs(ctx, s, outputSequence, 1);
    const std::int64_t B = s.batch;
    thread_local std::vector<float> pre, h, next;
    pre.resize(static_cast<std::size_t>(s.steps * B * H));
    h.resize(static_cast<std::size_t>(B * H));
    next.resize(static_cast<std::size_t>(B * H));
    project(ctx, x.f(), s.steps * B, s.input, wi.f(), H, pre.data());
    initialState(h0, s, 0, h.data());
    for (std::int64_t step = 0; step < s.steps; ++step) {
        const std::int64_t t = direction == "reverse" ? s.steps - 1 - step : step;
        // The step is built in a second buffer, because the recurrent product reads the whole of h
        // while writing its result.
        std::memcpy(next.data(), pre.data() + t * B * H, static_cast<std::size_t>(B * H) * 4);
        accumulate(ctx, h.data(), B, H, wh.f(), H, next.data());
        // One loop covers the whole batch, and k % H finds the bias entry for the column: with H =
        // 3, k = 4 is row 1, column 1 and takes bias entry 1.
        for (std::int64_t k = 0; k < B * H; ++k) h[static_cast<std::size_t>(k)] = act(next[static_cast<std::size_t>(k)] + (bias ? bias->f()[k % H] : 0.0f));
        if (outputSequence) place(ctx.output(0), step, s, 0, h.data());
    }
    if (!outputSequence) place(ctx.output(0), 0, s, 0, h.data());
    if (ctx.outputCount() > 1) place(ctx.output(1), 0, s, 0, h.data());
}

}  // namespace

// Builds the products for up to two directions and wraps them in a kernel. Unusable weights do not
// fail here: their entry stays null, and sizes are compared with x once the kernel runs.
std::shared_ptr<const PreparedKernel> prepareLstm(const Tensor* const inputWeights[2], const Tensor* const recurrentWeights[2],
                                                  std::int64_t sequenceRows, std::int64_t batch, bool bfloat16) {
    LstmProducts products;
    const auto precision = bfloat16 ? ConstantProduct::Precision::bfloat16 : ConstantProduct::Precision::float32;
    for (int d = 0; d < 2; ++d) {
        const auto make = [&](const Tensor* w, std::int64_t rows, int maxBlocks) -> std::unique_ptr<ConstantProduct> {
            if (w == nullptr) return nullptr;
            if (w->dtype() != DType::float32 || w->rank() != 2) return nullptr;
            // The lstm multiplies by the transpose of its weight, so the view swaps the strides:
            // stepping along the inner dimension moves by 1, stepping to the next output moves by
            // dim(1). Inner size is thus dim(1), and dim(0) = 4H is the number of outputs.
            return std::make_unique<ConstantProduct>(w->f(), MatrixView{1, w->dim(1)}, w->dim(1), w->dim(0), Epilogue{}, precision,
                                                     ThreadPool::shared(), rows, maxBlocks);
        };
        // The input product takes the rows of the whole sequence in one run, whereas the recurrent
        // one runs once per step on a batch at most, hence the different row counts.
        products.input[d] = make(inputWeights[d], sequenceRows, 0);
        // Each recurrence runs on one thread of the pool (directions and groups of batch rows
        // side by side): its product is one block.
        products.recurrent[d] = make(recurrentWeights[d], batch, 1);
    }
    // Moving hands the kernel ownership of the products, so they live as long as the last shared
    // pointer to it.
    return std::make_shared<PreparedLstm>(std::move(products));
}

void registerRecurrentOps(OpRegistry& r) {
    r.add("lstm", lstmOp);
    r.add("gru", gruOp);
    r.add("rnn", rnnOp);
}

}  // namespace coreml
