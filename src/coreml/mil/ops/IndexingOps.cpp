// Slicing, gathering and scattering.

#include <cstring>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Implements the tensor kernels that read or write elements picked by ranges, index tensors or
// element values, and registers them under their op names. A kernel takes its operands from the
// OpContext, checks them, sizes the output and turns element numbers into flat offsets with
// row-major strides. slice_by_index and slice_update share one resolver for begin, end, stride and
// masks. The gathers and scatters pass index values through one common range check, and the
// scatters copy data to the output before combining updates into it element by element. No state
// is kept between calls.
Dims intsOf(const OpContext& ctx, const Tensor* t, const char* what) {
    Dims values;
    // An absent optional input yields an empty list, which callers read as "use the default".
    if (t == nullptr) return values;
    // A scalar passes as a one-entry vector. The count limit keeps the push_back loop below within
    // the fixed capacity of Dims.
    if (t->dtype() == DType::string || t->rank() > 1 || t->count() > Dims::capacity)
        ctx.fail(std::string(what) + " must be a short integer vector");
    for (std::int64_t k = 0; k < t->count(); ++k) values.push_back(static_cast<std::int64_t>(t->valueAt(k)));
    return values;
}

// Result of resolving slice arguments against a concrete shape. shape keeps squeezed axes as
// length 1 while squeezed drops them, so both describe the same number of elements. On an empty
// axis begin may lie just outside x, at the axis length or at -1, and must not be used for
// addressing.
struct SliceSpec {
    Dims begin, shape, stride;  // per axis of x
    Dims squeezed;              // output shape after squeeze_mask
};

// Resolves negative positions, masks and clamping per axis, then derives the element count. Used
// for both reading and updating, so the two ops agree on which elements a slice covers.
SliceSpec sliceByIndex(const OpContext& ctx, const Tensor& x) {
    const int r = x.rank();
    const Dims begin = intsOf(ctx, &ctx.input("begin"), "begin");
    const Dims end = intsOf(ctx, &ctx.input("end"), "end");
    Dims stride = intsOf(ctx, ctx.optional("stride"), "stride");
    const Dims beginMask = intsOf(ctx, ctx.optional("begin_mask"), "begin_mask");
    const Dims endMask = intsOf(ctx, ctx.optional("end_mask"), "end_mask");
    const Dims squeezeMask = intsOf(ctx, ctx.optional("squeeze_mask"), "squeeze_mask");
    // A missing stride means 1 on each axis. It has to be filled in before the size check, which
    // unlike the mask checks does not accept an empty list.
    if (stride.empty()) stride.resize(r, 1);
    if (begin.size() != r || end.size() != r || stride.size() != r || (!beginMask.empty() && beginMask.size() != r) ||
        (!endMask.empty() && endMask.size() != r) || (!squeezeMask.empty() && squeezeMask.size() != r)) {
        ctx.fail("begin, end, stride and masks need one entry per axis of " + x.shape().toString());
    }
    SliceSpec s;
    for (int k = 0; k < r; ++k) {
        const std::int64_t d = x.dim(k);
        const std::int64_t st = stride[k];
        if (st == 0) ctx.fail("stride is zero");
        std::int64_t b = begin[k], e = end[k];
        const bool squeeze = !squeezeMask.empty() && squeezeMask[k] != 0;
        // Negative positions count from the end, and this happens before clamping. With a negative
        // stride an end of -1 therefore means the last element, not "past the front"; on an axis
        // of 5, reaching element 0 takes the end mask or an end of -6, which becomes -1.
        if (b < 0) b += d;
        if (e < 0) e += d;
        if (st > 0) {
            // A set mask ignores the given bound. Otherwise the range is cut to the axis instead
            // of rejected: on an axis of 5, an end of 9 becomes 5.
            b = (!beginMask.empty() && beginMask[k]) ? 0 : std::clamp<std::int64_t>(b, 0, d);
            e = (!endMask.empty() && endMask[k]) ? d : std::clamp<std::int64_t>(e, 0, d);
        } else {
            // Walking backwards, the start is at most d - 1 and the exclusive end can be -1, one
            // before the first element, so the valid window is shifted down by one compared with
            // the forward case.
            b = (!beginMask.empty() && beginMask[k]) ? d - 1 : std::clamp<std::int64_t>(b, -1, d - 1);
            e = (!endMask.empty() && endMask[k]) ? -1 : std::clamp<std::int64_t>(e, -1, d - 1);
        }
        // Distance divided by step, rounded up. Forward, b=1, e=6, st=2 gives (6-1+2-1)/2 = 3,
        // elements 1, 3 and 5. Backward, b=4, e=-1, st=-2 gives (4+1+2-1)/2 = 3, elements 4, 2 and
        // 0.
        std::int64_t n = st > 0 ? ctx.sum({e, -b, st, -1}) / st : ctx.sum({b, -e, ctx.product({st, -1}), -1}) / -st;
        if (squeeze) {
            // A squeezed axis takes exactly the element at begin and ignores end, so begin must
            // name a real element. The test sees the clamped value: with a positive stride, a
            // begin past the end has become d and fails here.
            if (b < 0 || b >= d) ctx.fail("squeezed index out of range");
            n = 1;
        }
        // A range whose end lies before its begin gives a negative quotient; it counts as empty.
        n = std::max<std::int64_t>(n, 0);
        s.begin.push_back(b);
        s.shape.push_back(n);
        s.stride.push_back(st);
        if (!squeeze) s.squeezed.push_back(n);
    }
    return s;
}

