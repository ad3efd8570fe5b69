/*
 * Assembles a model program as text while its weights go to a binary file beside it. Operation
 * methods work out an output shape, append a line to body_ and return a Var, whose name later
 * operations put in their arguments, so the order of calls is the order of the program. Weight
 * methods first hand their bytes to the blob writer and then emit text holding the offset they got
 * back. Random values come from one generator shared by reference, so adding or moving a draw
 * changes the weights after it. The float type has to be set before the first value is made, and
 * finish comes last, since it writes out the collected text.
 */
#include "MilBundle.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <span>

#include "coreml/Float16.hpp"
#include "coreml/package/WeightBlobWriter.hpp"

namespace milbundle {

namespace fs = std::filesystem;

// Negative sizes become "?", so {1, -1, 64} gives "[1, ?, 64]"; an empty shape gives "[]".
std::string shapeText(const Shape& shape) {
    std::string t = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) t += (k ? ", " : "") + (shape[k] < 0 ? std::string("?") : std::to_string(shape[k]));
    return t + "]";
}

// Unlike shapeText, negative numbers are written as they are, because here they are data:
// ints({-1}) is "tensor<int32, [1]>([-1])", as an axis argument needs.
std::string ints(const Shape& values) {
    std::string list = "[";
    for (std::size_t k = 0; k < values.size(); ++k) list += (k ? ", " : "") + std::to_string(values[k]);
    return "tensor<int32, [" + std::to_string(values.size()) + "]>(" + list + "])";
}

std::string fp32(double value) {
    char text[64];
    // Hexadecimal notation writes the value exactly, with no decimal rounding. The narrowing to
    // float comes first, so the text holds what a 32-bit float can hold.
    std::snprintf(text, sizeof text, "fp32(%a)", static_cast<float>(value));
    return text;
}

// The state moves by an odd constant and wraps modulo 2^64, so it passes through every 64-bit
// value before it repeats. The shifts and multiplications then mix a copy; the state itself stays
// a plain counter.
std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 53 bits fill a double's precision exactly and give a value in [0, 1), which is then
// stretched to [-1, 1). Shifted bits of 0 give -1, and 2^52 gives 0.
double Random::uniform() { return static_cast<double>(next() >> 11) * 0x1p-53 * 2.0 - 1.0; }

// The generator is held by reference, so it must outlive the bundle, and several bundles may draw
// from the same one in turn.
Bundle::Bundle(fs::path folder, std::string name, Random& random) : path_(folder / (name + ".mlmodelc")), random_(random) {
    // Creates the bundle folder and its weights folder in one go, before the writer is given a
    // path inside them.
    fs::create_directories(path_ / "weights");
    blobs_ = std::make_unique<coreml::WeightBlobWriter>(path_ / "weights" / "weight.bin");
}

// Defined here and not in the header, because destroying the unique_ptr needs the complete
// WeightBlobWriter type, which the header only declares.
Bundle::~Bundle() = default;

std::string Bundle::type(const Var& v) { return "tensor<" + v.dtype + ", " + shapeText(v.shape) + ">"; }

std::string Bundle::fp(double value) const {
    if (!half()) return fp32(value);
    char text[64];
    // The value goes to half precision and back before printing, so the literal is a number that
    // fp16 holds exactly: 0.1 is printed as 0x1.998p-4, about 0.099976.
    std::snprintf(text, sizeof text, "fp16(%a)", static_cast<double>(coreml::halfBitsToFloat(coreml::floatToHalfBits(static_cast<float>(value)))));
    return text;
}

Var Bundle::input(const std::string& name, Shape shape, const std::string& dtype, const std::string& featureType,
                  std::vector<std::pair<std::int64_t, std::int64_t>> range) {
    Var v{name, std::move(shape), dtype};
    // Parameters appear in the program in the order of the input calls, and inputs_ grows in the
    // same order. A flexible axis is "?" here, while the metadata gets a concrete default size
    // from feature.
    params_ += std::string(params_.empty() ? "" : ", ") + type(v) + " " + name;
    inputs_.push_back(feature(v, featureType, range));
    return v;
}

