// Whole small models written as real bundles, run end to end and compared with references
// computed in double precision from the same weights.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "coreml/Float16.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using coreml::ProgramModel;
using coreml::Tensor;
using Matrix = std::vector<std::vector<double>>;

// A fixed seed makes runs repeatable, but the standard leaves the distribution's algorithm to the
// library, so the numbers can differ between platforms. Tests must therefore compare with a
// computed reference and not with stored results.
std::vector<double> randomValues(std::size_t n, unsigned seed, double scale = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<double> v(n);
    for (double& x : v) x = dist(rng);
    return v;
}

// Sends each value through fp16 and back, so that the reference computes with the numbers the
// bundle really stores. Without it, the rounding of the weights would count as an error of the
// model.
std::vector<double> toHalf(std::vector<double> v) {
    for (double& x : v) x = coreml::halfBitsToFloat(coreml::floatToHalfBits(static_cast<float>(x)));
    return v;
}

double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }

// y[r] = W x[r] + b with W stored row-major [out, in].
std::vector<double> linear(const std::vector<double>& x, std::size_t rows, const std::vector<double>& w, const std::vector<double>& b) {
    // The input width follows from the sizes: 6 weights and 2 biases give 3 inputs. The bias must
    // not be empty, since its size is the divisor, so callers without a bias pass zeros.
    const std::size_t out = b.size(), in = w.size() / out;
    std::vector<double> y(rows * out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            double s = b[o];
            for (std::size_t i = 0; i < in; ++i) s += w[o * in + i] * x[r * in + i];
            y[r * out + o] = s;
        }
    return y;
}

void expectNear(const Tensor& actual, const std::vector<double>& expected, double tolerance) {
    // Stops this helper before the loop could read past the shorter side. Only the number of
    // elements is compared, not the shape.
    ASSERT_EQ(static_cast<std::size_t>(actual.count()), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual.f()[k], expected[k], tolerance) << "element " << k;
}

