/*
 * Gives kernels access to their operands, parameters and outputs, keeps the table that maps
 * operation names to kernels, and supplies the shape and copy helpers they share. Operands are
 * looked up by name to a binding, whose slot numbers index one tensor table; outputs reach the
 * same table by position. The parameter readers build on that lookup, returning a fallback or an
 * empty list when the operand is absent and raising an error that names the operation when it is
 * malformed. Strided copies first merge axes, then run either as tiled transposes or row by row,
 * split over the pool.
 */
#include "coreml/mil/ops/OpKernel.hpp"

#include "coreml/mil/ops/Blas.hpp"
#include "coreml/mil/ops/KernelUtil.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace coreml {

// A linear scan in which the first binding of that name wins. The pointer refers into operands_,
// so it lasts only as long as that vector is left unchanged.
const OperandBinding* OpContext::find(std::string_view name) const {
    for (const OperandBinding& b : operands_) {
        if (b.name == name) return &b;
    }
    return nullptr;
}

// A binding without slots counts as absent, just like a missing name. For a tuple only the first
// element is returned.
const Tensor* OpContext::optional(std::string_view name) const {
    const OperandBinding* b = find(name);
    if (b == nullptr || b->slots.empty()) return nullptr;
    return slots_[b->slots[0]];
}

const Tensor& OpContext::input(std::string_view name) const {
    const Tensor* t = optional(name);
    // fail never returns, so the dereference below is reached only with a tensor.
    if (t == nullptr) fail("missing operand '" + std::string(name) + "'");
    return *t;
}

// Goes through find rather than optional because optional hands out a const tensor.
Tensor& OpContext::mutableInput(std::string_view name) const {
    const OperandBinding* b = find(name);
    if (b == nullptr || b->slots.empty()) fail("missing operand '" + std::string(name) + "'");
    return *slots_[b->slots[0]];
}

// An absent operand and an empty tuple both give 0, so a loop over tupleItem needs no separate
// check.
int OpContext::tupleSize(std::string_view name) const {
    const OperandBinding* b = find(name);
    return b == nullptr ? 0 : static_cast<int>(b->slots.size());
}

const Tensor& OpContext::tupleItem(std::string_view name, int index) const {
    const OperandBinding* b = find(name);
    if (b == nullptr || index < 0 || index >= static_cast<int>(b->slots.size()))
        fail("missing operand '" + std::string(name) + "'");
    return *slots_[b->slots[static_cast<std::size_t>(index)]];
}

// The index is a position among this operation's outputs, translated by outputSlots_ into the
// shared tensor table.
Tensor& OpContext::output(int index) const {
    if (index < 0 || index >= outputCount()) fail("declares too few outputs");
    return *slots_[outputSlots_[static_cast<std::size_t>(index)]];
}

std::int64_t OpContext::intParam(std::string_view name, std::int64_t fallback) const {
    const Tensor* t = optional(name);
    if (t == nullptr) return fallback;
    if (t->count() != 1 || t->dtype() == DType::string) fail("parameter '" + std::string(name) + "' is not a scalar");
    // A float is truncated toward zero: 2.7 becomes 2 and -2.7 becomes -2.
    if (t->dtype() == DType::float32) return static_cast<std::int64_t>(t->f()[0]);
    return t->i()[0];
}

float OpContext::floatParam(std::string_view name, float fallback) const {
    const Tensor* t = optional(name);
    if (t == nullptr) return fallback;
    if (t->count() != 1 || t->dtype() == DType::string) fail("parameter '" + std::string(name) + "' is not a scalar");
    return static_cast<float>(t->valueAt(0));
}

bool OpContext::boolParam(std::string_view name, bool fallback) const {
    const Tensor* t = optional(name);
    if (t == nullptr) return fallback;
    if (t->count() != 1 || t->dtype() == DType::string) fail("parameter '" + std::string(name) + "' is not a scalar");
    return t->valueAt(0) != 0;
}

// Returns a view rather than a copy, so the result must not outlive the operand's string or the
// fallback's.
std::string_view OpContext::stringParam(std::string_view name, std::string_view fallback) const {
    const Tensor* t = optional(name);
    if (t == nullptr) return fallback;
    if (t->dtype() != DType::string || t->strings().size() != 1)
        fail("parameter '" + std::string(name) + "' is not a string");
    return t->strings()[0];
}