// Turns the slice into a start offset plus one stride per axis and leaves the copying to
// stridedCopy. For x of shape [4, 5] with row 1 squeezed and all columns taken, the offset is 1*5
// = 5, the copy has shape [1, 5] and the result is reshaped to [5].
void sliceByIndexOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const SliceSpec s = sliceByIndex(ctx, x);
    const Dims in = contiguousStrides(x.shape());
    std::int64_t offset = 0;
    Dims strides;
    for (int k = 0; k < x.rank(); ++k) {
        // begin of an empty axis may be outside x, so it is left out of the offset.
        if (s.shape[k] > 0) offset += s.begin[k] * in[k];
        strides.push_back(ctx.product({s.stride[k], in[k]}));
    }
    Tensor& out = ctx.output();
    stridedCopy(ctx, x, offset, strides, s.shape, out);
    // The copy needs one extent per axis of x, so squeezed axes can only be removed after it.
    out.reset(out.dtype(), s.squeezed);  // same count, buffer kept
}

// Unlike slice_by_index this one does not clamp: a slice that leaves x is an error.
void sliceBySizeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Dims begin = intsOf(ctx, &ctx.input("begin"), "begin");
    const Dims size = intsOf(ctx, &ctx.input("size"), "size");
    if (begin.size() != x.rank() || size.size() != x.rank()) ctx.fail("begin and size need one entry per axis");
    const Dims in = contiguousStrides(x.shape());
    Dims shape;
    std::int64_t offset = 0;
    for (int k = 0; k < x.rank(); ++k) {
        std::int64_t b = begin[k] < 0 ? begin[k] + x.dim(k) : begin[k];
        // A size of -1 takes everything from begin to the end of the axis: on an axis of 5, begin
        // -2 resolves to 3 and gives 2 elements. Other negative sizes fail the check below, as
        // does a begin past the end combined with -1.
        const std::int64_t n = size[k] == -1 ? x.dim(k) - b : size[k];
        if (b < 0 || n < 0 || ctx.sum({b, n}) > x.dim(k)) ctx.fail("slice exceeds " + x.shape().toString());
        shape.push_back(n);
        offset += b * in[k];
    }
    stridedCopy(ctx, x, offset, in, shape, ctx.output());
}

