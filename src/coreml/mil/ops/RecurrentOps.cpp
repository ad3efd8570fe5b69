#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerRecurrentOps(OpRegistry&) {}

}  // namespace coreml
