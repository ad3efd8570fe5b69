// read_state, write_state and coreml_update_state. A state operand is the function's state
// slot: written in place, read back by later operations of the same call, and copied to the
// caller's state buffer when the call ends.

#include <cstring>

#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {
namespace {

void writeInto(const OpContext& ctx, Tensor& state, const Tensor& data) {
    if (!(data.shape() == state.shape()) || (data.dtype() == DType::float32) != (state.dtype() == DType::float32)) {
        ctx.fail("value " + data.shape().toString() + " does not match state " + state.shape().toString());
    }
    if (&state != &data && data.count() > 0) std::memcpy(state.i(), data.i(), static_cast<std::size_t>(data.count()) * 4);
}

void readStateOp(OpContext& ctx) { ctx.output() = ctx.input("input"); }

void writeStateOp(OpContext& ctx) { writeInto(ctx, ctx.mutableInput("input"), ctx.input("data")); }

void updateStateOp(OpContext& ctx) {
    const Tensor& value = ctx.input("value");
    writeInto(ctx, ctx.mutableInput("state"), value);
    if (ctx.outputCount() > 0) ctx.output() = value;
}

}  // namespace

void registerStateOps(OpRegistry& r) {
    r.add("read_state", readStateOp);
    r.add("write_state", writeStateOp);
    r.add("coreml_update_state", updateStateOp);
}

}  // namespace coreml