TEST(TinyModels, LstmFollowedByLinear) {
    // These sizes appear again as plain numbers in the program text below, for example 4 * H as
    // 12, so both places must change together.
    const std::size_t S = 5, I = 4, H = 3, O = 2;
    const auto wih = toHalf(randomValues(4 * H * I, 1, 0.6)), whh = toHalf(randomValues(4 * H * H, 2, 0.6));
    // The biases are not sent through fp16, because the program holds them as fp32 literals.
    const auto bias = randomValues(4 * H, 3, 0.3), wo = toHalf(randomValues(O * H, 4)), bo = randomValues(O, 5);
    testsupport::BundleWriter w;
    w.addWeight("wih", "fp16", {4 * H, I}, wih);
    w.addWeight("whh", "fp16", {4 * H, H}, whh);
    w.addWeight("wo", "fp16", {O, H}, wo);
    w.input("x", "Float32", {S, 1, I}).output("y", "Float32", {S, 1, O});
    // Both strings end up inside fp32 tensors, whatever their names say. std::to_string prints six
    // decimals, so the model sees slightly rounded biases.
    std::string bias16, bo16;
    for (double v : bias) bias16 += (bias16.empty() ? "" : ", ") + std::to_string(v);
    for (double v : bo) bo16 += (bo16.empty() ? "" : ", ") + std::to_string(v);
    // The fp16 weights reach fp32 by two routes, constexpr_cast for the LSTM and a const followed
    // by cast for the linear layer, so both are exercised. The linear layer reads the whole output
    // sequence, not just the last state.
    w.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [5, 1, 4]> x) {
            tensor<fp32, [12, 4]> wih = constexpr_cast()[name = string("wih"), output_dtype = string("fp32"), source_val = ${wih}];
            tensor<fp32, [12, 3]> whh = constexpr_cast()[name = string("whh"), output_dtype = string("fp32"), source_val = ${whh}];
            tensor<fp16, [2, 3]> wo16 = const()[name = string("wo16"), val = ${wo}];
            tensor<fp32, [2, 3]> wo = cast(dtype = string("fp32"), x = wo16)[name = string("wo")];
            tensor<fp32, [12]> b = const()[name = string("b"), val = tensor<fp32, [12]>([)" + bias16 + R"(])];
            tensor<fp32, [2]> bo = const()[name = string("bo"), val = tensor<fp32, [2]>([)" + bo16 + R"(])];
            tensor<fp32, [5, 1, 3]> seq, tensor<fp32, [1, 3]> hn, tensor<fp32, [1, 3]> cn = lstm(bias = b, direction = string("forward"), output_sequence = bool(true), recurrent_activation = string("sigmoid"), cell_activation = string("tanh"), activation = string("tanh"), weight_hh = whh, weight_ih = wih, x = x)[name = string("lstm_0")];
            tensor<fp32, [5, 1, 2]> y = linear(bias = bo, weight = wo, x = seq)[name = string("linear_0")];
    } -> (y);
}
)");
    // Declared before the model, so it is destroyed after it.
    testsupport::TemporaryDirectory dir;
    const auto model = ProgramModel::load(w.write(dir.path(), "Lstm"));
    const auto x = randomValues(S * I, 6);
    const auto y = model->predict({{"x", Tensor::fromFloats({5, 1, 4}, std::vector<float>(x.begin(), x.end()))}}).at("y");
    // Reference: literal biases as printed, weights as fp16.
    std::vector<double> b(4 * H), bb(O);
    // Repeats the rounding of the printed text: a bias of 0.1234567 becomes 0.123457 here as it
    // does in the program.
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::stod(std::to_string(bias[k]));
    for (std::size_t k = 0; k < O; ++k) bb[k] = std::stod(std::to_string(bo[k]));
    // The program passes no initial states, so the recurrence starts from zeros. seq collects h
    // after each step and ends with S * H = 15 values.
    std::vector<double> h(H, 0), c(H, 0), seq;
    for (std::size_t t = 0; t < S; ++t) {
        const std::vector<double> xt(x.begin() + static_cast<long>(t * I), x.begin() + static_cast<long>((t + 1) * I));
        auto g = linear(xt, 1, wih, b);
        // The recurrent part gets a zero bias because the input part above has already added the
        // real one. It must read h before the loop below overwrites it with the new step.
        const auto r = linear(h, 1, whh, std::vector<double>(4 * H, 0));
        for (std::size_t k = 0; k < 4 * H; ++k) g[k] += r[k];
        for (std::size_t k = 0; k < H; ++k) {
            // The 4 * H rows form four blocks of H: input gate, forget gate, output gate and cell
            // candidate. With H = 3, the forget gate of unit 1 is row 4. The order must match the
            // weight layout that the lstm operation expects.
            c[k] = sigmoid(g[H + k]) * c[k] + sigmoid(g[k]) * std::tanh(g[3 * H + k]);
            // Uses the cell state just updated, so this line has to follow the one above.
            h[k] = sigmoid(g[2 * H + k]) * std::tanh(c[k]);
        }
        seq.insert(seq.end(), h.begin(), h.end());
    }
    // With a batch size of 1, the [5, 1, 3] sequence has the same memory order as five rows of
    // three, so linear can take it directly.
    expectNear(y, linear(seq, S, wo, bb), 1e-5);
}

