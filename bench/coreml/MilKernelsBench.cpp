// Interpreter speed against bare library calls on the same shapes, in the same run and on the
// same number of threads as the runtime's pool: OpenBLAS with that many threads, and oneDNN's
// own matmul on that many OpenMP threads. Each benchmark alternates a model run with a
// baseline run and reports "ratio" = model time / baseline time (1.0 = as fast as the bare
// call; above 1 slower).

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "coreml/Float16.hpp"
#include "coreml/mil/ProgramModel.hpp"
#include "coreml/mil/ThreadPool.hpp"
#include "coreml/mil/ops/VectorMath.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> randomValues(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-0.05, 0.05);
    std::vector<double> v(n);
    for (double& x : v) x = dist(rng);
    return v;
}

std::vector<float> asFloats(const std::vector<double>& v) { return {v.begin(), v.end()}; }

std::string dims(const std::vector<std::int64_t>& shape) {
    std::string t = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) t += (k ? ", " : "") + std::to_string(shape[k]);
    return t + "]";
}

struct Fixture {
    testsupport::TemporaryDirectory dir;
    std::shared_ptr<const coreml::ProgramModel> model;
    std::vector<float> input;
    coreml::Dims inputShape;
};

int poolThreads() { return coreml::ThreadPool::shared().workerCount() + 1; }

// Runs `call` with OpenBLAS and OpenMP (oneDNN) on as many threads as the runtime's pool; the
// runtime itself keeps both at one thread per call.
void onPoolThreads(const std::function<void()>& call) {
    openblas_set_num_threads(poolThreads());
    omp_set_num_threads(poolThreads());
    call();
    openblas_set_num_threads(1);
    omp_set_num_threads(1);
}

// oneDNN sizes a primitive's work split by the OpenMP team it sees at creation: a baseline's
// primitive is created for the team it runs on (the runtime leaves this thread's at one).
dnnl::matmul::primitive_desc forPoolTeam(const dnnl::matmul::desc& desc, const dnnl::engine& engine) {
    omp_set_num_threads(poolThreads());
    dnnl::matmul::primitive_desc pd(desc, engine);
    omp_set_num_threads(1);
    return pd;
}

// Each benchmark iteration is one round: a phase of model calls, then a phase of baseline
// calls of the same count (about 20 ms each), so load changes on the machine hit both alike.
// Between phases both sides' threads are left to fall idle: OpenMP's and OpenBLAS's workers
// spin after a call (OpenBLAS's for about a tenth of a second), and a pool still spinning
// would take the other's cores. The reported time is the model's, per call.
constexpr int rounds = 6;