Dims OpContext::intsParam(std::string_view name, bool* present) const {
    const Tensor* t = optional(name);
    // Set before any check, so callers can tell an omitted list from an empty one; layerNormOp
    // treats the two differently.
    if (present != nullptr) *present = t != nullptr;
    Dims values;
    if (t == nullptr) return values;
    if (t->dtype() == DType::string) fail("parameter '" + std::string(name) + "' is not a list of integers");
    // Dims has a fixed capacity, so longer lists are refused before the loop fills it;
    // intListParam has no such limit.
    if (t->count() > Dims::capacity) fail("parameter '" + std::string(name) + "' has too many entries");
    for (std::int64_t k = 0; k < t->count(); ++k) values.push_back(static_cast<std::int64_t>(t->valueAt(k)));
    return values;
}

std::vector<std::int64_t> OpContext::intListParam(std::string_view name, bool* present) const {
    const Tensor* t = optional(name);
    if (present != nullptr) *present = t != nullptr;
    std::vector<std::int64_t> values;
    if (t == nullptr) return values;
    if (t->dtype() == DType::string) fail("parameter '" + std::string(name) + "' is not a list of integers");
    values.reserve(static_cast<std::size_t>(t->count()));
    for (std::int64_t k = 0; k < t->count(); ++k) values.push_back(static_cast<std::int64_t>(t->valueAt(k)));
    return values;
}

int OpContext::axis(std::int64_t value, int rank) const {
    const std::int64_t normalised = value < 0 ? value + rank : value;
    // Rank 0 is checked as if it had one axis, so axis 0 is accepted for a scalar while -1 is not.
    // At rank 4, -1 becomes 3, and both 4 and -5 fail.
    if (normalised < 0 || normalised >= std::max(rank, 1)) {
        fail("axis " + std::to_string(value) + " is out of range for rank " + std::to_string(rank));
    }
    return static_cast<int>(normalised);
}

namespace {

// Joins the numbers for an error message, with the separator only between them: 2, 3 and " × "
// give "2 × 3".
std::string spelledSizes(std::initializer_list<std::int64_t> values, const char* between) {
    std::string text;
    for (const std::int64_t v : values) text += (text.empty() ? "" : between) + std::to_string(v);
    return text;
}

}  // namespace

std::int64_t OpContext::product(std::initializer_list<std::int64_t> factors) const {
    // The checked result is empty on overflow, so a wrapped size never reaches the caller.
    const auto p = checkedProduct(factors);
    if (!p) fail("size " + spelledSizes(factors, " × ") + " is too large");
    return *p;
}

std::int64_t OpContext::product(const Dims& shape) const {
    const auto p = checkedProduct(std::span(shape.begin(), shape.end()));
    if (!p) fail("shape " + shape.toString() + " is too large");
    return *p;
}

std::int64_t OpContext::sum(std::initializer_list<std::int64_t> terms) const {
    const auto s = checkedSum(terms);
    if (!s) fail("size " + spelledSizes(terms, " + ") + " is too large");
    return *s;
}

std::string OpContext::operationName() const {
    std::string name = "operation '" + std::string(type_) + "'";
    if (!label_.empty()) name += " (\"" + std::string(label_) + "\")";
    return name;
}

// Throws for every error raised through the context, prefixing the operation's name so that
// kernels pass only the reason.
void OpContext::fail(const std::string& what) const {
    throw MilError(MilError::Kind::executionFailed, operationName() + ": " + what);
}

KernelFn OpRegistry::find(const std::string& name) const {
    const auto found = kernels_.find(name);
    // An unknown name gives null rather than an error; the caller has to test for it.
    return found == kernels_.end() ? nullptr : found->second;
}

std::vector<std::string> OpRegistry::names() const {
    std::vector<std::string> result;
    for (const auto& entry : kernels_) result.push_back(entry.first);
    // The map iterates in no defined order, so sorting is what makes the list stable.
    std::sort(result.begin(), result.end());
    return result;
}

const OpRegistry& OpRegistry::standard() {
    // Built once on first use, with concurrent first callers waiting for it, and const from then
    // on, so lookups need no lock.
    static const OpRegistry registry = [] {
        // Kernels spread matrix products over the runtime's pool themselves (ops/Blas.hpp).
        holdBlasToOneThread();
        // add assigns by name, so if two families register the same name the later call in this
        // list wins.
        OpRegistry r;
        registerElementwiseOps(r);
        registerActivationOps(r);
        registerLinearOps(r);
        registerReductionOps(r);
        registerShapeOps(r);
        registerIndexingOps(r);
        registerConvolutionOps(r);
        registerNormalizationOps(r);
        registerRecurrentOps(r);
        registerConstexprOps(r);
        registerStateOps(r);
        registerResampleOps(r);
        registerRandomOps(r);
        registerListOps(r);
        registerImageOps(r);
        registerDetectionOps(r);
        return r;
    }();
    return registry;
}

