// Dynamic tensor arrays: make_list, list_length, list_read, list_write, list_gather and
// list_scatter. Loops carry them as loop variables; every write returns a new list value and
// leaves its operand as it was.

#include <cstring>
#include <memory>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

// Holds a tensor array as a vector of shared pointers to tensors, in which a null pointer marks an
// entry that was never written. Writes copy that vector, change the copy through store and wrap it
// in a new tensor, so tensors are shared between list values instead of duplicated. Indices pass
// through indexOf before they reach an entry, which lets later checks test the upper bound alone.
// The element shape may start unknown or partly open and is fixed by the first write; reads of
// unwritten entries depend on it to size their zeros.
const TensorList& listOperand(const OpContext& ctx, std::string_view name) {
    const Tensor& t = ctx.input(name);
    if (t.dtype() != DType::list) ctx.fail("operand '" + std::string(name) + "' is not a list");
    return t.list();
}

// Collapses the declared type to one of three stored types, so a list declared fp16 accepts
// float32 tensors and one declared int64 accepts int32 tensors. Since store compares types
// exactly, this mapping decides which values can be written.
DType elementTypeOf(const OpContext& ctx, std::string_view name) {
    if (name == "fp32" || name == "fp16" || name == "fp64" || name == "bf16") return DType::float32;
    if (name == "bool") return DType::boolean;
    if (name == "int32" || name == "int64" || name == "int16" || name == "int8" || name == "uint8" || name == "uint16" ||
        name == "uint32") {
        return DType::int32;
    }
    ctx.fail("unsupported list element type '" + std::string(name) + "'");
}

std::int64_t indexOf(const OpContext& ctx, double value) {
    // Written as a negated comparison so that NaN is refused along with negative values. A
    // fraction is truncated: 2.7 selects entry 2.
    if (!(value >= 0) || value > static_cast<double>(std::int64_t{1} << 31)) {
        ctx.fail("list index " + std::to_string(static_cast<long long>(value)) + " is out of range");
    }
    return static_cast<std::int64_t>(value);
}

// The scalar operand `name` as a list index.
std::int64_t scalarIndex(const OpContext& ctx, std::string_view name) {
    const Tensor& t = ctx.input(name);
    // Tests the count, not the rank, so a one-element vector serves as well as a scalar.
    if (t.count() != 1 || t.dtype() == DType::string || t.dtype() == DType::list) {
        ctx.fail("operand '" + std::string(name) + "' is not one integer");
    }
    return indexOf(ctx, t.valueAt(0));
}

// A rank-0 shape counts as known; a missing shape or a dimension of -1 does not.
bool fullyKnown(const TensorList& list) {
    if (!list.hasElementShape) return false;
    for (std::int64_t d : list.elementShape) {
        if (d < 0) return false;
    }
    return true;
}

// Stores `value` at `index`, growing a dynamic list; checks type and shape against the list.
void store(const OpContext& ctx, TensorList& list, std::int64_t index, std::shared_ptr<const Tensor> value) {
    if (value->dtype() != list.elementType) {
        ctx.fail(std::string("cannot store a ") + dtypeName(value->dtype()) + " tensor in a list of " +
                 dtypeName(list.elementType));
    }
    if (list.hasElementShape) {
        // The rank comparison comes first because the loop indexes the list's shape by the value's
        // dimensions. A negative dimension matches any size.
        bool fits = list.elementShape.size() == value->rank();
        for (int k = 0; fits && k < value->rank(); ++k) {
            fits = list.elementShape[k] < 0 || list.elementShape[k] == value->shape()[k];
        }
        if (!fits) {
            ctx.fail("cannot store shape " + value->shape().toString() + " in a list of shape " +
                     list.elementShape.toString());
        }
    }
    // Replaces open dimensions with real ones: a list of [-1, 4] that receives a [3, 4] tensor
    // becomes [3, 4] and then refuses [5, 4].
    list.elementShape = value->shape();
    list.hasElementShape = true;
    const auto size = static_cast<std::int64_t>(list.items.size());
    if (index >= size) {
        if (!list.dynamicLength) {
            ctx.fail("index " + std::to_string(index) + " is past the fixed length " + std::to_string(size));
        }
        // The highest index allowed, 2^24 - 1, gives a length of 2^24, the same ceiling makeListOp
        // puts on init_length.
        if (index >= (std::int64_t{1} << 24)) ctx.fail("list index " + std::to_string(index) + " is too large");
        // Skipped positions become null entries: writing index 3 to a list of length 1 makes the
        // length 4 and leaves entries 1 and 2 unwritten.
        list.items.resize(static_cast<std::size_t>(index + 1));
    }
    list.items[static_cast<std::size_t>(index)] = std::move(value);
}