TEST(TinyModels, ConvolutionThenSelfAttention) {
    // Each of the two heads gets hd = 4 of the 8 features. The program text repeats all these
    // sizes as literals.
    const std::size_t C = 4, T = 6, D = 8, heads = 2, hd = D / heads;
    // The convolution bias is stored as fp32 and only cast to fp16 inside the program, so it is
    // kept unrounded here and rounded later for the reference.
    const auto wc = toHalf(randomValues(D * C * 3, 10, 0.5)), bc = randomValues(D, 11, 0.1);
    const auto wq = toHalf(randomValues(D * D, 12, 0.4)), wk = toHalf(randomValues(D * D, 13, 0.4)), wv = toHalf(randomValues(D * D, 14, 0.4));
    // Stands in for the bias that the three linear operations in the program leave out.
    const auto zeros = std::vector<double>(D, 0.0);
    testsupport::BundleWriter w;
    w.addWeight("wc", "fp16", {D, C, 3}, wc);
    w.addWeight("bc", "fp32", {D}, bc);
    w.addWeight("wq", "fp16", {D, D}, wq);
    w.addWeight("wk", "fp16", {D, D}, wk);
    w.addWeight("wv", "fp16", {D, D}, wv);
    w.input("x", "Float16", {1, C, T}).output("y", "Float16", {1, T, D});
    // A padded convolution and silu are transposed to one row per time step, which feeds queries,
    // keys and values. These are split into heads, scored, scaled by 0x1p-1 and merged again. The
    // residual adds ht, the input of the attention, and the layer norm runs over the features of
    // each step.
    w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4, 6]> x) {
            tensor<fp16, [8, 4, 3]> wc = const()[name = string("wc"), val = ${wc}];
            tensor<fp32, [8]> bc32 = const()[name = string("bc32"), val = ${bc}];
            tensor<fp16, [8]> bc = cast(dtype = string("fp16"), x = bc32)[name = string("bc")];
            tensor<fp16, [1, 8, 6]> h = conv(bias = bc, dilations = tensor<int32, [1]>([1]), groups = int32(1), pad_type = string("same"), strides = tensor<int32, [1]>([1]), weight = wc, x = x)[name = string("conv_0")];
            tensor<fp16, [1, 8, 6]> hs = silu(x = h)[name = string("silu_0")];
            tensor<fp16, [1, 6, 8]> ht = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = hs)[name = string("t_0")];
            tensor<fp16, [8, 8]> wq = const()[name = string("wq"), val = ${wq}];
            tensor<fp16, [8, 8]> wk = const()[name = string("wk"), val = ${wk}];
            tensor<fp16, [8, 8]> wv = const()[name = string("wv"), val = ${wv}];
            tensor<fp16, [1, 6, 8]> q = linear(weight = wq, x = ht)[name = string("q")];
            tensor<fp16, [1, 6, 8]> k = linear(weight = wk, x = ht)[name = string("k")];
            tensor<fp16, [1, 6, 8]> v = linear(weight = wv, x = ht)[name = string("v")];
            tensor<int32, [4]> hshape = const()[name = string("hshape"), val = tensor<int32, [4]>([1, 6, 2, 4])];
            tensor<int32, [4]> perm = const()[name = string("perm"), val = tensor<int32, [4]>([0, 2, 1, 3])];
            tensor<fp16, [1, 6, 2, 4]> q4 = reshape(shape = hshape, x = q)[name = string("q4")];
            tensor<fp16, [1, 6, 2, 4]> k4 = reshape(shape = hshape, x = k)[name = string("k4")];
            tensor<fp16, [1, 6, 2, 4]> v4 = reshape(shape = hshape, x = v)[name = string("v4")];
            tensor<fp16, [1, 2, 6, 4]> qh = transpose(perm = perm, x = q4)[name = string("qh")];
            tensor<fp16, [1, 2, 6, 4]> kh = transpose(perm = perm, x = k4)[name = string("kh")];
            tensor<fp16, [1, 2, 6, 4]> vh = transpose(perm = perm, x = v4)[name = string("vh")];
            tensor<fp16, [1, 2, 6, 6]> s = matmul(transpose_x = bool(false), transpose_y = bool(true), x = qh, y = kh)[name = string("scores")];
            tensor<fp16, [1, 2, 6, 6]> ss = mul(x = s, y = fp16(0x1p-1))[name = string("scaled")];
            tensor<fp16, [1, 2, 6, 6]> p = softmax(axis = int32(-1), x = ss)[name = string("probs")];
            tensor<fp16, [1, 2, 6, 4]> a = matmul(transpose_x = bool(false), transpose_y = bool(false), x = p, y = vh)[name = string("attend")];
            tensor<fp16, [1, 6, 2, 4]> at = transpose(perm = perm, x = a)[name = string("at")];
            tensor<fp16, [1, 6, 8]> merged = reshape(shape = tensor<int32, [3]>([1, 6, 8]), x = at)[name = string("merged")];
            tensor<fp16, [1, 6, 8]> res = add(x = merged, y = ht)[name = string("residual")];
            tensor<fp16, [1, 6, 8]> y = layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp16(0x1p-14), x = res)[name = string("ln")];
    } -> (y);
}
)");
    testsupport::TemporaryDirectory dir;
    const auto model = ProgramModel::load(w.write(dir.path(), "Attention"));
    const auto x = toHalf(randomValues(C * T, 15));
    std::vector<std::uint16_t> x16;
    // The values have already been through fp16, so encoding them again loses nothing and the
    // reference can use x as it is.
    for (double v : x) x16.push_back(coreml::floatToHalfBits(static_cast<float>(v)));
    // The array refers to the memory of x16, which therefore must stay alive and unchanged until
    // predict has returned.
    const coreml::NamedArray inputs[] = {{"x", coreml::ArrayRef{coreml::ElementType::fp16, {1, 4, 6}, {}, x16.data()}}};
    const auto prediction = model->predict(inputs);
    // Reference in double.
    const auto bcHalf = toHalf(bc);
    // Indexed by time and then feature, so this loop covers the program's convolution, silu and
    // transpose in one pass.
    Matrix ht(T, std::vector<double>(D));
    for (std::size_t o = 0; o < D; ++o)
        for (std::size_t t = 0; t < T; ++t) {
            double s = bcHalf[o];
            for (std::size_t c = 0; c < C; ++c)
                for (std::size_t k = 0; k < 3; ++k) {
                    // A kernel of 3 with same padding is centred on t. Step 0 with k = 0 gives -1
                    // and step 5 with k = 2 gives 6; both lie outside and count as zero. The cast
                    // comes before the subtraction, as an unsigned -1 would wrap round.
                    const long pos = static_cast<long>(t + k) - 1;
                    if (pos >= 0 && pos < static_cast<long>(T)) s += wc[(o * C + c) * 3 + k] * x[c * T + static_cast<std::size_t>(pos)];
                }
            ht[t][o] = s * sigmoid(s);
        }
    std::vector<double> flat;
    for (const auto& row : ht) flat.insert(flat.end(), row.begin(), row.end());
    const auto q = linear(flat, T, wq, zeros), k = linear(flat, T, wk, zeros), v = linear(flat, T, wv, zeros);
    std::vector<double> merged(T * D, 0.0);
    // Taking columns hh * hd to hh * hd + 3 has the same effect as the reshape and transpose in
    // the program: head 1 reads features 4 to 7.
    for (std::size_t hh = 0; hh < heads; ++hh)
        for (std::size_t i = 0; i < T; ++i) {
            std::vector<double> p(T);
            double m = -INFINITY, sum = 0;
            for (std::size_t j = 0; j < T; ++j) {
                double s = 0;
                for (std::size_t e = 0; e < hd; ++e) s += q[i * D + hh * hd + e] * k[j * D + hh * hd + e];
                // The factor is 1 / sqrt(4) for four features per head, written as 0x1p-1 in the
                // program.
                p[j] = 0.5 * s;
                m = std::max(m, p[j]);
            }
            // Replaces each score by its exponential while adding up the sum. Subtracting the
            // maximum makes the largest term exp(0) = 1, which prevents overflow and leaves the
            // softmax unchanged; the division by the sum follows below.
            for (double& pj : p) sum += (pj = std::exp(pj - m));
            for (std::size_t e = 0; e < hd; ++e) {
                double acc = 0;
                for (std::size_t j = 0; j < T; ++j) acc += p[j] / sum * v[j * D + hh * hd + e];
                merged[i * D + hh * hd + e] = acc;
            }
        }
    std::vector<double> y;
    for (std::size_t t = 0; t < T; ++t) {
        // Mean and variance are taken per time step over attention output plus residual. The
        // variance is divided by D, not D - 1, and the epsilon 2^-14 is added under the root, as
        // in the program's layer_norm.
        double mean = 0, var = 0;
        for (std::size_t d = 0; d < D; ++d) mean += merged[t * D + d] + flat[t * D + d];
        mean /= D;
        for (std::size_t d = 0; d < D; ++d) var += std::pow(merged[t * D + d] + flat[t * D + d] - mean, 2);
        var /= D;
        for (std::size_t d = 0; d < D; ++d) y.push_back((merged[t * D + d] + flat[t * D + d] - mean) / std::sqrt(var + std::ldexp(1, -14)));
    }
    // The program computes in 32-bit float from fp16 weights; outputs agree closely.
    expectNear(prediction.output("y"), y, 2e-3);
}