// Aligns the shapes at their last axes and treats missing leading axes as 1: [3, 1] with [2, 1, 4]
// gives [2, 3, 4].
Dims broadcastShapes(const OpContext& ctx, const Dims& a, const Dims& b) {
    const int rank = std::max(a.size(), b.size());
    Dims out;
    out.resize(rank);
    for (int k = 0; k < rank; ++k) {
        const int ia = k - (rank - a.size());
        const int ib = k - (rank - b.size());
        const std::int64_t da = ia >= 0 ? a[ia] : 1;
        const std::int64_t db = ib >= 0 ? b[ib] : 1;
        if (da != db && da != 1 && db != 1) {
            ctx.fail("shapes " + a.toString() + " and " + b.toString() + " do not broadcast");
        }
        // Taking the other size when one is 1, rather than the larger, lets 1 against 0 give 0, so
        // empty tensors stay empty.
        out[k] = da == 1 ? db : da;
    }
    return out;
}

// Shape [3, 1] in target [2, 3, 4] gives [0, 1, 0]: a zero stride rereads the same element along
// that axis. Compatibility is not checked here, and shape must not have more axes than target.
Dims broadcastStrides(const Dims& shape, const Dims& target) {
    Dims strides;
    strides.resize(target.size());
    const Dims own = contiguousStrides(shape);
    const int offset = target.size() - shape.size();
    for (int k = 0; k < target.size(); ++k) {
        const int i = k - offset;
        strides[k] = (i >= 0 && shape[i] != 1) ? own[i] : 0;
    }
    return strides;
}

namespace {

// The copy's axes with size-1 axes dropped and neighbours merged wherever the source runs on
// contiguously (a slice of whole rows becomes one long run, a permutation of [a, b, c] that
// keeps b and c together a two-axis transpose).
struct CopyAxes {
    // Outermost axis first, with one stride per axis, counted in elements; mergeAxes leaves at
    // least one axis.
    Dims shape;
    Dims strides;
};

CopyAxes mergeAxes(const Dims& strides, const Dims& outShape) {
    CopyAxes c;
    for (int k = 0; k < outShape.size(); ++k) {
        // The index along such an axis is always 0, so its stride never matters and would only
        // block a merge.
        if (outShape[k] == 1) continue;
        // Strides may be a parameter's multiples: one whose run does not fit 64 bits is no neighbour.
        if (!c.shape.empty() && checkedProduct({strides[k], outShape[k]}) == c.strides.back()) {
            // The merged axis steps like the inner one, hence the new stride. Shape [2, 3, 4] with
            // strides [12, 4, 1] becomes [6, 4] with [4, 1], then a single run of 24 with stride
            // 1.
            c.shape[c.shape.size() - 1] *= outShape[k];
            c.strides[c.strides.size() - 1] = strides[k];
            continue;
        }
        c.shape.push_back(outShape[k]);
        c.strides.push_back(strides[k]);
    }
    // When every axis had size 1 there is still one element to copy, and stridedCopy reads the
    // last axis unconditionally.
    if (c.shape.empty()) {
        c.shape.push_back(1);
        c.strides.push_back(1);
    }
    return c;
}

// Source offset of `index` counted over every axis of `shape` except the `skipped` ones.
std::int64_t sourceOffset(std::int64_t index, const Dims& shape, const Dims& strides, int skipA, int skipB) {
    std::int64_t at = 0;
    for (int k = shape.size() - 1; k >= 0; --k) {
        // A skipped axis uses up no part of index, so the remaining axes are counted without gaps.
        // Passing the output's strides instead yields an output offset.
        if (k == skipA || k == skipB) continue;
        at += (index % shape[k]) * strides[k];
        index /= shape[k];
    }
    return at;
}

}  // namespace

