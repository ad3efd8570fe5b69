// Shape and layout operations: reshape, transpose, squeeze, concat, split, pad, tile, …

#include <algorithm>
#include <cstring>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Implements the operations that rearrange, resize or create tensors, one handler per operation,
// and registers them by name at the end. A handler takes its inputs and parameters from the
// OpContext, works out the output shape, then fills the output tensor. It does so through copyAll
// when the element order is unchanged, through stridedCopy when the result is a strided view of x,
// and otherwise with its own loop over the 4-byte elements. The handlers keep no state between
// calls. Code after a check relies on ctx.fail not returning, since it divides and indexes by the
// values just checked.
Dims intsOf(const OpContext& ctx, const Tensor& t, const char* what) {
    // A scalar passes and yields a list of one value, so a size may be given without wrapping it
    // in a vector.
    if (t.dtype() == DType::string || t.rank() > 1) ctx.fail(std::string(what) + " must be an integer vector");
    Dims values;
    for (std::int64_t k = 0; k < t.count(); ++k) values.push_back(static_cast<std::int64_t>(t.valueAt(k)));
    return values;
}

// Writes x's elements under `shape`. When planning gave the output x's own buffer (x is not
// read afterwards), only the shape changes: reshapes are views, not copies.
void copyAll(const Tensor& x, Tensor& out, const Dims& shape) {
    if (&out == &x) {
        out.reset(x.dtype(), shape);  // same element count: the buffer and its contents stay
        return;
    }
    out.reset(x.dtype(), shape);
    // Strings live in a separate container and are copied one by one. All other types take 4 bytes
    // per element, so a raw byte copy serves floats and integers alike.
    if (x.dtype() == DType::string) out.strings() = x.strings();
    else if (x.count() > 0) std::memcpy(out.i(), x.i(), static_cast<std::size_t>(x.count()) * 4);
}

void reshapeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    Dims shape = intsOf(ctx, ctx.input("shape"), "shape");
    const int r = x.rank();
    int inferred = -1;
    for (int i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) {
            // From opset 17 a 0 copies a size from x with the two shapes aligned at their last
            // axes. For x [2, 3, 4] and shape [6, 0], i = 1 gives j = 3 - (2 - 1) = 2, so the
            // result is [6, 4]. A 0 that lies before x's first axis becomes 1.
            if (ctx.opset() >= 17) {
                const int j = r - (shape.size() - i);
                shape[i] = j >= 0 ? x.dim(j) : 1;
            } else {
                // In older opsets a 0 copies the size at the same position, which has a clear
                // meaning only when the ranks agree.
                if (shape.size() != r) ctx.fail("a 0 in shape needs the same rank as x");
                shape[i] = x.dim(i);
            }
        } else if (shape[i] == -1) {
            if (inferred >= 0) ctx.fail("shape has more than one -1");
            inferred = i;
        } else if (shape[i] < 0) {
            ctx.fail("negative size in shape");
        }
    }
    if (inferred >= 0) {
        Dims others = shape;
        // Setting the unknown size to 1 leaves the product of the known ones. For 24 elements and
        // shape [2, -1, 4] that is 8, so the missing size is 3.
        others[inferred] = 1;
        const std::int64_t known = ctx.product(others);
        // A known product of 0 would fit any size for the -1 and would also divide by zero, so it
        // is refused.
        if (known == 0 || x.count() % known != 0) ctx.fail("cannot infer the -1 of " + shape.toString() + " from " + x.shape().toString());
        shape[inferred] = x.count() / known;
    }
    // This also covers shapes without a -1. copyAll depends on it, because it copies x.count()
    // elements into a buffer sized for the new shape.
    if (ctx.product(shape) != x.count()) ctx.fail("cannot reshape " + x.shape().toString() + " to " + shape.toString());
    copyAll(x, ctx.output(), shape);
}

void transposeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Dims perm = ctx.intsParam("perm");
    if (perm.size() != x.rank()) ctx.fail("perm must list every axis");
    // Output axis k walks x along axis perm[k], so sizes and strides are permuted together. For x
    // [2, 3, 4] the strides are [12, 4, 1], and perm [2, 0, 1] gives shape [4, 2, 3] with strides
    // [1, 12, 4].
    const Dims strides = contiguousStrides(x.shape());
    Dims shape, src;
    std::array<bool, Dims::capacity> seen{};
    for (int k = 0; k < perm.size(); ++k) {
        const int a = ctx.axis(perm[k], x.rank());
        // With the length check above, refusing repeats makes perm a true permutation, so the
        // output has exactly x's element count.
        if (seen[static_cast<std::size_t>(a)]) ctx.fail("perm repeats an axis");
        seen[static_cast<std::size_t>(a)] = true;
        shape.push_back(x.dim(a));
        src.push_back(strides[a]);
    }
    stridedCopy(ctx, x, 0, src, shape, ctx.output());
}

void squeezeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    bool present = false;
    const Dims axes = ctx.intsParam("axes", &present);
    std::array<bool, Dims::capacity> drop{};
    // Without an axes parameter every axis of size 1 goes. With one, nothing is marked here and
    // only the listed axes can be dropped, so an empty list leaves the shape as it is.
    for (int k = 0; k < x.rank(); ++k) drop[static_cast<std::size_t>(k)] = !present && x.dim(k) == 1;
    for (std::int64_t a : axes) {
        const int k = ctx.axis(a, x.rank());
        drop[static_cast<std::size_t>(k)] = x.dim(k) == 1;  // listed axes of other sizes stay
    }
    Dims shape;
    for (int k = 0; k < x.rank(); ++k) {
        if (!drop[static_cast<std::size_t>(k)]) shape.push_back(x.dim(k));
    }
    copyAll(x, ctx.output(), shape);
}

void expandDimsOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    Dims axes = ctx.intsParam("axes");
    const int outRank = x.rank() + axes.size();
    // Axes are positions in the output, not in x, so negative ones are resolved against the larger
    // output rank.
    for (auto& a : axes) a = ctx.axis(a, outRank);
    // Inserting in ascending order puts each new axis at its final position, since later inserts
    // cannot shift earlier ones. For x [3, 4] and axes [0, 2] the shape becomes [1, 3, 4], then
    // [1, 3, 1, 4]; in the reverse order it would end as [1, 3, 4, 1].
    std::sort(axes.begin(), axes.end());
    Dims shape = x.shape();
    for (std::int64_t a : axes) shape.insert(static_cast<int>(a), 1);
    copyAll(x, ctx.output(), shape);
}

void flatten2dOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const std::int64_t raw = ctx.intParam("axis", 1);
    const std::int64_t axis = raw < 0 ? raw + x.rank() : raw;
    // The axis may equal the rank, in which case all sizes go into the first dimension and the
    // second is 1.
    if (axis < 0 || axis > x.rank()) ctx.fail("axis out of range");
    std::int64_t before = 1;
    for (int k = 0; k < axis; ++k) before *= x.dim(k);
    // For x [2, 3, 4] and axis 2 this gives [6, 4]. If a leading size is 0 the division is skipped
    // and the result is [0, 0], which still matches x's zero elements.
    copyAll(x, ctx.output(), Dims{before, before == 0 ? 0 : x.count() / before});
}

void concatOp(OpContext& ctx) {
    const int n = ctx.tupleSize("values");
    if (n == 0) ctx.fail("needs values");
    const Tensor& first = ctx.tupleItem("values", 0);
    const int axis = ctx.axis(ctx.intParam("axis", 0), first.rank());
    const bool interleave = ctx.boolParam("interleave", false);
    Dims shape = first.shape();
    std::int64_t total = 0;
    for (int v = 0; v < n; ++v) {
        const Tensor& t = ctx.tupleItem("values", v);
        // Types only have to agree on being float32 or not. Other mixes pass, and the output takes
        // the type of the first value.
        if (t.rank() != first.rank() || (t.dtype() == DType::float32) != (first.dtype() == DType::float32))
            ctx.fail("values differ in rank or type");
        for (int k = 0; k < t.rank(); ++k) {
            if (k != axis && t.dim(k) != first.dim(k)) ctx.fail("values differ off the concatenation axis");
        }
        if (interleave && t.dim(axis) != first.dim(axis)) ctx.fail("interleave needs equal shapes");
        // The output length along the axis is needed before any copying, because it is the step
        // between consecutive outer blocks of the output.
        total = ctx.sum({total, t.dim(axis)});
    }
    shape[axis] = total;
    Tensor& out = ctx.output();
    out.reset(first.dtype(), shape);
    const AxisSplit s = splitAt(shape, axis);
    if (interleave) {
        const std::int64_t len = first.dim(axis);
        for (std::int64_t o = 0; o < s.outer; ++o) {
            for (std::int64_t k = 0; k < len; ++k) {
                for (int v = 0; v < n; ++v) {
                    const Tensor& t = ctx.tupleItem("values", v);
                    // Element k of value v lands at k * n + v along the axis, so two values of
                    // length 3 come out as a0 b0 a1 b1 a2 b2. Since all lengths are equal, total
                    // is n * len and no slot is left unwritten.
                    std::memcpy(out.i() + (o * total + k * n + v) * s.inner, t.i() + (o * len + k) * s.inner,
                                static_cast<std::size_t>(s.inner) * 4);
                }
            }
        }
        return;
    }
    // Here at is the offset of the current value inside each outer block. Joining [2, 3] and [2,
    // 1] on axis 1 gives blocks of 4 elements: the first value fills offsets 0 to 2 of each block,
    // and the second goes to offset 3, that is to elements 3 and 7.
    std::int64_t at = 0;
    for (int v = 0; v < n; ++v) {
        const Tensor& t = ctx.tupleItem("values", v);
        const std::int64_t chunk = t.dim(axis) * s.inner;
        for (std::int64_t o = 0; o < s.outer; ++o) {
            std::memcpy(out.i() + o * total * s.inner + at, t.i() + o * chunk, static_cast<std::size_t>(chunk) * 4);
        }
        at += chunk;
    }
}

void splitOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const int axis = ctx.axis(ctx.intParam("axis", 0), x.rank());
    bool haveSizes = false;
    // Converters split into as many parts as a layer needs (sixty and more): sizes are a
    // plain list, not a shape.
    std::vector<std::int64_t> sizes = ctx.intListParam("split_sizes", &haveSizes);
    const int parts = ctx.outputCount();
    if (!haveSizes) {
        const std::int64_t num = ctx.intParam("num_splits", parts);
        // The number of outputs decides how many parts there are. A num_splits parameter can only
        // confirm it, and the axis length must be a multiple of it.
        if (num != parts || num <= 0 || x.dim(axis) % num != 0) ctx.fail("axis length does not split evenly");
        sizes.assign(static_cast<std::size_t>(parts), x.dim(axis) / num);
    }
    if (static_cast<int>(sizes.size()) != parts) ctx.fail("split sizes and outputs differ in number");
    std::int64_t sum = 0;
    for (std::int64_t s : sizes) {
        if (s < 0) ctx.fail("split sizes must not be negative");
        sum = ctx.sum({sum, s});
    }
    // An exact sum guarantees that the copies below stay inside x and that none of its elements is
    // left out. A size of 0 is allowed and gives an empty part.
    if (sum != x.dim(axis)) ctx.fail("split sizes do not add up to the axis length");
    const AxisSplit s = splitAt(x.shape(), axis);
    std::int64_t at = 0;
    for (int p = 0; p < parts; ++p) {
        Dims shape = x.shape();
        shape[axis] = sizes[static_cast<std::size_t>(p)];
        Tensor& out = ctx.output(p);
        out.reset(x.dtype(), shape);
        const std::int64_t chunk = shape[axis] * s.inner;
        for (std::int64_t o = 0; o < s.outer; ++o) {
            // This is concat's copy turned around: x is read in blocks of the full axis length,
            // and each part takes its chunk at offset at. With x [2, 6] and sizes [2, 4], the
            // second part reads from elements 2 and 8.
            std::memcpy(out.i() + o * chunk, x.i() + o * s.length * s.inner + at, static_cast<std::size_t>(chunk) * 4);
        }
        at += chunk;
    }
}

void stackOp(OpContext& ctx) {
    const int n = ctx.tupleSize("values");
    if (n == 0) ctx.fail("needs values");
    const Tensor& first = ctx.tupleItem("values", 0);
    // The new axis may also come after the last one, so it is resolved against a rank one higher
    // than the inputs'.
    const int axis = ctx.axis(ctx.intParam("axis", 0), first.rank() + 1);
    Dims shape = first.shape();
    shape.insert(axis, n);
    Tensor& out = ctx.output();
    out.reset(first.dtype(), shape);
    const AxisSplit s = splitAt(first.shape(), axis);  // outer before the new axis, inner after
    // The new axis sits in front of the old axis at that position, so one copied run covers that
    // old axis too. For [2, 3] stacked on axis 1 a run is 3 elements and there are 2 of them per
    // value; on axis 2 each run is a single element.
    const std::int64_t inner = axis < first.rank() ? s.length * s.inner : 1;
    // The lower bound of 1 avoids dividing by zero when a value is empty; outer is then 0 and
    // nothing is copied.
    const std::int64_t outer = first.count() / std::max<std::int64_t>(inner, 1);
    for (int v = 0; v < n; ++v) {
        const Tensor& t = ctx.tupleItem("values", v);
        // Equal shapes are required because inner and outer come from the first value alone.
        if (!(t.shape() == first.shape())) ctx.fail("values differ in shape");
        for (std::int64_t o = 0; o < outer; ++o) {
            std::memcpy(out.i() + (o * n + v) * inner, t.i() + o * inner, static_cast<std::size_t>(inner) * 4);
        }
    }
}

void tileOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Dims reps = intsOf(ctx, ctx.input("reps"), "reps");
    if (reps.size() != x.rank()) ctx.fail("reps must have one entry per axis");
    Dims shape;
    for (int k = 0; k < x.rank(); ++k) {
        if (reps[k] < 0) ctx.fail("negative repetition");
        shape.push_back(ctx.product({x.dim(k), reps[k]}));
    }
    Tensor& out = ctx.output();
    out.reset(x.dtype(), shape);
    const Dims in = contiguousStrides(x.shape());
    for (std::int64_t o = 0; o < out.count(); ++o) {
        std::int64_t rest = o, src = 0;
        for (int k = x.rank() - 1; k >= 0; --k) {
            // The output index is taken apart from the last axis forward, and each coordinate
            // wraps at x's own length. With x [3] and reps [2], output element 4 reads 4 % 3 = 1.
            // An axis of length 0 makes the output empty, so the remainder by zero is not reached.
            src += ((rest % shape[k]) % x.dim(k)) * in[k];
            rest /= shape[k];
        }
        out.i()[o] = x.i()[src];
    }
}

void padOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Dims pad = intsOf(ctx, ctx.input("pad"), "pad");
    const std::string_view mode = ctx.stringParam("mode", "constant");
    const float value = ctx.floatParam("constant_val", 0.0f);
    if (pad.size() % 2 != 0 || pad.size() / 2 > x.rank()) ctx.fail("pad must hold a before/after pair per padded axis");
    // The pairs belong to the last axes. Four values on a rank 4 input give first = 2, so the
    // first pair pads axis 2 and the second pads axis 3, while axes 0 and 1 keep their size.
    const int first = x.rank() - pad.size() / 2;
    Dims before, shape = x.shape();
    before.resize(x.rank(), 0);
    for (int k = first; k < x.rank(); ++k) {
        const std::int64_t b = pad[2 * (k - first)], a = pad[2 * (k - first) + 1];
        if (b < 0 || a < 0) ctx.fail("negative padding");
        // Reflection does not repeat the edge element, so an axis of length d offers only d - 1
        // elements to mirror. The limit also means a single reflection always lands back inside
        // the axis.
        if (mode == "reflect" && (b > x.dim(k) - 1 || a > x.dim(k) - 1)) ctx.fail("reflect padding must be below the axis length");
        // An empty axis has no edge element to repeat.
        if (mode == "replicate" && (x.dim(k) == 0 || b > x.dim(k) || a > x.dim(k))) ctx.fail("replicate padding exceeds the axis length");
        before[k] = b;
        shape[k] = ctx.sum({x.dim(k), b, a});
    }
    if (mode != "constant" && mode != "reflect" && mode != "replicate")
        throw MilError(MilError::Kind::unsupportedOperation, "pad: mode '" + std::string(mode) + "' is not supported");
    Tensor& out = ctx.output();
    out.reset(x.dtype(), shape);
    const Dims in = contiguousStrides(x.shape());
    const int rank = x.rank();
    // The row width is used as a divisor, so scalars and empty rows go to the general loop below,
    // which handles them without dividing by it.
    if (mode == "constant" && rank > 0 && shape[rank - 1] > 0) {
        // Row by row: each output row is a padded copy of one input row, or all padding.
        std::int32_t fill = 0;
        // The output is written as 32-bit integers, so a float padding value has to be passed on
        // as its bit pattern, not converted to an integer.
        if (x.dtype() == DType::float32) std::memcpy(&fill, &value, 4);
        else fill = static_cast<std::int32_t>(value);
        const std::int64_t width = shape[rank - 1], inner = x.dim(rank - 1), lead = before[rank - 1];
        // Each row depends only on its own index and writes only its own part of the output, so
        // rows can be handled in any order. The third argument is about 65536 elements expressed
        // in rows and at least 1: a width of 1000 gives 65.
        parallelRange(ctx, out.count() / width, std::max<std::int64_t>(1, 65536 / width), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t row = begin; row < end; ++row) {
                std::int64_t rest = row, src = 0;
                bool inside = true;
                for (int k = rank - 2; k >= 0; --k) {
                    // Subtracting the leading padding turns an output coordinate into one of x. A
                    // negative result, or one past the end, on any outer axis means the whole row
                    // is padding.
                    const std::int64_t c = rest % shape[k] - before[k];
                    rest /= shape[k];
                    inside = inside && c >= 0 && c < x.dim(k);
                    src += c * in[k];
                }
                std::int32_t* o = out.i() + row * width;
                // For such a row src may point outside x, so this test has to come before the
                // copy.
                if (!inside) {
                    std::fill(o, o + width, fill);
                    continue;
                }
                std::fill(o, o + lead, fill);
                std::copy(x.i() + src, x.i() + src + inner, o + lead);
                std::fill(o + lead + inner, o + width, fill);
            }
        });
        return;
    }
    for (std::int64_t o = 0; o < out.count(); ++o) {
        std::int64_t rest = o, src = 0;
        bool inside = true;
        for (int k = x.rank() - 1; k >= 0; --k) {
            std::int64_t c = rest % shape[k] - before[k];
            rest /= shape[k];
            const std::int64_t d = x.dim(k);
            if (c < 0 || c >= d) {
                if (mode == "constant") inside = false;
                else if (mode == "reflect") c = c < 0 ? -c : 2 * (d - 1) - c;
                else c = c < 0 ? 0 : d - 1;
            }
            src += c * in[k];
        }
        // In constant mode src can be out of range when inside is false, so x must not be read
        // then. The other two modes have already moved c into range.
        if (inside) out.i()[o] = x.i()[src];
        else out.setValueAt(o, value);
    }
}

void shapeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    Tensor& out = ctx.output();
    out.reset(DType::int32, Dims{x.rank()});
    for (int k = 0; k < x.rank(); ++k) out.i()[k] = static_cast<std::int32_t>(x.dim(k));
}