// Writes update over the selected elements of a copy of x. Only the element count is compared with
// the slice, so update may leave out squeezed axes; its elements are taken in row-major order of
// the slice.
void sliceUpdateOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& update = ctx.input("update");
    const SliceSpec s = sliceByIndex(ctx, x);
    if (update.count() != ctx.product(s.shape) || update.dtype() != x.dtype()) ctx.fail("update does not match the slice");
    Tensor& out = ctx.output();
    out = x;
    const Dims in = contiguousStrides(x.shape());
    // An empty slice has an empty update, so the loop does not run and the modulo by a zero extent
    // below is not reached.
    for (std::int64_t u = 0; u < update.count(); ++u) {
        std::int64_t rest = u, at = 0;
        for (int k = x.rank() - 1; k >= 0; --k) {
            // Peels off slice coordinates from the last axis to the first. With x [4, 5], begin
            // [1, 0], stride [2, 2] and slice shape [2, 3], u=4 is slice position (1, 1), thus row
            // 3 and column 2, at=17.
            at += (s.begin[k] + (rest % s.shape[k]) * s.stride[k]) * in[k];
            rest /= s.shape[k];
        }
        // The integer view moves the bits unchanged, whatever the four-byte type.
        out.i()[at] = update.i()[u];
    }
}

// Wraps a negative index once, then requires it to be in [0, size). For size 5, -1 becomes 4 while
// -6 becomes -1 and fails. The message shows the value as given, not the wrapped one.
std::int64_t indexValue(const OpContext& ctx, const Tensor& indices, std::int64_t k, std::int64_t size) {
    std::int64_t v = static_cast<std::int64_t>(indices.valueAt(k));
    if (v < 0) v += size;
    if (v < 0 || v >= size) ctx.fail("index " + std::to_string(static_cast<std::int64_t>(indices.valueAt(k))) + " is out of range for size " + std::to_string(size));
    return v;
}

// Replaces the gathered axis of x with the non-batch axes of indices. With x [2, 3, 4], indices
// [2, 5], axis 1 and batch_dims 1, the output is [2, 5, 4], and each batch entry uses its own 5
// indices.
void gatherOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& indices = ctx.input("indices");
    const int axis = ctx.axis(ctx.intParam("axis", 0), x.rank());
    const int batchDims = static_cast<int>(ctx.intParam("batch_dims", 0));
    if (batchDims < 0 || batchDims > axis || batchDims > indices.rank()) ctx.fail("bad batch_dims");
    for (int k = 0; k < batchDims; ++k) {
        if (x.dim(k) != indices.dim(k)) ctx.fail("batch dimensions differ");
    }
    Dims shape;
    for (int k = 0; k < axis; ++k) shape.push_back(x.dim(k));
    for (int k = batchDims; k < indices.rank(); ++k) shape.push_back(indices.dim(k));
    for (int k = axis + 1; k < x.rank(); ++k) shape.push_back(x.dim(k));
    Tensor& out = ctx.output();
    out.reset(x.dtype(), shape);
    std::int64_t batch = 1;
    for (int k = 0; k < batchDims; ++k) batch *= x.dim(k);
    std::int64_t outerPerBatch = 1;
    for (int k = batchDims; k < axis; ++k) outerPerBatch *= x.dim(k);
    const AxisSplit s = splitAt(x.shape(), axis);
    // Guards the division when a batch axis is empty; the copy loop then has nothing to do.
    const std::int64_t perBatchIndices = batch == 0 ? 0 : indices.count() / batch;
    std::int64_t o = 0;
    for (std::int64_t b = 0; b < batch; ++b) {
        for (std::int64_t p = 0; p < outerPerBatch; ++p) {
            const std::int64_t outer = b * outerPerBatch + p;
            for (std::int64_t i = 0; i < perBatchIndices; ++i) {
                const std::int64_t idx = indexValue(ctx, indices, b * perBatchIndices + i, s.length);
                // The loops run in output order, so o simply advances by one block. A block is
                // everything behind the axis, contiguous in x, and is copied as four-byte
                // elements.
                std::memcpy(out.i() + o, x.i() + (outer * s.length + idx) * s.inner, static_cast<std::size_t>(s.inner) * 4);
                o += s.inner;
            }
        }
    }
}