void measure(benchmark::State& state, Fixture& f, const std::function<void()>& baselineCall) {
    const auto baseline = [&] { onPoolThreads(baselineCall); };
    const coreml::NamedArray inputs[] = {{"x", coreml::ArrayRef{coreml::ElementType::fp32, f.inputShape, {}, f.input.data()}}};
    const auto model = [&] {
        const auto prediction = f.model->predict(inputs);
        benchmark::DoNotOptimize(prediction.output(0).f());
    };
    const auto timed = [](const auto& call, int calls) {
        const auto start = Clock::now();
        for (int c = 0; c < calls; ++c) call();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    for (int warm = 0; warm < 3; ++warm) {
        model();
        baseline();
    }
    const int calls = std::clamp(static_cast<int>(0.02 / std::max(timed(model, 1), 1e-6)), 1, 2000);
    double modelSeconds = 0, baseSeconds = 0, modelBest = 1e30, baseBest = 1e30;
    for (auto _ : state) {
        settle();
        const double m = timed(model, calls);
        settle();
        const double b = timed(baseline, calls);
        baseSeconds += b;
        modelSeconds += m;
        modelBest = std::min(modelBest, m);
        baseBest = std::min(baseBest, b);
        state.SetIterationTime(m / calls);
    }
    state.counters["ratio"] = modelSeconds / baseSeconds;
    // The fastest round of each side: on a machine other work keeps busy, the rounds it did
    // not slow.
    state.counters["best_ratio"] = modelBest / baseBest;
    state.counters["baseline_us"] = baseSeconds / static_cast<double>(calls * state.iterations()) * 1e6;
    state.counters["threads"] = poolThreads();
}

// x [rows, in] · Wᵀ + b through `linear`, against one sgemm (rows > 1) or sgemv.
void BM_Linear(benchmark::State& state) {
    const auto rows = state.range(0), in = state.range(1), out = state.range(2);
    Fixture f;
    testsupport::BundleWriter w;
    const auto weights = randomValues(static_cast<std::size_t>(out * in), 1);
    const auto bias = randomValues(static_cast<std::size_t>(out), 2);
    w.addWeight("w", "fp32", {out, in}, weights);
    w.addWeight("b", "fp32", {out}, bias);
    w.program("program(1.0)\n{\n func main<ios17>(tensor<fp32, " + dims({rows, in}) + "> x) {\n"
              "  tensor<fp32, " + dims({out, in}) + "> w = const()[name = string(\"w\"), val = ${w}];\n"
              "  tensor<fp32, " + dims({out}) + "> b = const()[name = string(\"b\"), val = ${b}];\n"
              "  tensor<fp32, " + dims({rows, out}) + "> y = linear(bias = b, weight = w, x = x)[name = string(\"y\")];\n"
              " } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    f.input = asFloats(randomValues(static_cast<std::size_t>(rows * in), 3));
    f.inputShape = {rows, in};
    const auto wf = asFloats(weights);
    std::vector<float> y(static_cast<std::size_t>(rows * out));
    measure(state, f, [&] {
        if (rows == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(out), static_cast<int>(in), 1.0f, wf.data(),
                        static_cast<int>(in), f.input.data(), 1, 0.0f, y.data(), 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(out),
                        static_cast<int>(in), 1.0f, f.input.data(), static_cast<int>(in), wf.data(),
                        static_cast<int>(in), 0.0f, y.data(), static_cast<int>(out));
        }
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_Linear)->Args({1, 1024, 640})->Args({1, 640, 8198})->Args({64, 1024, 640})->Args({256, 512, 512})->UseManualTime()->Iterations(rounds);

// Batched matmul of two runtime tensors against one sgemm per batch.
void BM_Matmul(benchmark::State& state) {
    const auto batch = state.range(0), m = state.range(1), k = state.range(2), n = state.range(3);
    Fixture f;
    testsupport::BundleWriter w;
    const auto right = randomValues(static_cast<std::size_t>(batch * k * n), 4);
    w.addWeight("y", "fp32", {batch, k, n}, right);
    w.program("program(1.0)\n{\n func main<ios17>(tensor<fp32, " + dims({batch, m, k}) + "> x) {\n"
              "  tensor<fp32, " + dims({batch, k, n}) + "> y = const()[name = string(\"y\"), val = ${y}];\n"
              "  tensor<fp32, " + dims({batch, m, n}) + "> z = matmul(transpose_x = bool(false), transpose_y = bool(false), x = x, y = y)[name = string(\"z\")];\n"
              " } -> (z);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    f.input = asFloats(randomValues(static_cast<std::size_t>(batch * m * k), 5));
    f.inputShape = {batch, m, k};
    const auto yf = asFloats(right);
    std::vector<float> z(static_cast<std::size_t>(batch * m * n));
    measure(state, f, [&] {
        for (std::int64_t b = 0; b < batch; ++b) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                        1.0f, f.input.data() + b * m * k, static_cast<int>(k), yf.data() + b * k * n, static_cast<int>(n),
                        0.0f, z.data() + b * m * n, static_cast<int>(n));
        }
        benchmark::DoNotOptimize(z.data());
    });
}
BENCHMARK(BM_Matmul)->Args({8, 128, 64, 128})->Args({1, 512, 512, 512})->UseManualTime()->Iterations(rounds);

// A joint-network-sized model: 1024 → 640 → 640 → 8198 with relu between, one row, against
// the three bare sgemv calls.
void BM_JointModel(benchmark::State& state) {
    Fixture f;
    testsupport::BundleWriter w;
    const auto w1 = randomValues(640 * 1024, 6), w2 = randomValues(640 * 640, 7), w3 = randomValues(8198 * 640, 8);
    w.addWeight("w1", "fp16", {640, 1024}, w1);
    w.addWeight("w2", "fp16", {640, 640}, w2);
    w.addWeight("w3", "fp16", {8198, 640}, w3);
    w.addWeight("b1", "fp32", {640}, randomValues(640, 9));
    w.addWeight("b2", "fp32", {640}, randomValues(640, 10));
    w.addWeight("b3", "fp32", {8198}, randomValues(8198, 11));
    w.program(R"(program(1.0)
{
 func main<ios17>(tensor<fp32, [1, 1024]> x) {
  tensor<fp16, [640, 1024]> w1h = const()[name = string("w1h"), val = ${w1}];
  tensor<fp16, [640, 640]> w2h = const()[name = string("w2h"), val = ${w2}];
  tensor<fp16, [8198, 640]> w3h = const()[name = string("w3h"), val = ${w3}];
  tensor<fp32, [640, 1024]> w1 = cast(dtype = string("fp32"), x = w1h)[name = string("w1")];
  tensor<fp32, [640, 640]> w2 = cast(dtype = string("fp32"), x = w2h)[name = string("w2")];
  tensor<fp32, [8198, 640]> w3 = cast(dtype = string("fp32"), x = w3h)[name = string("w3")];
  tensor<fp32, [640]> b1 = const()[name = string("b1"), val = ${b1}];
  tensor<fp32, [640]> b2 = const()[name = string("b2"), val = ${b2}];
  tensor<fp32, [8198]> b3 = const()[name = string("b3"), val = ${b3}];
  tensor<fp32, [1, 640]> h1 = linear(bias = b1, weight = w1, x = x)[name = string("l1")];
  tensor<fp32, [1, 640]> r1 = relu(x = h1)[name = string("r1")];
  tensor<fp32, [1, 640]> h2 = linear(bias = b2, weight = w2, x = r1)[name = string("l2")];
  tensor<fp32, [1, 640]> r2 = relu(x = h2)[name = string("r2")];
  tensor<fp32, [1, 8198]> y = linear(bias = b3, weight = w3, x = r2)[name = string("l3")];
 } -> (y);
}
)");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    f.input = asFloats(randomValues(1024, 12));
    f.inputShape = {1, 1024};
    const auto a = asFloats(w1), b = asFloats(w2), c = asFloats(w3);
    std::vector<float> h1(640), h2(640), y(8198);
    measure(state, f, [&] {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 640, 1024, 1.0f, a.data(), 1024, f.input.data(), 1, 0.0f, h1.data(), 1);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 640, 640, 1.0f, b.data(), 640, h1.data(), 1, 0.0f, h2.data(), 1);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, 8198, 640, 1.0f, c.data(), 640, h2.data(), 1, 0.0f, y.data(), 1);
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_JointModel)->UseManualTime()->Iterations(rounds);

// scaled_dot_product_attention over heads × [length, width/heads] against, per head, the sgemm
// of the scores, a row softmax and the sgemm of the weighted values. A fourth argument of 1
// adds a causal boolean mask [length, length] to both.
void BM_Attention(benchmark::State& state) {
    const auto length = state.range(0), heads = state.range(1), width = state.range(2);
    const bool masked = state.range(3) != 0;
    const std::int64_t e = width / heads;
    Fixture f;
    testsupport::BundleWriter w;
    const std::vector<std::int64_t> shape{1, heads, length, e};
    const auto keys = randomValues(static_cast<std::size_t>(heads * length * e), 6);
    const auto values = randomValues(static_cast<std::size_t>(heads * length * e), 7);
    w.addWeight("k", "fp32", shape, keys);
    w.addWeight("v", "fp32", shape, values);
    std::vector<double> causal(static_cast<std::size_t>(length * length));
    for (std::int64_t r = 0; r < length; ++r)
        for (std::int64_t c = 0; c < length; ++c) causal[static_cast<std::size_t>(r * length + c)] = c <= r ? 1 : 0;
    std::string maskConst, maskArg;
    if (masked) {
        w.addWeight("m", "fp32", {length, length}, causal);
        maskConst = "  tensor<fp32, " + dims({length, length}) + "> mf = const()[name = string(\"mf\"), val = ${m}];\n"
                    "  tensor<bool, " + dims({length, length}) + "> m = cast(dtype = string(\"bool\"), x = mf)[name = string(\"m\")];\n";
        maskArg = "attn_mask = m, ";
    }
    w.program("program(1.3)\n{\n func main<ios18>(tensor<fp32, " + dims(shape) + "> x) {\n"
              "  tensor<fp32, " + dims(shape) + "> k = const()[name = string(\"k\"), val = ${k}];\n"
              "  tensor<fp32, " + dims(shape) + "> v = const()[name = string(\"v\"), val = ${v}];\n" + maskConst +
              "  tensor<fp32, " + dims(shape) + "> y = scaled_dot_product_attention(" + maskArg + "key = k, query = x, value = v)[name = string(\"y\")];\n"
              " } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    f.input = asFloats(randomValues(static_cast<std::size_t>(heads * length * e), 8));
    f.inputShape = {1, heads, length, e};
    const auto kf = asFloats(keys), vf = asFloats(values);
    std::vector<float> scores(static_cast<std::size_t>(length * length)), y(static_cast<std::size_t>(heads * length * e));
    const int n = static_cast<int>(length), d = static_cast<int>(e);
    const float scale = 1.0f / std::sqrt(static_cast<float>(e));
    measure(state, f, [&] {
        for (std::int64_t h = 0; h < heads; ++h) {
            const std::int64_t offset = h * length * e;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, n, d, scale, f.input.data() + offset, d,
                        kf.data() + offset, d, 0.0f, scores.data(), n);
            for (std::int64_t r = 0; r < length; ++r) {
                float* row = scores.data() + r * length;
                if (masked) {
                    for (std::int64_t c = 0; c < length; ++c) {
                        if (causal[static_cast<std::size_t>(r * length + c)] == 0) row[c] = -INFINITY;
                    }
                }
                const float top = *std::max_element(row, row + length);
                float sum = 0;
                for (std::int64_t c = 0; c < length; ++c) sum += row[c] = std::exp(row[c] - top);
                for (std::int64_t c = 0; c < length; ++c) row[c] /= sum;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, d, n, 1.0f, scores.data(), n, vf.data() + offset, d,
                        0.0f, y.data() + offset, d);
        }
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_Attention)->Args({188, 8, 1024, 0})->Args({188, 8, 1024, 1})->UseManualTime()->Iterations(rounds);

// conv 1-D with "same" padding against the sgemm of the equivalent im2col product.
void BM_Conv1d(benchmark::State& state) {
    const auto cin = state.range(0), cout = state.range(1), length = state.range(2), kernel = state.range(3);
    Fixture f;
    testsupport::BundleWriter w;
    const auto weights = randomValues(static_cast<std::size_t>(cout * cin * kernel), 13);
    w.addWeight("w", "fp32", {cout, cin, kernel}, weights);
    w.program("program(1.0)\n{\n func main<ios17>(tensor<fp32, " + dims({1, cin, length}) + "> x) {\n"
              "  tensor<fp32, " + dims({cout, cin, kernel}) + "> w = const()[name = string(\"w\"), val = ${w}];\n"
              "  tensor<fp32, " + dims({1, cout, length}) + "> y = conv(dilations = tensor<int32, [1]>([1]), groups = int32(1), pad_type = string(\"same\"), strides = tensor<int32, [1]>([1]), weight = w, x = x)[name = string(\"y\")];\n"
              " } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    f.input = asFloats(randomValues(static_cast<std::size_t>(cin * length), 14));
    f.inputShape = {1, cin, length};
    const auto wf = asFloats(weights);
    std::vector<float> col(static_cast<std::size_t>(cin * kernel * length), 0.5f), y(static_cast<std::size_t>(cout * length));
    measure(state, f, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(cout), static_cast<int>(length),
                    static_cast<int>(cin * kernel), 1.0f, wf.data(), static_cast<int>(cin * kernel), col.data(),
                    static_cast<int>(length), 0.0f, y.data(), static_cast<int>(length));
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_Conv1d)->Args({256, 256, 500, 3})->Args({80, 256, 1000, 3})->Args({512, 512, 200, 1})->UseManualTime()->Iterations(rounds);

// A linear layer as the encoder has them, against oneDNN's own matmul of the same shape and
// precision with its own OpenMP threads: the runtime's choice (column blocks on its pool, one
// oneDNN thread each) against the library's. The fourth argument selects bfloat16 (the
// layer declared float16, planned with reduced precision; the baseline converts its input
// to bfloat16 in each call, as the runtime does).
void BM_LinearVsOneDnn(benchmark::State& state) {
    const auto rows = state.range(0), in = state.range(1), out = state.range(2);
    const bool half = state.range(3) != 0;
    Fixture f;
    testsupport::BundleWriter w;
    const auto weights = randomValues(static_cast<std::size_t>(out * in), 21);
    const auto bias = randomValues(static_cast<std::size_t>(out), 22);
    const std::string t = half ? "fp16" : "fp32";
    w.addWeight("w", t, {out, in}, weights);
    w.addWeight("b", t, {out}, bias);
    w.program("program(1.0)\n{\n func main<ios17>(tensor<" + t + ", " + dims({rows, in}) + "> x) {\n"
              "  tensor<" + t + ", " + dims({out, in}) + "> w = const()[name = string(\"w\"), val = ${w}];\n"
              "  tensor<" + t + ", " + dims({out}) + "> b = const()[name = string(\"b\"), val = ${b}];\n"
              "  tensor<" + t + ", " + dims({rows, out}) + "> y = linear(bias = b, weight = w, x = x)[name = string(\"y\")];\n"
              " } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()), "", coreml::ProgramOptions{half});
    f.input = asFloats(randomValues(static_cast<std::size_t>(rows * in), 23));
    f.inputShape = {rows, in};
    using DataType = dnnl::memory::data_type;
    using Tag = dnnl::memory::format_tag;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const DataType type = half ? DataType::bf16 : DataType::f32;
    const dnnl::memory::desc src({rows, in}, type, Tag::ab), wei({in, out}, type, Tag::any),
        bia({1, out}, DataType::f32, Tag::ab), dst({rows, out}, DataType::f32, Tag::ab);
    const auto pd = forPoolTeam(dnnl::matmul::desc(src, wei, bia, dst), engine);
    const dnnl::matmul product(pd);
    const auto wf = asFloats(weights), bf = asFloats(bias);
    dnnl::memory given({{in, out}, DataType::f32, dnnl::memory::dims{1, in}}, engine, const_cast<float*>(wf.data()));
    dnnl::memory laid(pd.weights_desc(), engine);
    dnnl::reorder(given, laid).execute(stream, given, laid);
    dnnl::memory biasMemory(bia, engine, const_cast<float*>(bf.data()));
    dnnl::memory input({{rows, in}, DataType::f32, Tag::ab}, engine, f.input.data());
    dnnl::memory source(src, engine);
    std::vector<float> y(static_cast<std::size_t>(rows * out));
    dnnl::memory result(dst, engine, y.data());
    const dnnl::reorder convert(input, source);
    measure(state, f, [&] {
        if (half) convert.execute(stream, input, source);
        product.execute(stream, {{DNNL_ARG_SRC, half ? source : input}, {DNNL_ARG_WEIGHTS, laid}, {DNNL_ARG_BIAS, biasMemory},
                                 {DNNL_ARG_DST, result}});
        stream.wait();
        benchmark::DoNotOptimize(y.data());
    });
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(rows * in * out), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["baseline_impl_is_brgemm"] = std::string(pd.impl_info_str()).find("brg") != std::string::npos;
}
BENCHMARK(BM_LinearVsOneDnn)
    ->Args({188, 1024, 4096, 0})->Args({188, 4096, 1024, 0})->Args({188, 1024, 1024, 0})->Args({1, 640, 8198, 0})
    ->Args({188, 1024, 4096, 1})->Args({188, 4096, 1024, 1})->Args({188, 1024, 1024, 1})->Args({1, 640, 8198, 1})
    ->UseManualTime()->Iterations(rounds);

// The one-row products of a transformer step: `layers` pairs of linear layers 1024 → 4096 →
// 1024 over one row, their weights (100 MB and more) far beyond the caches, so that each
// product streams its weights from memory. Such products are bound by memory, not by
// arithmetic, so the baseline is the machine's own speed at that: reading as many bytes as the
// weights hold once, split over the same pool ("ratio" 1 = the products run at memory speed).
void BM_RowProductChain(benchmark::State& state) {
    const auto layers = state.range(0);
    const bool half = state.range(1) != 0;
    constexpr std::int64_t width = 1024, inner = 4096;
    Fixture f;
    testsupport::BundleWriter w;
    const auto up = randomValues(static_cast<std::size_t>(width * inner), 51);
    auto down = randomValues(static_cast<std::size_t>(width * inner), 52);
    for (double& v : down) v *= 0.5;
    const std::string t = half ? "fp16" : "fp32";
    w.addWeight("up", t, {inner, width}, up);
    w.addWeight("down", t, {width, inner}, down);
    const std::string wide = std::to_string(width), deep = std::to_string(inner);
    std::string body, x = "x";
    for (std::int64_t l = 0; l < layers; ++l) {
        const std::string n = std::to_string(l);
        body += "  tensor<" + t + ", [" + deep + ", " + wide + "]> wu" + n + " = const()[name = string(\"wu" + n + "\"), val = ${up}];\n";
        body += "  tensor<" + t + ", [" + wide + ", " + deep + "]> wd" + n + " = const()[name = string(\"wd" + n + "\"), val = ${down}];\n";
        body += "  tensor<" + t + ", [1, " + deep + "]> h" + n + " = linear(weight = wu" + n + ", x = " + x + ")[name = string(\"h" + n + "\")];\n";
        x = "y" + n;
        body += "  tensor<" + t + ", [1, " + wide + "]> " + x + " = linear(weight = wd" + n + ", x = h" + n + ")[name = string(\"" + x + "\")];\n";
    }
    w.program("program(1.0)\n{\n func main<ios17>(tensor<" + t + ", [1, " + wide + "]> x) {\n" + body + " } -> (" + x + ");\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()), "", coreml::ProgramOptions{half});
    f.input = asFloats(randomValues(static_cast<std::size_t>(width), 53));
    f.inputShape = {1, width};
    const std::int64_t bytes = 2 * layers * width * inner * (half ? 2 : 4);
    std::vector<std::uint64_t> stream(static_cast<std::size_t>(bytes / 8), 1);
    std::vector<std::uint64_t> folds(64);
    measure(state, f, [&] {
        constexpr std::int64_t chunk = 16384;
        coreml::ThreadPool::shared().parallelFor(static_cast<std::int64_t>(stream.size()) / chunk, 1, [&](std::int64_t begin, std::int64_t end) {
            std::uint64_t a = 0, b = 0, c = 0, d = 0;
            for (const std::uint64_t* p = stream.data() + begin * chunk; p < stream.data() + end * chunk; p += 4) {
                a ^= p[0];
                b ^= p[1];
                c ^= p[2];
                d ^= p[3];
            }
            folds[static_cast<std::size_t>(begin % 64)] = a ^ b ^ c ^ d;
        });
        benchmark::DoNotOptimize(folds.data());
    });
    state.counters["weight_GBps"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RowProductChain)->Args({6, 1})->Args({6, 0})->UseManualTime()->Iterations(rounds);

// The encoder's feed-forward products with weights kept at the width a model stores them:
// `pairs` pairs of linear layers 1024 → 4096 → 1024 over `rows` rows, their weights beyond the
// caches, 8-bit (one scale per output) or 16-bit floats (`bits`), widened block by block (or in
// registers, for one row) as each product runs; against the same products with their values
// laid out at the width they are multiplied (float32, or bfloat16 with `half`: declared float16,
// so bfloat16 products where the processor multiplies it natively), as the runtime kept them
// before. "ratio" < 1: the stored width is the faster.
void BM_StoredWeights(benchmark::State& state) {
    const auto rows = state.range(0), pairs = state.range(1);
    const bool half = state.range(2) != 0, eightBit = state.range(3) == 8;
    constexpr std::int64_t width = 1024, inner = 4096;
    const std::string t = half ? "fp16" : "fp32";
    std::mt19937 random(61);
    std::vector<double> upQ(static_cast<std::size_t>(width * inner)), downQ(upQ.size()), upScale(inner), downScale(width);
    for (double& v : upQ) v = static_cast<int>(random() % 255) - 127;
    for (double& v : downQ) v = static_cast<int>(random() % 255) - 127;
    for (double& v : upScale) v = (0.5 + (random() % 100) * 0.01) / 127.0 / 32.0;
    for (double& v : downScale) v = (0.5 + (random() % 100) * 0.01) / 127.0 / 64.0;
    // The dequantized values in float32, which a float16 does not hold (laid out at the
    // product's width), or rounded to float16 (kept 16-bit).
    const auto values = [&](const std::vector<double>& q, const std::vector<double>& scale, std::int64_t in, bool rounded) {
        std::vector<double> v(q.size());
        for (std::size_t k = 0; k < q.size(); ++k) {
            const float scaled = static_cast<float>(q[k]) * static_cast<float>(scale[k / static_cast<std::size_t>(in)]);
            v[k] = rounded ? coreml::halfBitsToFloat(coreml::floatToHalfBits(scaled)) : scaled;
        }
        return v;
    };
    enum class Weights { integers, halves, floats };
    const auto program = [&](Weights weights) {
        const std::string w = weights == Weights::halves ? "fp16" : weights == Weights::floats ? "fp32" : t;
        std::string body, x = "x";
        for (std::int64_t l = 0; l < pairs; ++l) {
            const std::string n = std::to_string(l);
            for (const auto& [name, out, in] : {std::tuple{std::string("wu"), inner, width}, std::tuple{std::string("wd"), width, inner}}) {
                const std::string blob = name == "wu" ? "up" : "down";
                body += "  tensor<" + w + ", " + dims({out, in}) + "> " + name + n +
                        (weights == Weights::integers
                             ? " = constexpr_affine_dequantize()[axis = int32(0), name = string(\"" + name + n + "\"), quantized_data = ${" +
                                   blob + "Q}, scale = ${" + blob + "S}, zero_point = int8(0)];\n"
                             : " = const()[name = string(\"" + name + n + "\"), val = ${" + blob + "}];\n");
            }
            body += "  tensor<" + t + ", " + dims({rows, inner}) + "> h" + n + " = linear(weight = wu" + n + ", x = " + x + ")[name = string(\"h" + n + "\")];\n";
            x = "y" + n;
            body += "  tensor<" + t + ", " + dims({rows, width}) + "> " + x + " = linear(weight = wd" + n + ", x = h" + n + ")[name = string(\"" + x + "\")];\n";
        }
        return "program(1.0)\n{\n func main<ios17>(tensor<" + t + ", " + dims({rows, width}) + "> x) {\n" + body + " } -> (" + x + ");\n}\n";
    };
    Fixture f;
    testsupport::BundleWriter kept;
    if (eightBit) {
        kept.addWeight("upQ", "int8", {inner, width}, upQ);
        kept.addWeight("downQ", "int8", {width, inner}, downQ);
        kept.addWeight("upS", t, {inner}, upScale);
        kept.addWeight("downS", t, {width}, downScale);
    } else {
        kept.addWeight("up", "fp16", {inner, width}, values(upQ, upScale, width, true));
        kept.addWeight("down", "fp16", {width, inner}, values(downQ, downScale, inner, true));
    }
    kept.program(program(eightBit ? Weights::integers : Weights::halves));
    f.model = coreml::ProgramModel::load(kept.write(f.dir.path() / "kept"), "", coreml::ProgramOptions{half});
    testsupport::BundleWriter laid;
    laid.addWeight("up", "fp32", {inner, width}, values(upQ, upScale, width, false));
    laid.addWeight("down", "fp32", {width, inner}, values(downQ, downScale, inner, false));
    laid.program(program(Weights::floats));
    const auto baseline = coreml::ProgramModel::load(laid.write(f.dir.path() / "laid"), "", coreml::ProgramOptions{half});
    f.input = asFloats(randomValues(static_cast<std::size_t>(rows * width), 63));
    f.inputShape = {rows, width};
    const coreml::NamedArray inputs[] = {{"x", coreml::ArrayRef{coreml::ElementType::fp32, f.inputShape, {}, f.input.data()}}};
    measure(state, f, [&] {
        const auto prediction = baseline->predict(inputs);
        benchmark::DoNotOptimize(prediction.output(0).f());
    });
    state.counters["GFLOPs"] = benchmark::Counter(4.0 * static_cast<double>(pairs * rows * width * inner), benchmark::Counter::kIsIterationInvariantRate);
    const auto kindOf = [](const std::string& description) {
        const auto kind = description.find("; ");
        return description.substr(kind == std::string::npos ? 0 : kind + 2, 60);
    };
    state.SetLabel(kindOf(f.model->precisionDescription()) + " | against " + kindOf(baseline->precisionDescription()));
}
BENCHMARK(BM_StoredWeights)
    ->Args({188, 6, 0, 8})->Args({188, 6, 1, 8})->Args({1, 6, 0, 8})->Args({1, 6, 1, 8})
    ->Args({188, 6, 1, 16})->Args({1, 6, 1, 16})
    ->UseManualTime()->Iterations(2 * rounds);

// Attention's products of two computed tensors, [1, heads, length, width] · [1, heads, length,
// width]ᵀ as the encoder's scores take them (the key computed, x times a constant, so that
// neither operand is a weight; the baseline computes it too), against oneDNN's own batched matmul of the same shape and precision on
// its OpenMP team (bfloat16: converting both operands in each call, as the runtime does).
void BM_AttentionScoresVsOneDnn(benchmark::State& state) {
    const auto heads = state.range(0), length = state.range(1), width = state.range(2);
    const bool half = state.range(3) != 0;
    const std::string t = half ? "fp16" : "fp32";
    const std::vector<std::int64_t> shape{1, heads, length, width}, scores{1, heads, length, length};
    Fixture f;
    testsupport::BundleWriter w;
    const auto keys = randomValues(static_cast<std::size_t>(heads * length * width), 31);
    w.addWeight("k", t, shape, keys);
    w.program("program(1.0)\n{\n func main<ios17>(tensor<" + t + ", " + dims(shape) + "> x) {\n"
              "  tensor<" + t + ", " + dims(shape) + "> k0 = const()[name = string(\"k0\"), val = ${k}];\n"
              "  tensor<" + t + ", " + dims(shape) + "> k = mul(x = k0, y = x)[name = string(\"k\")];\n"
              "  tensor<" + t + ", " + dims(scores) + "> y = matmul(transpose_x = bool(false), transpose_y = bool(true), x = x, y = k)[name = string(\"y\")];\n"
              " } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()), "", coreml::ProgramOptions{half});
    f.input = asFloats(randomValues(static_cast<std::size_t>(heads * length * width), 32));
    f.inputShape = {1, heads, length, width};
    using DataType = dnnl::memory::data_type;
    using Tag = dnnl::memory::format_tag;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const DataType type = half ? DataType::bf16 : DataType::f32;
    const dnnl::memory::desc src({heads, length, width}, type, Tag::abc), wei({heads, width, length}, type, Tag::acb),
        dst({heads, length, length}, DataType::f32, Tag::abc);
    const auto pd = forPoolTeam(dnnl::matmul::desc(src, wei, dst), engine);
    const dnnl::matmul product(pd);
    const auto k0 = asFloats(keys);
    std::vector<float> kf(k0.size());
    dnnl::memory queryFloats({{heads, length, width}, DataType::f32, Tag::abc}, engine, f.input.data());
    dnnl::memory keyFloats({{heads, width, length}, DataType::f32, Tag::acb}, engine, kf.data());
    dnnl::memory query(src, engine), key(wei, engine);
    std::vector<float> y(static_cast<std::size_t>(heads * length * length));
    dnnl::memory result(dst, engine, y.data());
    measure(state, f, [&] {
        // The model's own element-wise product of the key, so that both sides do the same work.
        coreml::ThreadPool::shared().parallelFor(static_cast<std::int64_t>(kf.size()), 16384, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t e = begin; e < end; ++e) kf[static_cast<std::size_t>(e)] = k0[static_cast<std::size_t>(e)] * f.input[static_cast<std::size_t>(e)];
        });
        if (half) {
            dnnl::reorder(queryFloats, query).execute(stream, queryFloats, query);
            dnnl::reorder(keyFloats, key).execute(stream, keyFloats, key);
        }
        product.execute(stream, {{DNNL_ARG_SRC, half ? query : queryFloats}, {DNNL_ARG_WEIGHTS, half ? key : keyFloats},
                                 {DNNL_ARG_DST, result}});
        stream.wait();
        benchmark::DoNotOptimize(y.data());
    });
    state.counters["GFLOPs"] = benchmark::Counter(2.0 * static_cast<double>(heads * length * length * width),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AttentionScoresVsOneDnn)->Args({8, 188, 128, 0})->Args({8, 188, 128, 1})->UseManualTime()->Iterations(rounds);

// The encoder's element-wise operations on its shapes, against the scalar loops the runtime
// ran before (std::exp, double sums, an element-by-element gather), split over the same pool:
// "ratio" below 1 is the speed-up.
template <typename Baseline>
void elementwise(benchmark::State& state, const std::string& operation, const std::vector<std::int64_t>& in,
                 const std::vector<std::int64_t>& out, Baseline baselineRow, std::int64_t rows) {
    Fixture f;
    testsupport::BundleWriter w;
    w.program("program(1.0)\n{\n func main<ios17>(tensor<fp32, " + dims(in) + "> x) {\n  tensor<fp32, " + dims(out) + "> y = " +
              operation + "[name = string(\"y\")];\n } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    std::int64_t count = 1;
    for (std::int64_t d : in) count *= d;
    f.input = asFloats(randomValues(static_cast<std::size_t>(count), 41));
    for (float& v : f.input) v *= 40.0f;
    f.inputShape = coreml::Dims(in.begin(), in.end());
    std::vector<float> y(static_cast<std::size_t>(count));
    measure(state, f, [&] {
        coreml::ThreadPool::shared().parallelFor(rows, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) baselineRow(f.input.data(), y.data(), r);
        });
        benchmark::DoNotOptimize(y.data());
    });
}

void BM_Softmax(benchmark::State& state) {
    const std::int64_t length = 188;
    elementwise(state, "softmax(axis = int32(-1), x = x)", {1, 8, length, length}, {1, 8, length, length},
                [&](const float* x, float* y, std::int64_t r) {
                    const float* in = x + r * length;
                    float* o = y + r * length;
                    const float top = *std::max_element(in, in + length);
                    float sum = 0;
                    for (std::int64_t c = 0; c < length; ++c) sum += o[c] = std::exp(in[c] - top);
                    for (std::int64_t c = 0; c < length; ++c) o[c] *= 1.0f / sum;
                }, 8 * length);
}
BENCHMARK(BM_Softmax)->UseManualTime()->Iterations(rounds);

void BM_LayerNorm(benchmark::State& state) {
    const std::int64_t width = 1024;
    elementwise(state, "layer_norm(axes = tensor<int32, [1]>([-1]), epsilon = fp32(0x1p-17), x = x)", {1, 188, width}, {1, 188, width},
                [&](const float* x, float* y, std::int64_t r) {
                    const float* in = x + r * width;
                    float* o = y + r * width;
                    double sum = 0, squares = 0;
                    for (std::int64_t c = 0; c < width; ++c) sum += in[c];
                    const double mean = sum / width;
                    for (std::int64_t c = 0; c < width; ++c) squares += (in[c] - mean) * (in[c] - mean);
                    const auto inverse = static_cast<float>(1.0 / std::sqrt(squares / width + 0x1p-17));
                    for (std::int64_t c = 0; c < width; ++c) o[c] = (in[c] - static_cast<float>(mean)) * inverse;
                }, 188);
}
BENCHMARK(BM_LayerNorm)->UseManualTime()->Iterations(rounds);

void BM_Silu(benchmark::State& state) {
    const std::int64_t width = 4096;
    elementwise(state, "silu(x = x)", {1, 188, width}, {1, 188, width},
                [&](const float* x, float* y, std::int64_t r) {
                    for (std::int64_t c = r * width; c < (r + 1) * width; ++c) y[c] = x[c] / (1.0f + std::exp(-x[c]));
                }, 188);
}
BENCHMARK(BM_Silu)->UseManualTime()->Iterations(rounds);

// [1, 188, 1024] → [1, 1024, 188], as the convolution module takes its input.
void BM_Transpose(benchmark::State& state) {
    const std::int64_t frames = 188, width = 1024;
    elementwise(state, "transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x)", {1, frames, width}, {1, width, frames},
                [&](const float* x, float* y, std::int64_t r) {
                    for (std::int64_t c = 0; c < frames; ++c) y[r * frames + c] = x[c * width + r];
                }, width);
}
BENCHMARK(BM_Transpose)->UseManualTime()->Iterations(rounds);

// An adaptive norm's affine and a snake activation over [1, 128, 24000] (a synthesizer's
// decoder at 24 kHz: h = x · scale + shift, y = h + sin²(α h) / α, per-channel constants), which
// the runtime fuses into one step, against the same seven operations as separate passes over
// the pool, sine on the same vector kernel: what the runtime ran before the fusion.
void BM_SnakeRun(benchmark::State& state) {
    const std::int64_t channels = 128, length = 24000;
    const auto perChannel = [&](const char* name, unsigned seed, double offset) {
        std::vector<double> v = randomValues(static_cast<std::size_t>(channels), seed);
        for (double& x : v) x = offset + 10.0 * x;
        return std::make_pair(std::string(name), v);
    };
    const std::vector<std::pair<std::string, std::vector<double>>> constants{
        perChannel("scale", 51, 1.0), perChannel("shift", 52, 0.0), perChannel("alpha", 53, 1.0), perChannel("inverse", 54, 1.0)};
    Fixture f;
    testsupport::BundleWriter w;
    const std::string full = "tensor<fp32, " + dims({1, channels, length}) + ">", column = "tensor<fp32, " + dims({1, channels, 1}) + ">";
    std::string body;
    for (const auto& [name, values] : constants) {
        w.addWeight(name, "fp32", {1, channels, 1}, values);
        body += "  " + column + " " + name + " = const()[name = string(\"" + name + "\"), val = ${" + name + "}];\n";
    }
    const auto step = [&](const std::string& out, const std::string& call) { body += "  " + full + " " + out + " = " + call + "[name = string(\"" + out + "\")];\n"; };
    step("scaled", "mul(x = x, y = scale)");
    step("h", "add(x = scaled, y = shift)");
    step("ah", "mul(x = h, y = alpha)");
    step("s", "sin(x = ah)");
    step("s2", "mul(x = s, y = s)");
    step("term", "mul(x = s2, y = inverse)");
    step("y", "add(x = h, y = term)");
    w.program("program(1.0)\n{\n func main<ios17>(" + full + " x) {\n" + body + " } -> (y);\n}\n");
    f.model = coreml::ProgramModel::load(w.write(f.dir.path()));
    f.input = asFloats(randomValues(static_cast<std::size_t>(channels * length), 55));
    f.inputShape = {1, channels, length};
    std::vector<std::vector<float>> c;
    for (const auto& entry : constants) c.push_back(asFloats(entry.second));
    const std::size_t n = f.input.size();
    std::vector<float> scaled(n), h(n), ah(n), s(n), s2(n), term(n), y(n);
    // One pass over every row per operation, as separate steps run.
    const auto pass = [&](const auto& row) {
        coreml::ThreadPool::shared().parallelFor(channels, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) row(r, r * length);
        });
    };
    measure(state, f, [&] {
        pass([&](std::int64_t r, std::int64_t o) { for (std::int64_t k = o; k < o + length; ++k) scaled[k] = f.input[k] * c[0][r]; });
        pass([&](std::int64_t r, std::int64_t o) { for (std::int64_t k = o; k < o + length; ++k) h[k] = scaled[k] + c[1][r]; });
        pass([&](std::int64_t r, std::int64_t o) { for (std::int64_t k = o; k < o + length; ++k) ah[k] = h[k] * c[2][r]; });
        pass([&](std::int64_t, std::int64_t o) { coreml::vectormath::sin(ah.data() + o, s.data() + o, length); });
        pass([&](std::int64_t, std::int64_t o) { for (std::int64_t k = o; k < o + length; ++k) s2[k] = s[k] * s[k]; });
        pass([&](std::int64_t r, std::int64_t o) { for (std::int64_t k = o; k < o + length; ++k) term[k] = s2[k] * c[3][r]; });
        pass([&](std::int64_t, std::int64_t o) { for (std::int64_t k = o; k < o + length; ++k) y[k] = h[k] + term[k]; });
        benchmark::DoNotOptimize(y.data());
    });
}
BENCHMARK(BM_SnakeRun)->UseManualTime()->Iterations(rounds);

}  // namespace

BENCHMARK_MAIN();