void fillWith(OpContext& ctx, const Dims& shape) {
    const Tensor* value = ctx.optional("value");
    Tensor& out = ctx.output();
    // The output takes the type of the value, and without a value it is float32 zeros. Both fill
    // and fill_like end up here and differ only in where the shape comes from.
    out.reset(value && value->dtype() != DType::float32 ? value->dtype() : DType::float32, shape);
    const double v = value ? value->valueAt(0) : 0.0;
    for (std::int64_t k = 0; k < out.count(); ++k) out.setValueAt(k, v);
}

void fillOp(OpContext& ctx) {
    const Dims shape = intsOf(ctx, ctx.input("shape"), "shape");
    for (std::int64_t d : shape) {
        if (d < 0) ctx.fail("negative size");
    }
    fillWith(ctx, shape);
}

void fillLikeOp(OpContext& ctx) { fillWith(ctx, ctx.input("ref_tensor").shape()); }

void range1dOp(OpContext& ctx) {
    const Tensor& start = ctx.input("start");
    const double s = start.valueAt(0), e = ctx.input("end").valueAt(0), step = ctx.input("step").valueAt(0);
    if (step == 0) ctx.fail("step is zero");
    // Rounding up keeps the end exclusive while including a last partial step: 0 to 5 by 2 gives
    // ceil(2.5) = 3 values, 0, 2 and 4.
    const double length = std::ceil((e - s) / step);
    // Written as a negated comparison so that NaN is refused as well as lengths that are too
    // large. This must precede the cast to an integer, which is undefined for such values.
    if (!(length < 1e9)) ctx.fail("range is too long");
    // A step pointing away from the end gives a negative length, which becomes an empty range.
    const auto n = static_cast<std::int64_t>(std::max(0.0, length));
    Tensor& out = ctx.output();
    out.reset(start.dtype() == DType::float32 ? DType::float32 : DType::int32, Dims{n});
    // Multiplying instead of adding step repeatedly keeps rounding errors from building up over a
    // long range.
    for (std::int64_t k = 0; k < n; ++k) out.setValueAt(k, s + static_cast<double>(k) * step);
}

void bandPartOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    if (x.rank() < 2) ctx.fail("needs rank >= 2");
    const std::int64_t lower = ctx.intParam("lower", -1), upper = ctx.intParam("upper", -1);
    Tensor& out = ctx.output();
    // The whole tensor is copied first and the unwanted elements are cleared afterwards. This also
    // works when the output is x's own buffer.
    copyAll(x, out, x.shape());
    const std::int64_t rows = x.dim(-2), cols = x.dim(-1);
    for (std::int64_t k = 0; k < x.count(); ++k) {
        const std::int64_t n = k % cols, m = (k / cols) % rows;
        // A negative bound keeps that whole side of the diagonal. Lower 0 with upper -1 keeps the
        // diagonal and everything above it. The test applies to every matrix formed by the last
        // two axes.
        const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
        if (!keep) out.i()[k] = 0;  // zero bits are 0 for floats and integers alike
    }
}

void reverseOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    bool present = false;
    const Dims axes = ctx.intsParam("axes", &present);
    std::array<bool, Dims::capacity> flip{};
    // Without an axes parameter all axes are reversed, while an empty list reverses none. Listing
    // an axis twice does not turn it back.
    for (int k = 0; k < x.rank(); ++k) flip[static_cast<std::size_t>(k)] = !present;
    for (std::int64_t a : axes) flip[static_cast<std::size_t>(ctx.axis(a, x.rank()))] = true;
    Dims strides = contiguousStrides(x.shape());
    std::int64_t offset = 0;
    for (int k = 0; k < x.rank(); ++k) {
        // Reading starts at the last element of a flipped axis and walks backwards. For length 3
        // the offset is 2 and the stride -1, which reads elements 2, 1, 0. An empty axis is
        // skipped because its last index would be -1.
        if (flip[static_cast<std::size_t>(k)] && x.dim(k) > 0) {
            offset += (x.dim(k) - 1) * strides[k];
            strides[k] = -strides[k];
        }
    }
    stridedCopy(ctx, x, offset, strides, x.shape(), ctx.output());
}

// [N, C·r², H, W] → [N, C, H·r, W·r]
void pixelShuffleOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const std::int64_t r = ctx.intParam("upscale_factor", 1);
    if (x.rank() != 4 || r < 1) ctx.fail("needs x [N, C·r², H, W]");
    // r is a parameter: with no channels, any r divides them.
    const std::int64_t square = ctx.product({r, r});
    if (x.dim(1) % square != 0) ctx.fail("needs x [N, C·r², H, W]");
    const std::int64_t n = x.dim(0), c = x.dim(1) / square, h = x.dim(2), w = x.dim(3);
    // out[n, c, h·r + i, w·r + j] = x[n, c·r² + i·r + j, h, w]: a strided view of x.
    const Dims strides{x.dim(1) * h * w, ctx.product({square, h, w}), w, ctx.product({r, h, w}), 1, h * w};
    Tensor& out = ctx.output();
    // The copy is made in six axes, with each factor r right behind the axis it enlarges. For x
    // [1, 4, 2, 2] and r = 2, the output's element at row 0, column 1 has j = 1 and reads offset
    // 4, the first element of channel 1.
    stridedCopy(ctx, x, 0, strides, Dims{n, c, h, r, w, r}, out);
    // Merging h with r and w with r keeps the element count and order, so only the shape has to
    // change. This must follow the copy, which sets the six-axis shape.
    out.reset(out.dtype(), Dims{n, c, h * r, w * r});
}