// Copies entry `index` into `out` (whose buffer the caller sized) or, for an entry never
// written, zeros of the element shape.
void load(const OpContext& ctx, const TensorList& list, std::int64_t index, std::int32_t* out, std::int64_t count) {
    if (index >= static_cast<std::int64_t>(list.items.size())) {
        ctx.fail("index " + std::to_string(index) + " is past the list's length " + std::to_string(list.items.size()));
    }
    const auto& item = list.items[static_cast<std::size_t>(index)];
    if (!item) {
        if (!fullyKnown(list)) ctx.fail("entry " + std::to_string(index) + " was never written and has no known shape");
        std::memset(out, 0, static_cast<std::size_t>(count) * sizeof(std::int32_t));
        return;
    }
    // Guards the copy below, since the caller's buffer has room for exactly `count` elements per
    // entry.
    if (item->count() != count) ctx.fail("list entries differ in shape");
    // Copies 32-bit words whatever the element type, so floats keep their bits unconverted.
    std::memcpy(out, item->i(), static_cast<std::size_t>(count) * sizeof(std::int32_t));
}

void makeListOp(OpContext& ctx) {
    TensorList list;
    list.elementType = elementTypeOf(ctx, ctx.stringParam("dtype", "fp32"));
    list.dynamicLength = ctx.boolParam("dynamic_length", true);
    const std::int64_t length = ctx.intParam("init_length", 1);
    if (length < 0 || length > (std::int64_t{1} << 24)) ctx.fail("init_length " + std::to_string(length) + " is out of range");
    // Creates null entries; no tensor is allocated until something is written.
    list.items.resize(static_cast<std::size_t>(length));
    // elem_shape: a tuple of scalars (a name instead of a number leaves that dimension open) or
    // an integer vector.
    for (int k = 0; k < ctx.tupleSize("elem_shape"); ++k) {
        const Tensor& d = ctx.tupleItem("elem_shape", k);
        if (d.dtype() == DType::string) {
            // One open dimension per string, so an item holding two names adds two.
            for (std::size_t s = 0; s < d.strings().size(); ++s) list.elementShape.push_back(-1);
        } else {
            for (std::int64_t e = 0; e < d.count(); ++e) list.elementShape.push_back(static_cast<std::int64_t>(d.valueAt(e)));
        }
        // Set only inside the loop: an absent or empty tuple leaves the shape unknown, to be
        // settled by the first write.
        list.hasElementShape = true;
    }
    ctx.output() = Tensor::fromList(std::move(list));
}

void listLengthOp(OpContext& ctx) {
    const TensorList& list = listOperand(ctx, "ls");
    Tensor& out = ctx.output();
    out.reset(DType::int32, Dims{});
    // Counts unwritten entries too, so a new list reports its init_length.
    out.i()[0] = static_cast<std::int32_t>(list.items.size());
}

void listWriteOp(OpContext& ctx) {
    const std::int64_t index = scalarIndex(ctx, "index");
    auto value = std::make_shared<const Tensor>(ctx.input("value"));
    // A deliberate copy, not a reference: store changes the list in place and the operand must
    // keep its entries. Its cost grows with the list's length, not with the size of its tensors.
    TensorList list = listOperand(ctx, "ls");
    store(ctx, list, index, std::move(value));
    ctx.output() = Tensor::fromList(std::move(list));
}

