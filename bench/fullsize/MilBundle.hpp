#pragma once
// Writes compiled model bundles of full-size networks with random weights, op by op, as a
// converter writes them: model.mil, weights/weight.bin (streamed to disk blob by blob),
// metadata.json and coremldata.bin. The benchmarks' generators build their programs with it.
//
//     milbundle::Random random(1);
//     milbundle::Bundle b(folder, "Encoder", random);
//     b.setFloatType("fp16");                                   // float16 operations and weights
//     const auto x = b.toFloatType(b.input("x", {1, 80, 100}, "fp32", "Float32"));
//     const auto y = b.conv("c0", x, b.randomWeight("w0", {64, 80, 3}, 0.1), nullptr, {.pads = {1, 1}});
//     b.output(b.toFloat32("y", y), "Float32");
//     b.finish();
//
// Shapes are tracked per value; a dimension of -1 is written "?" (a flexible input's axis).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace coreml {
class WeightBlobWriter;
}  // namespace coreml

namespace milbundle {

using Shape = std::vector<std::int64_t>;

// "[1, 2, ?]"
std::string shapeText(const Shape& shape);
// "tensor<int32, [3]>([1, 2, 3])"
std::string ints(const Shape& values);
// "fp32(0x1p-1)"
std::string fp32(double value);

// splitmix64: fast and reproducible across platforms.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    double uniform();  // [−1, 1)

private:
    std::uint64_t state_;
};

struct Var {
    std::string name;
    Shape shape;
    std::string dtype = "fp32";

    std::int64_t dim(int axis) const { return shape[static_cast<std::size_t>(axis < 0 ? axis + static_cast<int>(shape.size()) : axis)]; }
    int rank() const { return static_cast<int>(shape.size()); }
};

// Window of a convolution over one or two spatial axes; empty vectors mean 1 (strides,
// dilations) or 0 (pads), `pads` holds a before/after pair per axis.
struct Window {
    Shape strides, dilations, pads;
    std::int64_t groups = 1;
};

class Bundle {
public:
    Bundle(std::filesystem::path folder, std::string name, Random& random);
    ~Bundle();
    Bundle(const Bundle&) = delete;
    Bundle& operator=(const Bundle&) = delete;

    static std::string type(const Var& v);

    // The element type of the bundle's float operations and weights: "fp32", or "fp16" as
    // converters write models for 16-bit hardware.
    void setFloatType(std::string floatType) { floatType_ = std::move(floatType); }
    const std::string& floatType() const { return floatType_; }
    bool half() const { return floatType_ == "fp16"; }
    // A float scalar literal of the bundle's float type.
    std::string fp(double value) const;
    Random& random() { return random_; }

    // A function parameter; `range` gives each axis's [low, high] for a flexible shape (its
    // -1 axes), written into the metadata.
    Var input(const std::string& name, Shape shape, const std::string& dtype, const std::string& featureType,
              std::vector<std::pair<std::int64_t, std::int64_t>> range = {});
    void output(const Var& v, const std::string& featureType);
    // A float32 input cast to the float type, and a float value cast back to float32, as a
    // float16 program reads and answers in float32 (no-ops in a float32 program).
    Var toFloatType(const Var& v);
    Var toFloat32(const std::string& name, const Var& v);

    // `args` are the operation's arguments as program text; the label is the output name.
    Var op(const std::string& name, const std::string& opType, Shape shape, const std::string& args, const std::string& dtype = "");
    void raw(const std::string& line) { body_ += line; }

    // ---- weights ----
    // int8 matrix, one scale per output row, uniform of std 1/sqrt(fanIn), widened by
    // constexpr_affine_dequantize.
    Var int8Weight(const std::string& name, const Shape& shape, double fanIn);
    // Float constant stored as fp32, or fp16 when `halfValues` or the bundle is.
    Var floatWeight(const std::string& name, const Shape& shape, const std::vector<float>& values, bool halfValues = false);
    // Uniform values in centre ± amplitude.
    Var randomWeight(const std::string& name, const Shape& shape, double amplitude, double centre = 0.0, bool halfValues = false);
    // Weights of a layer with `fanIn` inputs: uniform of std 1/sqrt(fanIn).
    Var layerWeight(const std::string& name, const Shape& shape, double fanIn);

    // ---- operations, with their output shapes ----
    Var linear(const std::string& name, const Var& x, const Var& w, const Var* b);
    // A linear layer with fresh weights [out, in] and a bias.
    Var dense(const std::string& name, const Var& x, std::int64_t outputs, bool bias = true);
    Var matmul(const std::string& name, const Var& x, const Var& y, bool transposeX = false, bool transposeY = false);
    Var binary(const std::string& name, const std::string& opType, const Var& x, const Var& y);
    Var scaled(const std::string& name, const Var& x, double factor);
    Var shifted(const std::string& name, const Var& x, double offset);
    Var unary(const std::string& name, const std::string& opType, const Var& x);
    Var leakyRelu(const std::string& name, const Var& x, double alpha);
    Var transpose(const std::string& name, const Var& x, const Shape& perm);
    Var reshape(const std::string& name, const Var& x, const Shape& shape);
    Var slice(const std::string& name, const Var& x, const Shape& begin, const Shape& end);
    Var concat(const std::string& name, const std::vector<Var>& values, int axis);
    Var softmax(const std::string& name, const Var& x, int axis = -1);
    Var layerNorm(const std::string& name, const Var& x);
    // instance_norm with fresh gamma and beta, or none.
    Var instanceNorm(const std::string& name, const Var& x, bool affine);
    Var reduce(const std::string& name, const std::string& opType, const Var& x, const Shape& axes, bool keep);
    // conv over [N, C, *D] with weight [Cout, Cin/groups, *K].
    Var conv(const std::string& name, const Var& x, const Var& w, const Var* b, const Window& window);
    // conv_transpose over [N, C, D] with weight [Cin, Cout/groups, K], cropping `pads`.
    Var convTranspose(const std::string& name, const Var& x, const Var& w, const Var* b, const Window& window);
    // A convolution with fresh weights (fan-in scaled) and bias.
    Var convLayer(const std::string& name, const Var& x, std::int64_t outChannels, const Shape& kernel, const Window& window,
                  bool bias = true);
    Var maxPool(const std::string& name, const Var& x, std::int64_t kernel, std::int64_t stride);
    // lstm over time-major x [S, B, I] with fresh weights; the sequence [S, B, D·H].
    Var lstm(const std::string& name, const Var& x, std::int64_t hidden, bool bidirectional);

    void finish(const std::string& opset = "ios17");

    // Where each weight sits in weight.bin: name → dtype, shape, data offset (and the int8
    // scales' offset), for a twin that reads the same weights.
    const nlohmann::ordered_json& manifest() const { return manifest_; }

private:
    std::string blobLiteral(const Var& v, std::uint64_t offset) const;
    static nlohmann::ordered_json feature(const Var& v, const std::string& featureType,
                                          const std::vector<std::pair<std::int64_t, std::int64_t>>& range);

    std::filesystem::path path_;
    Random& random_;
    std::unique_ptr<coreml::WeightBlobWriter> blobs_;
    std::string floatType_ = "fp32";
    std::string params_, body_, results_;
    nlohmann::ordered_json inputs_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json outputs_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json manifest_ = nlohmann::ordered_json::object();
};

}  // namespace milbundle
