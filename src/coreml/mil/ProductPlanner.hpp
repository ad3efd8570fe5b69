#pragma once
// Finds, once at load, the matrix products whose right-hand matrix is constant (linear
// layers, matmuls with weights, pointwise convolutions) and turns each into one prepared
// step on oneDNN (ops/MatrixProduct.hpp):
//
// - the weights are laid out for the product at the width the model stores them (8-bit
//   integers with one scale per output, float16), and the constants freed when nothing
//   else reads them;
// - what only follows the product folds into it, in this order: a constant bias row, one
//   activation (relu, silu, sigmoid, tanh, gelu), multiplications by a constant scalar, a
//   transpose that swaps the last two axes of a [1, a, b] result, and one residual add of a
//   tensor of the result's shape computed before the product, and after that add (for a
//   convolution) a relu of the sum;
// - a transpose that only feeds the product becomes the way the product reads its source;
// - a convolution of one input channel whose frames overlap by less than three quarters
//   and reach no padding (a short-time transform) is a product whose rows are the frames,
//   read in place;
// - a tensor that passes only from one convolution with a window to others (as their input
//   or their added tensor) is kept channels last in memory between them.
//
// A matmul of two computed tensors with declared shapes (attention's scores and weighted
// values) becomes a step of batched oneDNN products as well (ops/ComputedProduct.hpp).
//
// Operations the program declares float16 compute in bfloat16 (float32 accumulation) when
// the options' `reducedPrecision` is set and the processor multiplies bfloat16 natively
// (choosePrecision); everything else in float32. Only top-level steps are planned; steps
// inside control flow keep their kernels.

#include <map>
#include <string>

#include "coreml/mil/Plan.hpp"
#include "coreml/mil/ProcessorFeatures.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"

namespace coreml {

struct ProductPlanSummary {
    int products = 0;          // prepared products
    int reducedPrecision = 0;  // of which in bfloat16
    int folded = 0;            // operations folded into them
    // Each kind of product (its precision, kernel and weights, and why that precision), with
    // how many there are.
    std::map<std::string, int> kinds;
    ProcessorFeatures processor;  // what they were planned for
};

// The precision of the products of an operation the program declares `declared`, and why.
struct PrecisionChoice {
    ConstantProduct::Precision precision = ConstantProduct::Precision::float32;
    std::string reason;
};
PrecisionChoice choosePrecision(ElementType declared, bool reducedPrecision, const ProcessorFeatures& processor);

// Products are cut into blocks for, and run on, the shared thread pool; precision and kernels
// are chosen for the options' processor (this one where it is not given).
ProductPlanSummary planProducts(ProgramModel::Plan& plan, const ProgramOptions& options);

}  // namespace coreml