void listReadOp(OpContext& ctx) {
    const TensorList& list = listOperand(ctx, "ls");
    const std::int64_t index = scalarIndex(ctx, "index");
    if (index >= static_cast<std::int64_t>(list.items.size())) {
        ctx.fail("index " + std::to_string(index) + " is past the list's length " + std::to_string(list.items.size()));
    }
    const auto& item = list.items[static_cast<std::size_t>(index)];
    Tensor& out = ctx.output();
    if (item) {
        out = *item;
        return;
    }
    // Only an unwritten entry needs the shape; a written one was returned above with its own.
    if (!fullyKnown(list)) ctx.fail("entry " + std::to_string(index) + " was never written and has no known shape");
    out.reset(list.elementType, list.elementShape);
    std::memset(out.i(), 0, static_cast<std::size_t>(out.count()) * sizeof(std::int32_t));
}

void listGatherOp(OpContext& ctx) {
    const TensorList& list = listOperand(ctx, "ls");
    const Tensor& indices = ctx.input("indices");
    if (indices.dtype() == DType::string || indices.dtype() == DType::list || indices.rank() > 1) {
        ctx.fail("indices must be an integer vector");
    }
    if (!list.hasElementShape) ctx.fail("the list has no known element shape");
    // Checked before any entry is read, because the output is sized from this shape up front. An
    // empty index vector therefore needs a known shape too.
    for (std::int64_t d : list.elementShape) {
        if (d < 0) ctx.fail("the list's element shape " + list.elementShape.toString() + " is not known yet");
    }
    Dims shape = list.elementShape;
    // Three indices into a list of [2, 4] entries give [3, 2, 4]; each entry takes 8 elements, so
    // the third starts at offset 16. A scalar index still yields a leading dimension of 1.
    shape.insert(0, indices.count());
    Tensor& out = ctx.output();
    out.reset(list.elementType, shape);
    const std::int64_t each = list.elementShape.product();
    for (std::int64_t k = 0; k < indices.count(); ++k) {
        load(ctx, list, indexOf(ctx, indices.valueAt(k)), out.i() + k * each, each);
    }
}

void listScatterOp(OpContext& ctx) {
    const Tensor& indices = ctx.input("indices");
    const Tensor& value = ctx.input("value");
    if (indices.dtype() == DType::string || indices.dtype() == DType::list || indices.rank() > 1) {
        ctx.fail("indices must be an integer vector");
    }
    if (value.rank() < 1 || value.dim(0) != indices.count()) {
        ctx.fail("value of shape " + value.shape().toString() + " does not hold one entry per index");
    }
    if (value.dtype() == DType::string || value.dtype() == DType::list) ctx.fail("value must be a numeric tensor");
    TensorList list = listOperand(ctx, "ls");
    Dims each = value.shape();
    each.erase(0);
    const std::int64_t count = each.product();
    for (std::int64_t k = 0; k < indices.count(); ++k) {
        // Each entry gets its own tensor, so the list does not hold on to the whole of `value`.
        auto entry = std::make_shared<Tensor>(value.dtype(), each);
        if (count > 0) std::memcpy(entry->i(), value.i() + k * count, static_cast<std::size_t>(count) * sizeof(std::int32_t));
        // Entries are stored in order, so a repeated index keeps the last one, and a dynamic list
        // grows as needed. With no indices the list passes through unchanged.
        store(ctx, list, indexOf(ctx, indices.valueAt(k)), std::move(entry));
    }
    ctx.output() = Tensor::fromList(std::move(list));
}

}  // namespace

// The kernels above have internal linkage, so they are reached through the names registered here.
void registerListOps(OpRegistry& r) {
    r.add("make_list", makeListOp);
    r.add("list_length", listLengthOp);
    r.add("list_write", listWriteOp);
    r.add("list_read", listReadOp);
    r.add("list_gather", listGatherOp);
    r.add("list_scatter", listScatterOp);
}

}  // namespace coreml