// The value's own name becomes the feature's name, and the metadata and the program's return list
// grow together, so both keep the order of the calls.
void Bundle::output(const Var& v, const std::string& featureType) {
    outputs_.push_back(feature(v, featureType, {}));
    results_ += std::string(results_.empty() ? "" : ", ") + v.name;
}

Var Bundle::toFloatType(const Var& v) {
    // The cast takes the input's name with "16" added, as in "latent16", so that name must not be
    // used for another value.
    return half() ? op(v.name + "16", "cast", v.shape, "dtype = string(\"fp16\"), x = " + v.name) : v;
}

Var Bundle::toFloat32(const std::string& name, const Var& v) {
    // The result type is given explicitly because op would otherwise declare it with the bundle's
    // type, which is fp16 on this path.
    return half() ? op(name, "cast", v.shape, "dtype = string(\"fp32\"), x = " + v.name, "fp32") : v;
}

// The common route for operations with one result. The shape is taken from the caller without a
// check against the arguments, and an empty dtype means the bundle's float type. The name is both
// the variable and the label, so it has to be unique within the program.
Var Bundle::op(const std::string& name, const std::string& opType, Shape shape, const std::string& args, const std::string& dtype) {
    Var v{name, std::move(shape), dtype.empty() ? floatType_ : dtype};
    body_ += "            " + type(v) + " " + name + " = " + opType + "(" + args + ")[name = string(\"" + name + "\")];\n";
    return v;
}

// Stores random bytes and one scale per entry of axis 0, then emits an operation that yields their
// product in the bundle's float type. fanIn must be positive, since it is a divisor.
Var Bundle::int8Weight(const std::string& name, const Shape& shape, double fanIn) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    std::vector<std::int8_t> q(static_cast<std::size_t>(count));
    for (auto& value : q) {
        const auto byte = static_cast<std::int8_t>(random_.next() & 0xFF);
        // Folding -128 into -127 keeps the range symmetric, so that no weight exceeds 127 times
        // its scale in magnitude.
        value = byte == -128 ? std::int8_t{-127} : byte;
    }
    // The first argument goes with the element type: this file passes 4 for int8, 1 for 16-bit and
    // 2 for 32-bit floats.
    const auto data = blobs_->add(4, std::as_bytes(std::span(q)));
    // Uniform values in ±a have a standard deviation of a/√3, so a = √(3/fanIn) gives 1/√fanIn.
    // For fanIn 3 the limit is 1, and a scale of 1/127 maps the byte 127 onto it.
    const double limit = std::sqrt(3.0 / fanIn);
    std::vector<float> scale(static_cast<std::size_t>(shape[0]));
    // Each row's scale varies by up to 10% around limit/127, so rows do not share one scale.
    for (float& s : scale) s = static_cast<float>(limit / 127.0 * (1.0 + 0.1 * random_.uniform()));
    std::uint64_t scaleAt = 0;
    // The scales are stored in the bundle's float type because the literal below declares them
    // with that type; bytes and declaration must agree.
    if (half()) {
        std::vector<std::uint16_t> bits(scale.size());
        for (std::size_t k = 0; k < scale.size(); ++k) bits[k] = coreml::floatToHalfBits(scale[k]);
        scaleAt = blobs_->add(1, std::as_bytes(std::span(bits)));
    } else {
        scaleAt = blobs_->add(2, std::as_bytes(std::span(scale)));
    }
    // The manifest holds the writer's offset plus 64, while the program text below uses the offset
    // as returned. The two are not interchangeable; floatWeight keeps the same difference.
    manifest_[name] = {{"dtype", "int8"}, {"shape", shape}, {"offset", data + 64}, {"scaleOffset", scaleAt + 64}, {"scaleDtype", floatType_}};
    Var v{name, shape, floatType_};
    // These two values are never emitted as variables; they only supply the type text of the blob
    // literals, hence the empty names.
    const Var qv{"", shape, "int8"}, sv{"", {shape[0]}, floatType_};
    // Written directly instead of through op, because the arguments of this operation go in the
    // square brackets and its parentheses stay empty.
    body_ += "            " + type(v) + " " + name + " = constexpr_affine_dequantize()[axis = int32(0), name = string(\"" + name +
             "\"), quantized_data = " + blobLiteral(qv, data) + ", scale = " + blobLiteral(sv, scaleAt) + ", zero_point = int8(0)];\n";
    return v;
}