// The axis of length L becomes (L − size)/stride + 1 windows, followed by a new axis of `size`.
void slidingWindowsOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const int axis = ctx.axis(ctx.intParam("axis", 0), x.rank());
    const std::int64_t size = ctx.intParam("size", 1), stride = ctx.intParam("stride", 1);
    if (size < 1 || stride < 1 || size > x.dim(axis)) ctx.fail("bad window size or stride");
    const Dims in = contiguousStrides(x.shape());
    Dims shape, strides;
    for (int k = 0; k < x.rank(); ++k) {
        if (k == axis) {
            // Only full windows count. Length 10 with size 4 and stride 3 gives windows at 0, 3
            // and 6; with stride 4 there are two, and the last 2 elements are dropped.
            shape.push_back((x.dim(k) - size) / stride + 1);
            // Moving to the next window skips stride elements of x, while moving within a window
            // skips one, so windows overlap when stride is below size.
            strides.push_back(ctx.product({in[k], stride}));
            shape.push_back(size);
            strides.push_back(in[k]);
        } else {
            shape.push_back(x.dim(k));
            strides.push_back(in[k]);
        }
    }
    stridedCopy(ctx, x, 0, strides, shape, ctx.output());
}

// [N, C, H·r, W·r] → [N, C·r², H, W], the inverse of pixel_shuffle.
void pixelUnshuffleOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const std::int64_t r = ctx.intParam("downscale_factor", 1);
    if (x.rank() != 4 || r < 1 || x.dim(2) % r != 0 || x.dim(3) % r != 0) ctx.fail("needs x [N, C, H·r, W·r]");
    const std::int64_t n = x.dim(0), c = x.dim(1), h = x.dim(2) / r, w = x.dim(3) / r;
    const std::int64_t W = x.dim(3);
    // out[n, c·r² + i·r + j, h, w] = x[n, c, h·r + i, w·r + j]
    const Dims strides{c * x.dim(2) * W, x.dim(2) * W, W, 1, r * W, r};
    Tensor& out = ctx.output();
    // The two offsets within a block come right after the channel axis here, so the reset below
    // can fold c, r and r into one channel axis without moving data.
    stridedCopy(ctx, x, 0, strides, Dims{n, c, r, r, h, w}, out);
    out.reset(out.dtype(), Dims{n, ctx.product({c, r, r}), h, w});
}

// [N, C·b², H, W] → [N, C, H·b, W·b], channel blocks outermost (depth-column-row order):
// out[n, c, h·b + i, w·b + j] = x[n, (i·b + j)·C + c, h, w].
void depthToSpaceOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const std::int64_t b = ctx.intParam("block_size", 1);
    if (x.rank() != 4 || b < 1) ctx.fail("needs x [N, C·b², H, W]");
    const std::int64_t square = ctx.product({b, b});
    if (x.dim(1) % square != 0) ctx.fail("needs x [N, C·b², H, W]");
    const std::int64_t n = x.dim(0), c = x.dim(1) / square, h = x.dim(2), w = x.dim(3);
    // Unlike in pixel_shuffle, the block offset selects a group of c channels. With b = 2 and c =
    // 3, output channel 1 at i = 1, j = 0 reads input channel (1 * 2 + 0) * 3 + 1 = 7, where
    // pixel_shuffle would read 6.
    const Dims strides{x.dim(1) * h * w, h * w, w, b * c * h * w, 1, c * h * w};
    Tensor& out = ctx.output();
    stridedCopy(ctx, x, 0, strides, Dims{n, c, h, b, w, b}, out);
    out.reset(out.dtype(), Dims{n, c, h * b, w * b});
}

// The inverse of depth_to_space: out[n, (i·b + j)·C + c, h, w] = x[n, c, h·b + i, w·b + j].
void spaceToDepthOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const std::int64_t b = ctx.intParam("block_size", 1);
    if (x.rank() != 4 || b < 1 || x.dim(2) % b != 0 || x.dim(3) % b != 0) ctx.fail("needs x [N, C, H·b, W·b]");
    const std::int64_t n = x.dim(0), c = x.dim(1), H = x.dim(2), W = x.dim(3);
    // The strides belong to the axes n, i, j, c, h, w. Placing i and j before c is what makes the
    // block offset the outer part of the merged channel index.
    const Dims strides{c * H * W, W, 1, H * W, b * W, b};
    Tensor& out = ctx.output();
    stridedCopy(ctx, x, 0, strides, Dims{n, b, b, c, H / b, W / b}, out);
    out.reset(out.dtype(), Dims{n, ctx.product({b, b, c}), H / b, W / b});
}