// The output has the shape of indices. Each element keeps its own coordinates except on the axis,
// where the index value is used: for x [2, 3], axis 1 and indices [[2], [0]], the second output
// element is x[1][0].
void gatherAlongAxisOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& indices = ctx.input("indices");
    if (indices.rank() != x.rank()) ctx.fail("indices must have the rank of x");
    const int axis = ctx.axis(ctx.intParam("axis", 0), x.rank());
    Tensor& out = ctx.output();
    out.reset(x.dtype(), indices.shape());
    const Dims in = contiguousStrides(x.shape());
    for (std::int64_t o = 0; o < indices.count(); ++o) {
        std::int64_t rest = o, at = 0;
        for (int k = x.rank() - 1; k >= 0; --k) {
            std::int64_t c = rest % indices.dim(k);
            rest /= indices.dim(k);
            // The coordinate must be divided out of rest even on the axis, where it is then
            // replaced. Off the axis, indices may be shorter than x but not longer.
            if (k == axis) c = indexValue(ctx, indices, o, x.dim(k));
            else if (c >= x.dim(k)) ctx.fail("indices exceed x off the axis");
            at += c * in[k];
        }
        out.i()[o] = x.i()[at];
    }
}

// The last axis of indices holds coordinate tuples of length depth, which address the axes of x
// after the batch axes. The axes of x left over form a contiguous block that is copied whole for
// each tuple.
void gatherNdOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& indices = ctx.input("indices");
    const int batchDims = static_cast<int>(ctx.intParam("batch_dims", 0));
    if (indices.rank() < 1) ctx.fail("indices need rank >= 1");
    const int depth = static_cast<int>(indices.dim(-1));
    if (batchDims < 0 || batchDims + depth > x.rank() || batchDims >= indices.rank()) ctx.fail("index depth exceeds x");
    Dims shape(indices.shape().begin(), indices.shape().end() - 1);
    for (int k = batchDims + depth; k < x.rank(); ++k) shape.push_back(x.dim(k));
    Tensor& out = ctx.output();
    out.reset(x.dtype(), shape);
    const Dims in = contiguousStrides(x.shape());
    std::int64_t sliceSize = 1;
    for (int k = batchDims + depth; k < x.rank(); ++k) sliceSize *= x.dim(k);
    const std::int64_t rows = depth == 0 ? indices.count() : indices.count() / depth;
    std::int64_t perBatch = 1;
    for (int k = batchDims; k < indices.rank() - 1; ++k) perBatch *= indices.dim(k);
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t at = 0;
        // Rows of one batch entry are consecutive, so the quotient is the batch number. With x [2,
        // 3, 4], batch_dims 1 and indices [2, 5, 1], row 7 belongs to batch 1, reads from 1*12 +
        // index*4 and is written at 7*4 = 28.
        std::int64_t b = perBatch == 0 ? 0 : r / perBatch;
        for (int k = batchDims - 1; k >= 0; --k) {
            at += (b % x.dim(k)) * in[k];
            b /= x.dim(k);
        }
        for (int j = 0; j < depth; ++j) at += indexValue(ctx, indices, r * depth + j, x.dim(batchDims + j)) * in[batchDims + j];
        std::memcpy(out.i() + r * sliceSize, x.i() + at, static_cast<std::size_t>(sliceSize) * 4);
    }
}

template <typename T>
T combine(std::string_view mode, T old, T v) {
    // Mode names are compared per element and an unmatched one ends up as "min", so the string
    // must have passed scatterMode first.
    if (mode == "update") return v;
    if (mode == "add") return old + v;
    if (mode == "sub") return old - v;
    if (mode == "mul") return old * v;
    // Division by zero keeps the old value, for integers and floats alike.
    if (mode == "div") return v == T(0) ? old : old / v;
    if (mode == "max") return std::max(old, v);
    return std::min(old, v);
}

// The accessor follows the type of out and is applied to updates as well, so both must hold the
// same type. at and u are flat element numbers already checked by the caller.
void scatterInto(OpContext& ctx, Tensor& out, std::int64_t at, const Tensor& updates, std::int64_t u, std::string_view mode) {
    if (out.dtype() == DType::float32) out.f()[at] = combine(mode, out.f()[at], updates.f()[u]);
    else out.i()[at] = combine(mode, out.i()[at], updates.i()[u]);
    (void)ctx;
}