// The number of values must equal the product of the shape, which is not checked here. The
// returned Var carries the stored type, so a constant can be fp16 inside an fp32 program.
Var Bundle::floatWeight(const std::string& name, const Shape& shape, const std::vector<float>& values, bool halfValues) {
    // halfValues can only add half storage: in an fp16 bundle, passing false still stores fp16.
    const bool halfStored = halfValues || half();
    std::uint64_t at = 0;
    if (halfStored) {
        std::vector<std::uint16_t> bits(values.size());
        for (std::size_t k = 0; k < values.size(); ++k) bits[k] = coreml::floatToHalfBits(values[k]);
        at = blobs_->add(1, std::as_bytes(std::span(bits)));
    } else {
        at = blobs_->add(2, std::as_bytes(std::span(values)));
    }
    manifest_[name] = {{"dtype", halfStored ? "fp16" : "fp32"}, {"shape", shape}, {"offset", at + 64}};
    Var v{name, shape, halfStored ? "fp16" : "fp32"};
    body_ += "            " + type(v) + " " + name + " = const()[name = string(\"" + name + "\"), val = " + blobLiteral(v, at) + "];\n";
    return v;
}

// Draws one number per element in storage order, so the shape also decides how far the shared
// generator advances.
Var Bundle::randomWeight(const std::string& name, const Shape& shape, double amplitude, double centre, bool halfValues) {
    std::int64_t count = 1;
    for (std::int64_t d : shape) count *= d;
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& v : values) v = static_cast<float>(centre + amplitude * random_.uniform());
    return floatWeight(name, shape, values, halfValues);
}

Var Bundle::layerWeight(const std::string& name, const Shape& shape, double fanIn) {
    // For fanIn 1024 the amplitude is about 0.054 and the standard deviation 1/32. The lower bound
    // of 1 keeps the division valid for a zero or fractional fan-in.
    return randomWeight(name, shape, std::sqrt(3.0 / std::max(fanIn, 1.0)));
}

// The weight is [out, in], so only the last axis changes: x [1, 1, 1024] with weight [4096, 1024]
// gives [1, 1, 4096]. A null b leaves the bias argument out.
Var Bundle::linear(const std::string& name, const Var& x, const Var& w, const Var* b) {
    Shape s = x.shape;
    s.back() = w.shape[0];
    return op(name, "linear", s, (b ? "bias = " + b->name + ", " : std::string()) + "weight = " + w.name + ", x = " + x.name);
}

// The weight is drawn before the bias, and without a bias nothing more is drawn, so switching it
// changes the random values of later layers.
Var Bundle::dense(const std::string& name, const Var& x, std::int64_t outputs, bool bias) {
    const std::int64_t in = x.shape.back();
    const Var w = layerWeight(name + "_w", {outputs, in}, double(in));
    if (!bias) return linear(name, x, w, nullptr);
    const Var b = randomWeight(name + "_b", {outputs}, 0.02);
    return linear(name, x, w, &b);
}

Var Bundle::matmul(const std::string& name, const Var& x, const Var& y, bool transposeX, bool transposeY) {
    // Leading axes come from the operand of higher rank, or from x on a tie; they are not
    // broadcast against each other. Both operands need at least two axes.
    Shape s = x.shape.size() >= y.shape.size() ? x.shape : y.shape;
    const std::size_t r = s.size();
    // The last two axes are rows of x by columns of y after the transposes. With transposeY, [1,
    // 16, 1, 64] by [1, 16, ?, 64] gives [1, 16, 1, ?].
    s[r - 2] = transposeX ? x.shape[x.shape.size() - 1] : x.shape[x.shape.size() - 2];
    s[r - 1] = transposeY ? y.shape[y.shape.size() - 2] : y.shape[y.shape.size() - 1];
    return op(name, "matmul", s,
              std::string("transpose_x = bool(") + (transposeX ? "true" : "false") + "), transpose_y = bool(" +
                  (transposeY ? "true" : "false") + "), x = " + x.name + ", y = " + y.name);
}