// Holds the block size and the margins before the first row and column. The margins on the far
// sides affect only the output size, so callers take them from the list that blockGrid fills in.
struct BlockGrid {
    std::int64_t bh, bw, top, left;
};

BlockGrid blockGrid(const OpContext& ctx, const Tensor& x, const char* marginsName, Dims* margins) {
    if (x.rank() != 4 || x.dtype() == DType::string) ctx.fail("needs a numeric x [N, C, H, W]");
    const Dims block = ctx.intsParam("block_shape");
    *margins = ctx.intsParam(marginsName);
    if (block.size() != 2 || block[0] < 1 || block[1] < 1) ctx.fail("block_shape must be two positive sizes");
    if (margins->size() != 4) ctx.fail(std::string(marginsName) + " must be [[top, bottom], [left, right]]");
    for (std::int64_t m : *margins)
        if (m < 0) ctx.fail(std::string(marginsName) + " must not be negative");
    // The four margins are in the order top, bottom, left, right, so top is entry 0 and left is
    // entry 2.
    return {block[0], block[1], (*margins)[0], (*margins)[2]};
}

// Zero-pads H and W, then moves each (i, j) offset within a block into its own batch group:
// out[(i·bw + j)·N + n, c, h, w] = padded[n, c, h·bh + i, w·bw + j].
void spaceToBatchOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    Dims pads;
    const BlockGrid g = blockGrid(ctx, x, "paddings", &pads);
    const std::int64_t n = x.dim(0), c = x.dim(1), H = x.dim(2), W = x.dim(3);
    const std::int64_t paddedH = ctx.sum({H, pads[0], pads[1]}), paddedW = ctx.sum({W, pads[2], pads[3]});
    if (paddedH % g.bh != 0 || paddedW % g.bw != 0) ctx.fail("padded height and width must divide by block_shape");
    const std::int64_t oh = paddedH / g.bh, ow = paddedW / g.bw;
    Tensor& out = ctx.output();
    out.reset(x.dtype(), Dims{ctx.product({g.bh, g.bw, n}), c, oh, ow});
    std::int32_t* o = out.i();
    // The loops run in the output's own memory order, so the write pointer only moves forward by
    // one. Changing their nesting would scramble the result.
    for (std::int64_t i = 0; i < g.bh; ++i)
        for (std::int64_t j = 0; j < g.bw; ++j)
            for (std::int64_t b = 0; b < n; ++b)
                for (std::int64_t ch = 0; ch < c; ++ch)
                    for (std::int64_t h = 0; h < oh; ++h)
                        for (std::int64_t w = 0; w < ow; ++w) {
                            // These are positions in x itself, so those outside it are padding and
                            // give 0. With H = 3, one row of padding on top and bh = 2, i = 0
                            // reads rows -1 and 1, and i = 1 reads rows 0 and 2.
                            const std::int64_t y = h * g.bh + i - g.top, xx = w * g.bw + j - g.left;
                            *o++ = y >= 0 && y < H && xx >= 0 && xx < W ? x.i()[((b * c + ch) * H + y) * W + xx] : 0;
                        }
}

// The inverse of space_to_batch, followed by cropping:
// out[n, c, y, x] = in[(i·bw + j)·N + n, c, h, w] with y + top = h·bh + i, x + left = w·bw + j.
void batchToSpaceOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    Dims crops;
    const BlockGrid g = blockGrid(ctx, x, "crops", &crops);
    const std::int64_t groups = ctx.product({g.bh, g.bw});
    if (x.dim(0) % groups != 0) ctx.fail("batch must divide by the block size");
    const std::int64_t n = x.dim(0) / groups, c = x.dim(1), H = x.dim(2), W = x.dim(3);
    // The uncropped height is H * bh, and the crops are then taken off both ends. The check below
    // allows a result of exactly 0 but not less.
    const std::int64_t oh = ctx.sum({ctx.product({H, g.bh}), -crops[0], -crops[1]});
    const std::int64_t ow = ctx.sum({ctx.product({W, g.bw}), -crops[2], -crops[3]});
    if (oh < 0 || ow < 0) ctx.fail("crops exceed the output size");
    Tensor& out = ctx.output();
    out.reset(x.dtype(), Dims{n, c, oh, ow});
    std::int32_t* o = out.i();
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch)
            for (std::int64_t y = 0; y < oh; ++y)
                for (std::int64_t xx = 0; xx < ow; ++xx) {
                    // Adding the leading crop gives the position in the uncropped image. The
                    // remainder by the block size then picks the batch group and the quotient the
                    // row or column inside it. With 2 by 2 blocks and top 1, output row 0 has sy =
                    // 1 and reads row 0 of group 2 or 3.
                    const std::int64_t sy = y + g.top, sx = xx + g.left;
                    const std::int64_t group = (sy % g.bh) * g.bw + sx % g.bw;
                    *o++ = x.i()[(((group * n + b) * c + ch) * H + sy / g.bh) * W + sx / g.bw];
                }
}

void reverseSequenceOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const Tensor& lengths = ctx.input("lengths");
    const int seqAxis = ctx.axis(ctx.intParam("seq_axis", 0), x.rank());
    const int batchAxis = ctx.axis(ctx.intParam("batch_axis", 0), x.rank());
    if (seqAxis == batchAxis || lengths.count() != x.dim(batchAxis)) ctx.fail("lengths need one entry per batch and distinct axes");
    Tensor& out = ctx.output();
    // Starting from a full copy leaves the elements past each sequence's length in place. The loop
    // goes on reading x while it writes, so the output must not share x's buffer.
    out = x;
    const Dims strides = contiguousStrides(x.shape());
    for (std::int64_t o = 0; o < x.count(); ++o) {
        std::int64_t rest = o, seq = 0, batch = 0;
        for (int a = x.rank() - 1; a >= 0; --a) {
            const std::int64_t c = rest % x.dim(a);
            rest /= x.dim(a);
            if (a == seqAxis) seq = c;
            if (a == batchAxis) batch = c;
        }
        const auto length = static_cast<std::int64_t>(lengths.valueAt(batch));
        if (length < 0 || length > x.dim(seqAxis)) ctx.fail("sequence length out of range");
        // Position seq takes the element at length - 1 - seq, and the difference between the two
        // is the step along the axis. For length 4, seq 1 moves by +1 to 2, and seq 3 moves by -3
        // to 0.
        if (seq < length) out.i()[o] = x.i()[o + (length - 1 - 2 * seq) * strides[seqAxis]];
    }
}

// Output shape = concatenation of ref_tensors[i].shape[begins[i] : ends[i] or rank].
void reshapeLikeOp(OpContext& ctx) {
    const Tensor& x = ctx.input("x");
    const int n = ctx.tupleSize("ref_tensors");
    if (ctx.tupleSize("begins") != n || ctx.tupleSize("ends") != n || ctx.tupleSize("end_masks") != n) {
        ctx.fail("ref_tensors, begins, ends and end_masks must have equal length");
    }
    Dims shape;
    for (int k = 0; k < n; ++k) {
        const Tensor& ref = ctx.tupleItem("ref_tensors", k);
        const std::int64_t begin = static_cast<std::int64_t>(ctx.tupleItem("begins", k).valueAt(0));
        const bool toEnd = ctx.tupleItem("end_masks", k).valueAt(0) != 0;
        // A nonzero end mask overrides the given end and takes all remaining axes. References [2,
        // 3, 4] with range 0 to 2 and [5, 6] from 1 to the end give [2, 3, 6], so x must hold 36
        // elements.
        const std::int64_t end = toEnd ? ref.rank() : static_cast<std::int64_t>(ctx.tupleItem("ends", k).valueAt(0));
        if (begin < 0 || end > ref.rank() || begin > end) ctx.fail("begin/end out of range");
        for (std::int64_t a = begin; a < end; ++a) shape.push_back(ref.dim(static_cast<int>(a)));
    }
    if (ctx.product(shape) != x.count()) ctx.fail("cannot reshape " + x.shape().toString() + " to " + shape.toString());
    copyAll(x, ctx.output(), shape);
}

}  // namespace

// The handlers above are local to this source, so this function is their only way out. A new
// handler cannot be reached by name until it has a line here.
void registerShapeOps(OpRegistry& r) {
    r.add("pixel_unshuffle", pixelUnshuffleOp);
    r.add("reverse_sequence", reverseSequenceOp);
    r.add("reshape_like", reshapeLikeOp);
    r.add("pixel_shuffle", pixelShuffleOp);
    r.add("depth_to_space", depthToSpaceOp);
    r.add("space_to_depth", spaceToDepthOp);
    r.add("space_to_batch", spaceToBatchOp);
    r.add("batch_to_space", batchToSpaceOp);
    r.add("sliding_windows", slidingWindowsOp);
    r.add("reshape", reshapeOp);
    r.add("transpose", transposeOp);
    r.add("squeeze", squeezeOp);
    r.add("expand_dims", expandDimsOp);
    r.add("flatten2d", flatten2dOp);
    r.add("concat", concatOp);
    r.add("split", splitOp);
    r.add("stack", stackOp);
    r.add("tile", tileOp);
    r.add("pad", padOp);
    r.add("shape", shapeOp);
    r.add("fill", fillOp);
    r.add("fill_like", fillLikeOp);
    r.add("range_1d", range1dOp);
    r.add("band_part", bandPartOp);
    r.add("reverse", reverseOp);
}

}  // namespace coreml
