#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerIndexingOps(OpRegistry&) {}

}  // namespace coreml