TEST(TinyModels, QuantizedLinearLayers) {
    const std::size_t In = 8, Out = 4;
    // int4 weights with per-row fp16 scales and offsets in blocks of 4 inputs (ios18).
    std::vector<double> q4(Out * In), scale(Out * 2), offset(Out * 2);
    std::mt19937 rng(20);
    // The cast has to come before the subtraction, because the generator returns unsigned numbers.
    // The result covers the full int4 range, -8 to 7.
    for (double& v : q4) v = static_cast<int>(rng() % 16) - 8;
    // Scales run from about 0.05 to 0.14 and are rounded to fp16, the type the program declares
    // for them.
    for (double& v : scale) v = toHalf({0.05 + (rng() % 10) * 0.01})[0];
    for (double& v : offset) v = static_cast<int>(rng() % 5) - 2;
    // uint2 palette indices with an fp16 palette (ios18 lut, one group).
    std::vector<double> idx(Out * In), palette = toHalf({-0.5, -0.1, 0.2, 0.75});
    for (double& v : idx) v = rng() % 4;
    // int8 weights with a per-row scale and zero point (ios16 attributes).
    std::vector<double> q8(Out * In), s8 = toHalf({0.01, 0.02, 0.015, 0.03}), z8 = {0, 3, -2, 1};
    // Gives -127 to 127, so -128 does not occur.
    for (double& v : q8) v = static_cast<int>(rng() % 255) - 127;
    testsupport::BundleWriter w;
    w.addWeight("q4", "int4", {Out, In}, q4);
    w.addWeight("idx", "uint2", {Out, In}, idx);
    w.addWeight("q8", "int8", {Out, In}, q8);
    // Six decimals are enough to get the same fp16 values back: the printing error of at most 5e-7
    // is well below half the fp16 spacing at 0.01, about 3.8e-6. Much smaller scales would lose
    // that margin.
    const auto list = [](const std::vector<double>& v) {
        std::string t;
        for (double x : v) t += (t.empty() ? "" : ", ") + std::to_string(x);
        return t;
    };
    w.input("x", "Float32", {2, In}).output("a", "Float32", {2, Out}).output("b", "Float32", {2, Out}).output("c", "Float32", {2, Out});
    // Three weight matrices with different encodings are expanded to fp16 and applied to the same
    // input, each with its own output, so a failure points to one encoding.
    w.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [2, 8]> x) {
            tensor<fp16, [4, 8]> wa = constexpr_blockwise_shift_scale(data = ${q4}, offset = tensor<int4, [4, 2]>([)" + list(offset) + R"(]), scale = tensor<fp16, [4, 2]>([)" + list(scale) + R"(]))[name = string("wa")];
            tensor<fp16, [4, 8]> wb = constexpr_lut_to_dense(indices = ${idx}, lut = tensor<fp16, [1, 1, 4, 1]>([)" + list(palette) + R"(]))[name = string("wb")];
            tensor<fp16, [4, 8]> wc = constexpr_affine_dequantize()[axis = int32(0), name = string("wc"), quantized_data = ${q8}, scale = tensor<fp16, [4]>([)" + list(s8) + R"(]), zero_point = tensor<int8, [4]>([0, 3, -2, 1])];
            tensor<fp16, [2, 8]> xh = cast(dtype = string("fp16"), x = x)[name = string("xh")];
            tensor<fp16, [2, 4]> ah = linear(weight = wa, x = xh)[name = string("la")];
            tensor<fp16, [2, 4]> bh = linear(weight = wb, x = xh)[name = string("lb")];
            tensor<fp16, [2, 4]> ch = linear(weight = wc, x = xh)[name = string("lc")];
            tensor<fp32, [2, 4]> a = cast(dtype = string("fp32"), x = ah)[name = string("a")];
            tensor<fp32, [2, 4]> b = cast(dtype = string("fp32"), x = bh)[name = string("b")];
            tensor<fp32, [2, 4]> c = cast(dtype = string("fp32"), x = ch)[name = string("c")];
    } -> (a, b, c);
}
)");
    testsupport::TemporaryDirectory dir;
    const auto model = ProgramModel::load(w.write(dir.path(), "Quantized"));
    // Rounded beforehand, so that the cast to fp16 inside the program does not change the input.
    const auto x = toHalf(randomValues(2 * In, 21));
    const auto out = model->predict({{"x", Tensor::fromFloats({2, 8}, std::vector<float>(x.begin(), x.end()))}});
    std::vector<double> wa(Out * In), wb(Out * In), wc(Out * In);
    for (std::size_t o = 0; o < Out; ++o)
        for (std::size_t i = 0; i < In; ++i) {
            // Each row has two blocks of four inputs: row 3, input 5 uses entry 3 * 2 + 1 = 7.
            const std::size_t blk = o * 2 + i / 4;
            // The offset is subtracted before scaling: a stored 7 with offset -2 and scale 0.1
            // stands for 0.9.
            wa[o * In + i] = scale[blk] * (q4[o * In + i] - offset[blk]);
            wb[o * In + i] = palette[static_cast<std::size_t>(idx[o * In + i])];
            // Here scale and zero point belong to a whole row: a stored 10 in row 1 gives (10 - 3)
            // * 0.02, about 0.14.
            wc[o * In + i] = (q8[o * In + i] - z8[o]) * s8[o];
        }
    const std::vector<double> zeros(Out, 0.0);
    // Outputs pass through fp16 casts: compare at half precision.
    expectNear(out.at("a"), linear(x, 2, wa, zeros), 1e-2);
    expectNear(out.at("b"), linear(x, 2, wb, zeros), 1e-2);
    expectNear(out.at("c"), linear(x, 2, wc, zeros), 1e-2);
}

}  // namespace
