#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerConstexprOps(OpRegistry&) {}

}  // namespace coreml
