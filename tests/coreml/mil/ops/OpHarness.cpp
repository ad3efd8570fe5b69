/*
 * Builds small MIL programs from text, runs them, and supplies the reference arithmetic that their
 * results are checked against. Inputs are seeded random tensors whose types are written into the
 * signature of main; runProgram parses the text and predicts, and runOp is its short form for a
 * single output. On the reference side tensors are flat row-major lists of doubles, with ravel and
 * unravel converting between flat positions and indices, and expectClose brings the two sides
 * together.
 */
#include "OpHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "coreml/mil/ProgramModel.hpp"

namespace testsupport {

// Comes from the shape alone, so it is valid before any values are filled in; an empty shape, a
// scalar, counts as 1.
std::int64_t RefTensor::count() const {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

double RefTensor::at(const std::vector<std::int64_t>& index) const { return values[static_cast<std::size_t>(ravel(index, shape))]; }

// The same seed repeats the same values within one standard library, but the distributions may
// differ between libraries, so expected results have to be computed from the tensor and not
// written down as numbers.
coreml::Tensor randomFloats(const coreml::Dims& shape, unsigned seed, double low, double high) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(low, high);
    coreml::Tensor t(coreml::DType::float32, shape);
    for (std::int64_t k = 0; k < t.count(); ++k) t.f()[k] = static_cast<float>(dist(rng));
    return t;
}

// Both bounds are included.
coreml::Tensor randomInts(const coreml::Dims& shape, unsigned seed, int low, int high) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(low, high);
    coreml::Tensor t(coreml::DType::int32, shape);
    for (std::int64_t k = 0; k < t.count(); ++k) t.i()[k] = dist(rng);
    return t;
}

coreml::Tensor randomBools(const coreml::Dims& shape, unsigned seed) {
    coreml::Tensor t = randomInts(shape, seed, 0, 1);
    coreml::Tensor b(coreml::DType::boolean, shape);
    // Boolean elements are written through the integer accessor, as 0 or 1.
    for (std::int64_t k = 0; k < t.count(); ++k) b.i()[k] = t.i()[k];
    return b;
}

// Any type other than float32 and boolean is written as int32.
std::string typeOf(const coreml::Tensor& t) {
    const char* dt = t.dtype() == coreml::DType::float32 ? "fp32" : (t.dtype() == coreml::DType::boolean ? "bool" : "int32");
    return std::string("tensor<") + dt + ", " + t.shape().toString() + ">";
}

// Meant for float32 tensors, since it reads through f(). Hexadecimal output keeps each value
// exact.
std::string constant(const std::string& name, const coreml::Tensor& t) {
    std::string values;
    char number[32];
    for (std::int64_t k = 0; k < t.count(); ++k) {
        std::snprintf(number, sizeof number, "%s%a", k ? ", " : "", static_cast<double>(t.f()[k]));
        values += number;
    }
    return "            " + typeOf(t) + " " + name + " = const()[name = string(\"" + name + "\"), val = " + typeOf(t) + "([" + values + "])];\n";
}

// The names given in inputs and outputs must be those the body uses. Nothing is caught here, so
// errors from building the model or from predicting reach the caller, which the tests of failing
// programs depend on.
std::map<std::string, coreml::Tensor> runProgram(const NamedTensors& inputs, const std::string& body,
                                                 const std::vector<std::string>& outputs, const std::string& opset) {
    std::string text = "program(1.0)\n{\n    func main<" + opset + ">(";
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        text += (k ? ", " : "") + typeOf(inputs[k].second) + " " + inputs[k].first;
    }
    text += ") {\n" + body + "\n    } -> (";
    for (std::size_t k = 0; k < outputs.size(); ++k) text += (k ? ", " : "") + outputs[k];
    text += ");\n}\n";
    const auto model = coreml::ProgramModel::fromText(text, "/nonexistent");
    std::map<std::string, coreml::Tensor> given;
    for (const auto& [name, tensor] : inputs) given[name] = tensor;
    return model->predict(given);
}

