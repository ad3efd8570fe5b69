#include "coreml/mil/ops/KernelUtil.hpp"

namespace coreml {

void registerConvolutionOps(OpRegistry&) {}

}  // namespace coreml
