#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerShapeOps(OpRegistry&) {}

}  // namespace coreml