// The statement must name its result z, the one output requested.
coreml::Tensor runOp(const NamedTensors& inputs, const std::string& statement, const std::string& opset) {
    return runProgram(inputs, statement, {"z"}, opset).at("z");
}

RefTensor toRef(const coreml::Tensor& t) {
    RefTensor r;
    r.shape.assign(t.shape().begin(), t.shape().end());
    for (std::int64_t k = 0; k < t.count(); ++k) r.values.push_back(t.valueAt(k));
    return r;
}

RefTensor refMap(const RefTensor& a, const std::function<double(double)>& f) {
    RefTensor r = a;
    for (double& v : r.values) v = f(v);
    return r;
}

// The last axis varies fastest: position 17 in shape {2, 3, 4} is index {1, 1, 1}, and ravel turns
// it back as (1 * 3 + 1) * 4 + 1 = 17.
std::vector<std::int64_t> unravel(std::int64_t flat, const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> index(shape.size());
    // A signed counter is needed, since an unsigned one could never drop below 0 to end the loop.
    for (int k = static_cast<int>(shape.size()) - 1; k >= 0; --k) {
        index[static_cast<std::size_t>(k)] = flat % shape[static_cast<std::size_t>(k)];
        flat /= shape[static_cast<std::size_t>(k)];
    }
    return index;
}

// Index and shape need the same rank, and indices are not checked against their sizes.
std::int64_t ravel(const std::vector<std::int64_t>& index, const std::vector<std::int64_t>& shape) {
    std::int64_t flat = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) flat = flat * shape[k] + index[k];
    return flat;
}

RefTensor refBroadcast(const RefTensor& a, const RefTensor& b, const std::function<double(double, double)>& f) {
    const std::size_t rank = std::max(a.shape.size(), b.shape.size());
    RefTensor r;
    r.shape.resize(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        // Shapes align from the right and missing leading axes count as 1. For {4, 5} at rank 3, k
        // = 0 gives 1 and k = 1 gives 4. Comparing before subtracting avoids unsigned wrap-around.
        const std::int64_t da = k + a.shape.size() >= rank ? a.shape[k + a.shape.size() - rank] : 1;
        const std::int64_t db = k + b.shape.size() >= rank ? b.shape[k + b.shape.size() - rank] : 1;
        r.shape[k] = std::max(da, db);
    }
    for (std::int64_t o = 0; o < r.count(); ++o) {
        const auto idx = unravel(o, r.shape);
        // Drops the leading axes the operand lacks and uses index 0 on axes of size 1.
        const auto pick = [&](const RefTensor& t) {
            std::vector<std::int64_t> i(t.shape.size());
            for (std::size_t k = 0; k < t.shape.size(); ++k) {
                const std::int64_t v = idx[k + rank - t.shape.size()];
                i[k] = t.shape[k] == 1 ? 0 : v;
            }
            return t.at(i);
        };
        r.values.push_back(f(pick(a), pick(b)));
    }
    return r;
}

void expectClose(const coreml::Tensor& actual, const RefTensor& expected, double tolerance) {
    // A mismatch ends only this function, before the loop could read past the expected values; the
    // calling test carries on.
    ASSERT_EQ(std::vector<std::int64_t>(actual.shape().begin(), actual.shape().end()), expected.shape);
    for (std::int64_t k = 0; k < actual.count(); ++k) {
        const double a = actual.valueAt(k);
        const double e = expected.values[static_cast<std::size_t>(k)];
        // NaN and infinity are handled first because the difference below would be NaN for them.
        // An infinity must match in sign as well.
        if (std::isnan(e)) {
            EXPECT_TRUE(std::isnan(a)) << "element " << k;
            continue;
        }
        if (std::isinf(e)) {
            EXPECT_EQ(a, e) << "element " << k;
            continue;
        }
        // The allowance is absolute near zero and relative for large values: with 1e-5 and an
        // expected 9 it is 1e-4. A NaN result fails too, as its comparison is false. The first bad
        // element ends the check, so one wrong tensor does not flood the output.
        ASSERT_LE(std::fabs(a - e), tolerance * (1 + std::fabs(e))) << "element " << k << ": " << a << " vs " << e;
    }
}

}  // namespace testsupport