// The shapes are aligned from the last axis, as in broadcasting, and axes that only the longer
// shape has are kept. [32] with [1, 1, 1, 32] gives [1, 1, 1, 32].
Var Bundle::binary(const std::string& name, const std::string& opType, const Var& x, const Var& y) {
    Shape s = x.shape.size() >= y.shape.size() ? x.shape : y.shape;
    for (std::size_t k = 0; k < std::min(x.shape.size(), y.shape.size()); ++k) {
        const std::int64_t a = x.shape[x.shape.size() - 1 - k], b = y.shape[y.shape.size() - 1 - k];
        // A size of 1 yields to the other side, so a flexible -1 against 1 stays -1. Against a
        // fixed size such as 64, max picks the fixed one.
        s[s.size() - 1 - k] = a == 1 ? b : (b == 1 ? a : std::max(a, b));
    }
    return op(name, opType, s, "x = " + x.name + ", y = " + y.name, x.dtype);
}

Var Bundle::scaled(const std::string& name, const Var& x, double factor) {
    // The literal and the result both have the bundle's float type, so x should have it too;
    // shifted works the same way.
    return op(name, "mul", x.shape, "x = " + x.name + ", y = " + fp(factor));
}

Var Bundle::shifted(const std::string& name, const Var& x, double offset) {
    return op(name, "add", x.shape, "x = " + x.name + ", y = " + fp(offset));
}

Var Bundle::unary(const std::string& name, const std::string& opType, const Var& x) { return op(name, opType, x.shape, "x = " + x.name); }

Var Bundle::leakyRelu(const std::string& name, const Var& x, double alpha) {
    return op(name, "leaky_relu", x.shape, "alpha = " + fp(alpha) + ", x = " + x.name);
}

// Entry i of perm names the source axis that lands at i: [1, 1, 16, 64] with {0, 2, 1, 3} becomes
// [1, 16, 1, 64]. Entries index the shape directly, so they must not be negative.
Var Bundle::transpose(const std::string& name, const Var& x, const Shape& perm) {
    Shape s;
    for (std::int64_t p : perm) s.push_back(x.shape[static_cast<std::size_t>(p)]);
    return op(name, "transpose", s, "perm = " + ints(perm) + ", x = " + x.name, x.dtype);
}

Var Bundle::reshape(const std::string& name, const Var& x, const Shape& shape) {
    return op(name, "reshape", shape, "shape = " + ints(shape) + ", x = " + x.name, x.dtype);
}

// Both bounds are needed for each axis, with the end exclusive: the range 32 to 64 gives size 32.
// Sizes are plain differences, so end-relative bounds would give a wrong tracked shape.
Var Bundle::slice(const std::string& name, const Var& x, const Shape& begin, const Shape& end) {
    Shape s;
    for (std::size_t k = 0; k < begin.size(); ++k) s.push_back(end[k] - begin[k]);
    return op(name, "slice_by_index", s, "begin = " + ints(begin) + ", end = " + ints(end) + ", x = " + x.name, x.dtype);
}

// The first value sets the other axes and the element type, so the list must not be empty and its
// values should agree in both.
Var Bundle::concat(const std::string& name, const std::vector<Var>& values, int axis) {
    Shape s = values[0].shape;
    const std::size_t a = static_cast<std::size_t>(axis < 0 ? axis + static_cast<int>(s.size()) : axis);
    s[a] = 0;
    std::string list;
    for (const Var& v : values) {
        // One flexible part makes the sum flexible, and it stays so. Without this test, a cache of
        // -1 and one new entry would add up to 0.
        s[a] = s[a] < 0 || v.shape[a] < 0 ? -1 : s[a] + v.shape[a];
        list += (list.empty() ? "" : ", ") + v.name;
    }
    return op(name, "concat", s, "axis = int32(" + std::to_string(axis) + "), interleave = bool(false), values = (" + list + ")",
              values[0].dtype);
}

