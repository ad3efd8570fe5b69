#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerNormalizationOps(OpRegistry&) {}

}  // namespace coreml
