#pragma once
// Runs single operations through the real parser, planner and interpreter, and computes the
// expected results in double precision with straightforward loops.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coreml/mil/Tensor.hpp"

namespace testsupport {

struct RefTensor {
    std::vector<std::int64_t> shape;
    std::vector<double> values;

    std::int64_t count() const;
    double at(const std::vector<std::int64_t>& index) const;
};

coreml::Tensor randomFloats(const coreml::Dims& shape, unsigned seed, double low = -2.0, double high = 2.0);
coreml::Tensor randomInts(const coreml::Dims& shape, unsigned seed, int low, int high);
coreml::Tensor randomBools(const coreml::Dims& shape, unsigned seed);

using NamedTensors = std::vector<std::pair<std::string, coreml::Tensor>>;

// Wraps `body` in a function taking `inputs` as parameters and returning `outputs`, plans it
// and predicts once.
std::map<std::string, coreml::Tensor> runProgram(const NamedTensors& inputs, const std::string& body,
                                                 const std::vector<std::string>& outputs,
                                                 const std::string& opset = "ios17");

// Shorthand: one statement with output `z`.
coreml::Tensor runOp(const NamedTensors& inputs, const std::string& statement, const std::string& opset = "ios17");

RefTensor toRef(const coreml::Tensor& t);
RefTensor refMap(const RefTensor& a, const std::function<double(double)>& f);
RefTensor refBroadcast(const RefTensor& a, const RefTensor& b, const std::function<double(double, double)>& f);

// Row-major index helpers.
std::vector<std::int64_t> unravel(std::int64_t flat, const std::vector<std::int64_t>& shape);
std::int64_t ravel(const std::vector<std::int64_t>& index, const std::vector<std::int64_t>& shape);

// Asserts shape equality and |a − e| <= tol·(1 + |e|) elementwise (NaNs must match).
void expectClose(const coreml::Tensor& actual, const RefTensor& expected, double tolerance = 1e-5);

// "tensor<fp32, [2, 3]>" for a tensor's compute type and shape.
std::string typeOf(const coreml::Tensor& t);

// A const statement holding the float tensor `t` exactly, so that planning sees a constant
// (weights given as inputs run the plain kernels).
std::string constant(const std::string& name, const coreml::Tensor& t);

}  // namespace testsupport