// Fills out contiguously with the elements found at offset plus the sum of index times stride.
// Strides may be zero, which repeats elements, and need not descend. Values move as 32-bit words
// whatever their type, so floats are copied bit for bit.
void stridedCopy(const OpContext& ctx, const Tensor& src, std::int64_t offset, const Dims& strides, const Dims& outShape,
                 Tensor& out) {
    out.reset(src.dtype(), outShape);
    if (src.dtype() == DType::string) ctx.fail("cannot rearrange strings");
    if (out.count() == 0) return;
    const std::int32_t* in = src.i() + offset;
    std::int32_t* o = out.i();
    const CopyAxes axes = mergeAxes(strides, outShape);
    const Dims& shape = axes.shape;
    const Dims& from = axes.strides;
    const int rank = shape.size();
    const std::int64_t inner = shape[rank - 1];
    const std::int64_t innerStride = from[rank - 1];
    // A transpose: the source runs contiguously along another axis. Copy square tiles, so
    // that both the reads (along that axis) and the writes (along the last) stay in cache.
    int contiguous = -1;
    // When the last axis already has stride 1 the search is skipped, as whole rows can then be
    // copied at once.
    for (int k = rank - 2; k >= 0 && innerStride != 1; --k) {
        if (from[k] == 1) {
            contiguous = k;
            break;
        }
    }
    if (contiguous >= 0) {
        constexpr std::int64_t tile = 16;
        const std::int64_t across = shape[contiguous];
        const Dims outStrides = contiguousStrides(shape);
        const std::int64_t acrossOut = outStrides[contiguous];
        const std::int64_t tilesAcross = (across + tile - 1) / tile;
        const std::int64_t tilesInner = (inner + tile - 1) / tile;
        const std::int64_t outer = out.count() / (across * inner);
        // One task is one tile of at most 16 by 16 elements. Tiles do not overlap in the output,
        // so tasks can run in any order.
        parallelRange(ctx, outer * tilesAcross * tilesInner, 64, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t task = begin; task < end; ++task) {
                // The inner tile varies fastest, then the tile across, then the outer index. With
                // across 20 and inner 40 there are 2 by 3 tiles; task 5 starts at a = 16, b = 32
                // and is cut to end at 20 and 40.
                const std::int64_t b = task % tilesInner * tile;
                const std::int64_t a = task / tilesInner % tilesAcross * tile;
                const std::int64_t rest = task / (tilesInner * tilesAcross);
                // Output and source offsets of the outer index (every axis but the two).
                const std::int64_t srcBase = sourceOffset(rest, shape, from, contiguous, rank - 1);
                const std::int64_t outBase = sourceOffset(rest, shape, outStrides, contiguous, rank - 1);
                const std::int64_t aEnd = std::min(across, a + tile), bEnd = std::min(inner, b + tile);
                for (std::int64_t i = a; i < aEnd; ++i) {
                    const std::int32_t* s = in + srcBase + i;
                    std::int32_t* d = o + outBase + i * acrossOut;
                    for (std::int64_t j = b; j < bEnd; ++j) d[j] = s[j * innerStride];
                }
            }
        });
        return;
    }
    const std::int64_t rows = out.count() / inner;
    // inner is at least 1 here, because an empty output returned earlier.
    parallelRange(ctx, rows, std::max<std::int64_t>(1, 131072 / inner), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            std::int64_t rest = row;
            std::int64_t at = 0;
            // Turns the row number into a source offset, taking the axes before the last from
            // innermost outwards.
            for (int k = rank - 2; k >= 0; --k) {
                at += (rest % shape[k]) * from[k];
                rest /= shape[k];
            }
            std::int32_t* dst = o + row * inner;
            if (innerStride == 1) {
                std::memcpy(dst, in + at, static_cast<std::size_t>(inner) * 4);
            } else {
                // Also serves a broadcast last axis, where stride 0 writes the same element
                // throughout the row.
                for (std::int64_t j = 0; j < inner; ++j) dst[j] = in[at + j * innerStride];
            }
        }
    });
}

// Views shape as outer, axis and inner sizes: [2, 3, 4] at axis 1 gives 2, 3 and 4. An axis
// outside the shape counts as size 1, so axis 3 has all 24 elements before it.
AxisSplit splitAt(const Dims& shape, int axis) {
    // An axis past the last (a new one at the end) has everything before it.
    const int size = shape.size();
    const int before = std::clamp(axis, 0, size), after = std::clamp(axis + 1, 0, size);
    const auto outer = checkedProduct(std::span(shape.begin(), shape.begin() + before));
    const auto inner = checkedProduct(std::span(shape.begin() + after, shape.end()));
    // There is no OpContext here, so the error is thrown directly and names the shape but not the
    // operation.
    if (!outer || !inner) throw MilError(MilError::Kind::shapeMismatch, "shape " + shape.toString() + " is too large");
    return {*outer, axis >= 0 && axis < size ? shape[axis] : 1, *inner};
}

}  // namespace coreml