Var Bundle::softmax(const std::string& name, const Var& x, int axis) {
    return op(name, "softmax", x.shape, "axis = int32(" + std::to_string(axis) + "), x = " + x.name);
}

// Normalises over the last axis. The gains are drawn around 1 and the offsets around 0, each
// within 0.05, so the layer stays close to a plain normalisation.
Var Bundle::layerNorm(const std::string& name, const Var& x) {
    const std::int64_t n = x.shape.back();
    const Var g = randomWeight(name + "_g", {n}, 0.05, 1.0);
    const Var b = randomWeight(name + "_b", {n}, 0.05);
    return op(name, "layer_norm", x.shape,
              "axes = " + ints({-1}) + ", beta = " + b.name + ", epsilon = " + fp(1e-5) + ", gamma = " + g.name + ", x = " + x.name);
}

Var Bundle::instanceNorm(const std::string& name, const Var& x, bool affine) {
    std::string args = "epsilon = " + fp(1e-5) + ", x = " + x.name;
    if (affine) {
        // Axis 1 holds the channels, and there is one gain and one offset for each. Without
        // affine, nothing is drawn from the generator.
        const Var g = randomWeight(name + "_g", {x.shape[1]}, 0.05, 1.0);
        const Var b = randomWeight(name + "_b", {x.shape[1]}, 0.05);
        args = "beta = " + b.name + ", gamma = " + g.name + ", " + args;
    }
    return op(name, "instance_norm", x.shape, args);
}

Var Bundle::reduce(const std::string& name, const std::string& opType, const Var& x, const Shape& axes, bool keep) {
    Shape s;
    for (int a = 0; a < x.rank(); ++a) {
        bool reduced = false;
        // Negative axes count from the end. For x [2, 3, 4] and axis -1, axis 2 is reduced, giving
        // [2, 3, 1] with keep and [2, 3] without.
        for (std::int64_t r : axes) reduced = reduced || (r < 0 ? r + x.rank() : r) == a;
        if (!reduced) s.push_back(x.shape[static_cast<std::size_t>(a)]);
        else if (keep) s.push_back(1);
    }
    return op(name, opType, s, "axes = " + ints(axes) + ", keep_dims = bool(" + (keep ? "true" : "false") + "), x = " + x.name);
}

namespace {

// Only an empty vector falls back. One that is not empty is indexed unchecked, so it must cover
// each spatial axis, and pads needs two entries for each.
std::int64_t at(const Shape& v, std::size_t k, std::int64_t fallback) { return v.empty() ? fallback : v[k]; }

// Writes out full lists even where the window leaves defaults, with pads as before and after for
// each axis in turn. The "custom" type makes these pads count.
std::string windowArgs(const Window& window, std::size_t spatial) {
    Shape strides, dilations, pads;
    for (std::size_t k = 0; k < spatial; ++k) {
        strides.push_back(at(window.strides, k, 1));
        dilations.push_back(at(window.dilations, k, 1));
        pads.push_back(at(window.pads, 2 * k, 0));
        pads.push_back(at(window.pads, 2 * k + 1, 0));
    }
    return "dilations = " + ints(dilations) + ", groups = int32(" + std::to_string(window.groups) + "), pad = " + ints(pads) +
           ", pad_type = string(\"custom\"), strides = " + ints(strides);
}

}  // namespace

Var Bundle::conv(const std::string& name, const Var& x, const Var& w, const Var* b, const Window& window) {
    const std::size_t spatial = x.shape.size() - 2;
    Shape s{x.shape[0], w.shape[0]};
    for (std::size_t k = 0; k < spatial; ++k) {
        // The input length that a dilated kernel spans: size 3 with dilation 2 reaches over 5
        // positions.
        const std::int64_t reach = (w.shape[2 + k] - 1) * at(window.dilations, k, 1) + 1;
        const std::int64_t padded = x.shape[2 + k] + at(window.pads, 2 * k, 0) + at(window.pads, 2 * k + 1, 0);
        // A flexible axis stays flexible; otherwise the division rounds down, dropping a last
        // partial step. Length 16 with kernel 7, pads {6, 0} and stride 1 gives (22 - 7) / 1 + 1 =
        // 16.
        s.push_back(x.shape[2 + k] < 0 ? -1 : (padded - reach) / at(window.strides, k, 1) + 1);
    }
    return op(name, "conv", s,
              (b ? "bias = " + b->name + ", " : std::string()) + windowArgs(window, spatial) + ", weight = " + w.name + ", x = " + x.name);
}