// An unknown mode raises unsupportedOperation instead of going through ctx.fail. The scatter
// kernels call this before touching the output.
std::string_view scatterMode(const OpContext& ctx) {
    const std::string_view mode = ctx.stringParam("mode", "add");
    if (mode != "update" && mode != "add" && mode != "sub" && mode != "mul" && mode != "div" && mode != "max" && mode != "min")
        throw MilError(MilError::Kind::unsupportedOperation, "scatter: mode '" + std::string(mode) + "' is not supported");
    return mode;
}

// Treats indices as a flat list of n positions along the axis, with updates laid out as outer * n
// * inner. Repeated indices are applied in order: updates 2 and 3 both aimed at one element add 5
// in "add" mode, while in "update" mode the 3 remains.
void scatterOp(OpContext& ctx) {
    const Tensor& data = ctx.input("data");
    const Tensor& indices = ctx.input("indices");
    const Tensor& updates = ctx.input("updates");
    const int axis = ctx.axis(ctx.intParam("axis", 0), data.rank());
    const std::string_view mode = scatterMode(ctx);
    if (updates.dtype() != data.dtype()) ctx.fail("updates and data differ in type");
    Tensor& out = ctx.output();
    out = data;
    const AxisSplit s = splitAt(data.shape(), axis);
    const std::int64_t n = indices.count();
    if (updates.count() != s.outer * n * s.inner) ctx.fail("updates do not match data and indices");
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t idx = indexValue(ctx, indices, i, s.length);
            for (std::int64_t j = 0; j < s.inner; ++j) {
                scatterInto(ctx, out, (o * s.length + idx) * s.inner + j, updates, (o * n + i) * s.inner + j, mode);
            }
        }
    }
}

// Counterpart of gatherAlongAxisOp: the position of an update supplies all coordinates except the
// one on the axis, which comes from indices. Duplicate targets are combined in row-major order of
// updates.
void scatterAlongAxisOp(OpContext& ctx) {
    const Tensor& data = ctx.input("data");
    const Tensor& indices = ctx.input("indices");
    const Tensor& updates = ctx.input("updates");
    const int axis = ctx.axis(ctx.intParam("axis", 0), data.rank());
    const std::string_view mode = scatterMode(ctx);
    if (!(indices.shape() == updates.shape()) || indices.rank() != data.rank()) ctx.fail("indices and updates must match");
    Tensor& out = ctx.output();
    out = data;
    const Dims in = contiguousStrides(data.shape());
    for (std::int64_t u = 0; u < updates.count(); ++u) {
        std::int64_t rest = u, at = 0;
        for (int k = data.rank() - 1; k >= 0; --k) {
            std::int64_t c = rest % indices.dim(k);
            rest /= indices.dim(k);
            if (k == axis) c = indexValue(ctx, indices, u, data.dim(k));
            else if (c >= data.dim(k)) ctx.fail("indices exceed data off the axis");
            at += c * in[k];
        }
        scatterInto(ctx, out, at, updates, u, mode);
    }
}

// Each tuple in the last axis of indices selects a block of data made of the axes behind the first
// depth ones. For data [4, 3] and indices [2, 1], two rows of 3 values are combined into the named
// rows.
void scatterNdOp(OpContext& ctx) {
    const Tensor& data = ctx.input("data");
    const Tensor& indices = ctx.input("indices");
    const Tensor& updates = ctx.input("updates");
    const std::string_view mode = scatterMode(ctx);
    if (indices.rank() < 1) ctx.fail("indices need rank >= 1");
    const int depth = static_cast<int>(indices.dim(-1));
    if (depth > data.rank()) ctx.fail("index depth exceeds data");
    Tensor& out = ctx.output();
    out = data;
    const Dims in = contiguousStrides(data.shape());
    std::int64_t sliceSize = 1;
    for (int k = depth; k < data.rank(); ++k) sliceSize *= data.dim(k);
    // Empty tuples yield no rows, so updates must be empty too and data passes through unchanged.
    const std::int64_t rows = depth == 0 ? 0 : indices.count() / depth;
    if (updates.count() != rows * sliceSize) ctx.fail("updates do not match data and indices");
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t at = 0;
        for (int j = 0; j < depth; ++j) at += indexValue(ctx, indices, r * depth + j, data.dim(j)) * in[j];
        for (std::int64_t q = 0; q < sliceSize; ++q) scatterInto(ctx, out, at + q, updates, r * sliceSize + q, mode);
    }
}

