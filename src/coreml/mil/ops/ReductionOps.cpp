#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerReductionOps(OpRegistry&) {}

}  // namespace coreml