Var Bundle::convTranspose(const std::string& name, const Var& x, const Var& w, const Var* b, const Window& window) {
    const std::size_t spatial = x.shape.size() - 2;
    // The weight's second axis counts output channels per group, so it is multiplied back by the
    // groups.
    Shape s{x.shape[0], w.shape[1] * window.groups};
    for (std::size_t k = 0; k < spatial; ++k) {
        const std::int64_t reach = (w.shape[2 + k] - 1) * at(window.dilations, k, 1) + 1;
        // The inverse of the length formula in conv, with the pads cropping the output: length 8,
        // stride 2, kernel 4 and pads {1, 1} give 7 * 2 + 4 - 2 = 16. Lengths must be fixed, as -1
        // has no special case here.
        s.push_back((x.shape[2 + k] - 1) * at(window.strides, k, 1) + reach - at(window.pads, 2 * k, 0) - at(window.pads, 2 * k + 1, 0));
    }
    return op(name, "conv_transpose", s,
              (b ? "bias = " + b->name + ", " : std::string()) + windowArgs(window, spatial) + ", weight = " + w.name + ", x = " + x.name);
}

Var Bundle::convLayer(const std::string& name, const Var& x, std::int64_t outChannels, const Shape& kernel, const Window& window,
                      bool bias) {
    Shape shape{outChannels, x.shape[1] / window.groups};
    // Each output value sees the input channels of its group times the kernel's size: 512 channels
    // and kernel 7 make a fan-in of 3584. The channel count must be divisible by the groups.
    double fanIn = double(x.shape[1] / window.groups);
    for (std::int64_t k : kernel) {
        shape.push_back(k);
        fanIn *= double(k);
    }
    const Var w = layerWeight(name + "_w", shape, fanIn);
    if (!bias) return conv(name, x, w, nullptr, window);
    const Var b = randomWeight(name + "_b", {outChannels}, 0.02);
    return conv(name, x, w, &b, window);
}

Var Bundle::maxPool(const std::string& name, const Var& x, std::int64_t kernel, std::int64_t stride) {
    Shape s = x.shape;
    // Pools the last axis without padding and drops a partial window: length 10, kernel 3 and
    // stride 2 give 7 / 2 + 1 = 4.
    s.back() = (s.back() - kernel) / stride + 1;
    return op(name, "max_pool", s,
              "ceil_mode = bool(false), kernel_sizes = " + ints({kernel}) + ", pad = " + ints({0, 0}) +
                  ", pad_type = string(\"valid\"), strides = " + ints({stride}) + ", x = " + x.name);
}

Var Bundle::lstm(const std::string& name, const Var& x, std::int64_t hidden, bool bidirectional) {
    const std::int64_t in = x.shape[2], steps = x.shape[0], batch = x.shape[1], directions = bidirectional ? 2 : 1;
    const double fanIn = double(hidden);
    std::string args = "direction = string(\"" + std::string(bidirectional ? "bidirectional" : "forward") +
                       "\"), output_sequence = bool(true), ";
    for (int d = 0; d < directions; ++d) {
        const std::string suffix = d == 1 ? "_back" : "";
        // The factor 4 stacks the weights of the LSTM's three gates and its cell candidate in one
        // matrix. The second direction repeats the three constants under the suffix "_back", which
        // is also the suffix of the argument names.
        const Var wi = layerWeight(name + "_wih" + suffix, {4 * hidden, in}, fanIn);
        const Var wh = layerWeight(name + "_whh" + suffix, {4 * hidden, hidden}, fanIn);
        const Var b = randomWeight(name + "_bias" + suffix, {4 * hidden}, 0.05);
        args += "bias" + suffix + " = " + b.name + ", weight_hh" + suffix + " = " + wh.name + ", weight_ih" + suffix + " = " + wi.name + ", ";
    }
    const Var sequence{name, {steps, batch, directions * hidden}, floatType_};
    const Var state{"", {batch, directions * hidden}, floatType_};
    // Written directly because op declares a single result and this operation has three. The final
    // states are named with "_h" and "_c", but only the sequence is returned.
    body_ += "            " + type(sequence) + " " + name + ", " + type(state) + " " + name + "_h, " + type(state) + " " + name +
             "_c = lstm(" + args + "x = " + x.name + ")[name = string(\"" + name + "\")];\n";
    return sequence;
}