// Inserts an axis of length depth and writes onValue where its coordinate equals the index.
// Indices are neither wrapped nor range-checked: a negative or too large one matches no k, so its
// whole vector gets offValue.
void oneHotOp(OpContext& ctx) {
    const Tensor& indices = ctx.input("indices");
    const std::int64_t depth = ctx.intParam("one_hot_vector_size", 0);
    if (depth < 0) ctx.fail("negative vector size");
    // The new axis can also go behind the last one, so the valid range is that of rank + 1.
    const int axis = ctx.axis(ctx.intParam("axis", -1), indices.rank() + 1);
    const Tensor* on = ctx.optional("on_value");
    const double onValue = on ? on->valueAt(0) : 1.0;
    const double offValue = ctx.has("off_value") ? ctx.input("off_value").valueAt(0) : 0.0;
    Dims shape = indices.shape();
    shape.insert(axis, depth);
    Tensor& out = ctx.output();
    // on_value alone decides the type: absent or float gives float32, anything else int32.
    out.reset(on && on->dtype() != DType::float32 ? DType::int32 : DType::float32, shape);
    const AxisSplit s = splitAt(shape, axis);
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t k = 0; k < depth; ++k) {
            for (std::int64_t i = 0; i < s.inner; ++i) {
                const auto idx = static_cast<std::int64_t>(indices.valueAt(o * s.inner + i));
                // The new axis sits between outer and inner. For indices of shape [2], depth 3 and
                // the default axis, an index of 2 in the second entry sets element (1*3+2)*1 = 5.
                out.setValueAt((o * depth + k) * s.inner + i, idx == k ? onValue : offValue);
            }
        }
    }
}

// The output size depends on the data, so one pass counts the matches and a second writes their
// coordinates, one row per match in row-major order.
void nonZeroOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    std::int64_t n = 0;
    for (std::int64_t k = 0; k < x.count(); ++k) n += x.valueAt(k) != 0;
    Tensor& out = ctx.output();
    out.reset(DType::int32, Dims{n, x.rank()});
    std::int64_t row = 0;
    for (std::int64_t k = 0; k < x.count(); ++k) {
        if (x.valueAt(k) == 0) continue;
        std::int64_t rest = k;
        for (int d = x.rank() - 1; d >= 0; --d) {
            // Coordinates are recovered from the last axis backwards: in x [2, 3], element 5 gives
            // 5%3 = 2 and then 1, the row [1, 2].
            out.i()[row * x.rank() + d] = static_cast<std::int32_t>(rest % x.dim(d));
            rest /= x.dim(d);
        }
        ++row;
    }
}

}  // namespace

// The kernels have internal linkage, so this table is how they are reached from outside; a new one
// needs an entry here.
void registerIndexingOps(OpRegistry& r) {
    r.add("slice_by_index", sliceByIndexOp);
    r.add("slice_by_size", sliceBySizeOp);
    r.add("slice_update", sliceUpdateOp);
    r.add("gather", gatherOp);
    r.add("gather_along_axis", gatherAlongAxisOp);
    r.add("gather_nd", gatherNdOp);
    r.add("scatter", scatterOp);
    r.add("scatter_along_axis", scatterAlongAxisOp);
    r.add("scatter_nd", scatterNdOp);
    r.add("one_hot", oneHotOp);
    r.add("non_zero", nonZeroOp);
}

}  // namespace coreml