void Bundle::finish(const std::string& opset) {
    // The weights are completed before the program that refers to them is written. Values added
    // after this call would not reach the files.
    blobs_->finish();
    std::ofstream(path_ / "model.mil") << "program(1.0)\n{\n    func main<" << opset << ">(" << params_ << ") {\n"
                                       << body_ << "    } -> (" << results_ << ");\n}\n";
    nlohmann::ordered_json meta;
    meta["metadataOutputVersion"] = "3.0";
    meta["specificationVersion"] = 8;
    meta["modelType"] = {{"name", "MLModelType_mlProgram"}};
    meta["inputSchema"] = inputs_;
    meta["outputSchema"] = outputs_;
    meta["stateSchema"] = nlohmann::ordered_json::array();
    meta["userDefinedMetadata"] = {{"com.github.apple.coremltools.source", "random weights, full size"}};
    meta["computePrecision"] = "Mixed (Float16, Float32, Int32)";
    meta["isUpdatable"] = "0";
    // The metadata is a list with one entry, hence the array around the object.
    std::ofstream(path_ / "metadata.json") << nlohmann::ordered_json::array({meta}).dump(2);
    const std::uint32_t programType = 502;
    const std::uint64_t zero = 0;
    std::ofstream data(path_ / "coremldata.bin", std::ios::binary);
    // The file is 12 bytes long: the 32-bit number and then a 64-bit zero, in the host's byte
    // order.
    data.write(reinterpret_cast<const char*>(&programType), 4);
    data.write(reinterpret_cast<const char*>(&zero), 8);
}

// Takes the offset as the writer returned it, without the 64 that the manifest adds. v supplies
// only the type, which must match the bytes stored there.
std::string Bundle::blobLiteral(const Var& v, std::uint64_t offset) const {
    return type(v) + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" + std::to_string(offset) + ")))";
}

nlohmann::ordered_json Bundle::feature(const Var& v, const std::string& featureType,
                                       const std::vector<std::pair<std::int64_t, std::int64_t>>& range) {
    Shape defaults = v.shape;
    for (std::size_t k = 0; k < defaults.size(); ++k) {
        // The metadata needs a concrete default shape, so a flexible axis takes the low end of its
        // range, or 1 if none is given: [6, 16, ?, 64] with a range from 1 to 1024 becomes [6, 16,
        // 1, 64].
        if (defaults[k] < 0) defaults[k] = k < range.size() ? range[k].first : 1;
    }
    nlohmann::ordered_json f = {{"name", v.name}, {"type", "MultiArray"}, {"dataType", featureType}, {"shape", shapeText(defaults)},
                                {"isOptional", "0"}, {"hasShapeFlexibility", range.empty() ? "0" : "1"}};
    if (!range.empty()) {
        std::string text = "[";
        for (std::size_t k = 0; k < range.size(); ++k) {
            // Builds nested pairs, fixed axes included, such as "[[6, 6], [1, 1024]]". The
            // position in the list is the axis, so a range has to list the axes before the
            // flexible one too.
            text += (k ? ", [" : "[") + std::to_string(range[k].first) + ", " + std::to_string(range[k].second) + "]";
        }
        f["shapeRange"] = text + "]";
    }
    f["formattedType"] = "MultiArray (" + featureType + " " + shapeText(defaults) + ")";
    f["shortDescription"] = "";
    return f;
}

}  // namespace milbundle
