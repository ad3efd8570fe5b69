// Speed of the TDT recogniser on the full-size model set of tdt_fullsize_generator, with the
// baselines measured in the same run: OpenBLAS sgemm peak and the same encoder in PyTorch.
//
//     tdt_speed_bench /tmp/tdt-fullsize/parakeet-tdt-0.6b-v3-coreml [--threads 8]
//         [--durations 1,5,15,60,300] [--repeats 3] [--no-torch] [--python /usr/bin/python3]
//         [--background-load] [--processor-class avx2|avx512|avx512-bf16]
//
// Reports load time, first-call latency, real-time factor and per-stage times per audio
// length, chunk-concurrency speed-ups, the encoder's per-operation profile, its matrix
// products against sgemm peak, the encoder's time against PyTorch's on one 15 s window, the
// encoder's error against PyTorch in float64 on the same 8-bit weights, and peak memory
// (resident high-water mark); after the load, which precision, kernel and weights each kind
// of product got, and why. --background-load instead measures release-to-text and the
// encoder beside busy processes of its own against quiet, in the same run.
// --processor-class holds the run to a narrower class of processor (ProcessorClass.hpp).

#include <cblas.h>
#include <sys/resource.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <dnnl.hpp>

#include "BackgroundLoad.hpp"
#include "BenchArguments.hpp"
#include "FullSizeTdt.hpp"
#include "ProcessorClass.hpp"
#include "TorchServer.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/mil/ProcessorFeatures.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/ThreadPool.hpp"
#include "coreml/mil/ops/MatrixProduct.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/ChunkProcessor.hpp"
#include "sonwright/asr/shared/ASRError.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using coreml::ProgramProfile;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Options {
    fs::path folder;
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<double> durations{1, 5, 15, 60, 300};
    int repeats = 3;
    bool torch = true;
    bool cpuOnly = false;  // the recogniser in float32 throughout
    bool loadOnly = false;  // stop after the load and the first call
    bool backgroundLoad = false;  // only the runs under busy processes of the bench's own
    std::string processorClass;  // the class of processor the run is held to; empty: this one
    std::string python = "/usr/bin/python3";
    fs::path script = SONWRIGHT_TORCH_ENCODER_SCRIPT;
    fs::path scratch = fs::temp_directory_path();
};

// Voiced, syllable-like test signal: a gliding harmonic tone in 4 Hz bursts over soft noise.
std::vector<float> speechLike(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 16000.0);
    std::vector<float> s(n);
    std::uint32_t noise = 12345;
    double phase = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double pitch = 120.0 + 40.0 * std::sin(2.0 * M_PI * 0.3 * t);
        phase += 2.0 * M_PI * pitch / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        double voiced = 0;
        for (int h = 1; h <= 8; ++h) voiced += std::sin(phase * h + h) / h;
        noise = noise * 1664525u + 1013904223u;
        const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
        s[i] = static_cast<float>(0.08 * envelope * voiced + hiss);
    }
    return s;
}

struct StageTimes {
    double preprocessor = 0, encoder = 0, decoder = 0, joint = 0;
    std::int64_t encoderCalls = 0;
};

StageTimes stageTimes() {
    StageTimes t;
    for (const auto& e : ProgramProfile::snapshot()) {
        if (!e.operation.empty()) continue;
        if (e.model.rfind("Preprocessor", 0) == 0) t.preprocessor += e.seconds;
        else if (e.model.rfind("Encoder", 0) == 0) {
            t.encoder += e.seconds;
            t.encoderCalls += e.calls;
        }
        else if (e.model.rfind("Decoder", 0) == 0) t.decoder += e.seconds;
        else if (e.model.rfind("Joint", 0) == 0) t.joint += e.seconds;
    }
    return t;
}

struct RunResult {
    double seconds = 0;
    std::size_t tokens = 0;
    bool benchLoop = false;  // long audio went through this program's own window loop
    StageTimes stages;
};

// Whole recogniser on `samples`. Audio past one window that the engine refuses is decoded
// window by window along the engine's own chunk plan, each window on a fresh state.
RunResult recognise(sonwright::AsrManager& manager, const std::vector<float>& samples) {
    ProgramProfile::reset();
    RunResult r;
    const auto start = Clock::now();
    try {
        auto state = sonwright::TdtDecoderState::make(2);
        const auto result = manager.transcribe(samples, state);
        r.tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
    } catch (const sonwright::ASRError& e) {
        if (e.kind() != sonwright::ASRError::Kind::processingFailed ||
            samples.size() <= static_cast<std::size_t>(fullsizetdt::windowSamples)) {
            throw;
        }
        r.benchLoop = true;
        auto source = std::make_shared<sonwright::ArrayAudioSampleSource>(samples);
        const auto n = static_cast<std::int64_t>(samples.size());
        const auto processor = sonwright::ChunkProcessor::make(source, n);
        const auto layout = processor.chunkLayout(manager.melChunkContext(), sonwright::AsrModelVersion::v3);
        for (const auto& chunk : processor.regularChunkStarts(layout.strideSamples)) {
            const std::int64_t end = std::min(n, chunk.start + layout.chunkSamples);
            if (end - chunk.start < 4800) continue;
            auto state = sonwright::TdtDecoderState::make(2);
            const std::vector<float> window(samples.begin() + chunk.start, samples.begin() + end);
            const auto result = manager.transcribe(window, state);
            r.tokens += result.tokenTimings ? result.tokenTimings->size() : 0;
        }
    }
    r.seconds = since(start);
    r.stages = stageTimes();
    return r;
}

sonwright::ASRConfig configWithConcurrency(std::int64_t concurrency) {
    return sonwright::ASRConfig(16000, sonwright::TdtConfig::defaultConfig(), 1024, concurrency);
}

// Best GFLOP/s of sgemm on an m×k by k×n product over a few repetitions.
double sgemmGflops(int m, int n, int k, int repeats) {
    std::vector<float> a(static_cast<std::size_t>(m) * k, 0.01f), b(static_cast<std::size_t>(k) * n, 0.02f),
        c(static_cast<std::size_t>(m) * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
        best = std::min(best, since(start));
    }
    return 2.0 * m * n * k / best / 1e9;
}

// oneDNN's matmul [m × k] · [k × n] (weights laid out for it, float32 results) on `threads`
// OpenMP threads: seconds per call, the best of a few calls on one weight set ("hot": the
// weights stay in cache) and the median over calls that each read their own weight set
// ("streamed": 256 MB of weights in turn, read from memory as a model's layers read theirs).
struct OneDnnTimes {
    double hot = 0, streamed = 0;
};

OneDnnTimes oneDnnTimes(int m, int k, int n, bool bfloat16, int threads) {
    using DataType = dnnl::memory::data_type;
    using Tag = dnnl::memory::format_tag;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const DataType type = bfloat16 ? DataType::bf16 : DataType::f32;
    // oneDNN splits a primitive's work for the OpenMP team it sees at creation (the runtime
    // leaves this thread's team at one): create it for the team it runs on.
    omp_set_num_threads(threads);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(dnnl::memory::desc({m, k}, type, Tag::ab),
                                                             dnnl::memory::desc({k, n}, type, Tag::any),
                                                             dnnl::memory::desc({m, n}, DataType::f32, Tag::ab)),
                                          engine);
    const dnnl::matmul product(pd);
    // Values like a model's (zeros would flatter the product: some processors multiply them
    // faster), the same bits in both precisions' units: 0x3c00..0x3dff is bfloat16 0.0078–0.12.
    const auto fill = [](void* data, std::size_t bytes) {
        auto* units = static_cast<std::uint16_t*>(data);
        for (std::size_t u = 0; u < bytes / 2; ++u) units[u] = static_cast<std::uint16_t>(0x3c00 + (u * 2654435761u >> 7) % 0x200);
    };
    dnnl::memory src(pd.src_desc(), engine), dst(pd.dst_desc(), engine);
    fill(src.get_data_handle(), pd.src_desc().get_size());
    const std::size_t sets = std::max<std::size_t>(2, (std::size_t{256} << 20) / pd.weights_desc().get_size());
    std::vector<dnnl::memory> weights;
    for (std::size_t w = 0; w < sets; ++w) {
        weights.emplace_back(pd.weights_desc(), engine);
        fill(weights.back().get_data_handle(), pd.weights_desc().get_size());
    }
    const auto run = [&](const dnnl::memory& w) {
        const auto start = Clock::now();
        product.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, dst}});
        stream.wait();
        return since(start);
    };
    OneDnnTimes times;
    times.hot = 1e30;
    for (int r = 0; r < 6; ++r) {
        const double t = run(weights[0]);
        if (r > 0) times.hot = std::min(times.hot, t);
    }
    std::vector<double> streamed;
    for (const auto& w : weights) streamed.push_back(run(w));
    times.streamed = median(streamed);
    omp_set_num_threads(1);
    return times;
}

void writeFloats(const fs::path& file, const coreml::MLMultiArray& array) {
    std::ofstream out(file, std::ios::binary);
    out.write(static_cast<const char*>(array.dataPointer()), static_cast<std::streamsize>(array.count() * 4));
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string range(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.3f-%.3f", v.front(), v.back());
    return text;
}

// Ratios of the pairs run side by side, smallest to largest.
std::string pairRatios(const std::vector<double>& mine, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t k = 0; k < std::min(mine.size(), theirs.size()); ++k) ratios.push_back(mine[k] / theirs[k]);
    std::sort(ratios.begin(), ratios.end());
    std::string text;
    char number[32];
    for (double r : ratios) {
        std::snprintf(number, sizeof number, "%s%.2f", text.empty() ? "" : " ", r);
        text += number;
    }
    return text;
}

double relativeDifference(const coreml::MLMultiArray& a, const coreml::MLMultiArray& b) {
    const float* pa = static_cast<const float*>(a.dataPointer());
    const float* pb = static_cast<const float*>(b.dataPointer());
    double num = 0, den = 0;
    for (std::int64_t k = 0; k < std::min(a.count(), b.count()); ++k) {
        num += (double(pa[k]) - pb[k]) * (double(pa[k]) - pb[k]);
        den += double(pb[k]) * pb[k];
    }
    return std::sqrt(num / std::max(den, 1e-30));
}

// PyTorch's encoder (torch_encoder.py --serve) on `mel`, compared at the end with `reference`.
std::unique_ptr<benchsupport::TorchServer> startTorch(const Options& o, const fs::path& mel, const fs::path& reference,
                                                      const std::string& flags) {
    return benchsupport::TorchServer::start(o.python + " " + o.script.string() + " --folder " + o.folder.string() + " --threads " +
                                            std::to_string(o.threads) + " --mel " + mel.string() + " --reference " +
                                            reference.string() + " --serve " + flags);
}

// Release-to-text for 5 s of speech (the whole recogniser, one 15 s window) and the encoder's
// share of it, quiet and beside one or two busy processes at nice 0 and at nice 19 started for
// the length of each measurement, each against the quiet figure of the same round; the pool
// following the CPUs the busy processes leave free and using every thread, alternating run by
// run; PyTorch's encoder under the same load when it runs here.
template <typename Models>
void backgroundLoadRuns(const Options& o, sonwright::AsrManager& manager, const Models& models) {
    const auto audio = speechLike(5.0);
    coreml::ThreadPool& pool = coreml::ThreadPool::shared();
    std::unique_ptr<benchsupport::TorchServer> torch;
    // PyTorch in the precision the encoder's products run in here.
    const bool torchBfloat16 = !o.cpuOnly && coreml::ProcessorFeatures::current().multipliesBfloat16();
    const fs::path melFile = o.scratch / "tdt_speed_bench_busy_mel.f32";
    const fs::path encoderFile = o.scratch / "tdt_speed_bench_busy_encoder.f32";
    if (o.torch) {
        const auto input = manager.preparePreprocessorInput(speechLike(15.0), std::nullopt);
        const auto mel = models.preprocessor->prediction(*input);
        writeFloats(melFile, *mel->multiArray("mel"));
        writeFloats(encoderFile, *models.encoder->prediction(*mel)->multiArray("encoder"));
        torch = startTorch(o, melFile, encoderFile, torchBfloat16 ? "--bf16" : "");
        if (!torch) std::printf("PyTorch did not start: its column stays empty\n");
    }
    std::printf("\nrelease-to-text, 5 s of speech, %d threads, in %d rounds of every condition (quiet first); medians, and "
                "in brackets the median of each round's ratio against its quiet figure; load average %s at the start\n"
                "| background | busy processes' CPU | release-to-text, threads following free CPUs | encoder | release-to-text, "
                "every thread | encoder | PyTorch encoder (%s) |\n|---|---|---|---|---|---|---|\n",
                pool.workerCount() + 1, o.repeats, loadAverage().c_str(), torchBfloat16 ? "bfloat16" : "float32");
    (void)recognise(manager, audio);
    // Series: following free CPUs (release-to-text, encoder), every thread (the same), PyTorch.
    benchsupport::PoolModes modes;
    const auto conditions = benchsupport::measureInRounds(o.repeats, [&] {
        std::vector<double> figures(5, 0.0);
        modes.both([&](bool follow) {
            const RunResult result = recognise(manager, audio);
            figures[follow ? 0 : 2] = result.seconds;
            figures[follow ? 1 : 3] = result.stages.encoder;
        });
        if (torch) figures[4] = torch->runOnce();
        return figures;
    });
    const auto& quiet = conditions.front().figures;
    for (const auto& condition : conditions) {
        std::printf("| %s | %.1f s |", condition.description.c_str(), condition.busyCpuSeconds);
        for (std::size_t k = 0; k < 5; ++k) std::printf(" %s |", benchsupport::againstQuiet(condition.figures[k], quiet[k], " s").c_str());
        std::printf("\n");
    }
    std::printf("load average at the end %s\n", loadAverage().c_str());
    if (torch) (void)torch->finish({});
    std::error_code ec;
    fs::remove(melFile, ec);
    fs::remove(encoderFile, ec);
}

// Where the load went: each bundle's phases (wall time, a phase without those nested in it).
void printLoadPhases(double loadSeconds) {
    std::vector<std::string> models;
    std::map<std::string, std::map<std::string, double>> byPhase;  // phase → model → seconds
    double timed = 0;
    for (const auto& e : ProgramProfile::snapshot()) {
        if (e.operation.rfind("load: ", 0) != 0) continue;
        const std::string model = e.model.substr(0, e.model.find('.'));
        if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
        byPhase[e.operation.substr(6)][model] += e.seconds;
        timed += e.seconds;
    }
    std::printf("load phases (wall time; %.2f s of the load's %.2f s are in the bundles' loads):\n| phase |", timed, loadSeconds);
    for (const auto& m : models) std::printf(" %s |", m.c_str());
    std::printf(" all |\n|---|");
    for (std::size_t k = 0; k <= models.size(); ++k) std::printf("---|");
    std::printf("\n");
    using Phase = ProgramProfile::LoadPhase;
    for (const Phase phase : {Phase::read, Phase::parse, Phase::plan, Phase::decodeWeights, Phase::layOutWeights,
                              Phase::createPrimitives, Phase::finish, Phase::other}) {
        const std::string name = std::string(ProgramProfile::loadPhaseName(phase)).substr(6);
        double all = 0;
        std::printf("| %s |", name.c_str());
        for (const auto& m : models) {
            const double s = byPhase[name][m];
            all += s;
            std::printf(" %.3f s |", s);
        }
        std::printf(" %.3f s |\n", all);
    }
}

}  // namespace

// A failure (a missing or damaged model set, say) ends the program with its message.
int main(int argc, char** argv) try {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when piped to a file
    Options o;
    benchsupport::Arguments arguments(
        "tdt_speed_bench",
        "Speed of the TDT recogniser on the full-size model set of tdt_fullsize_generator: load, first call,\n"
        "real-time factor per audio length, chunk concurrency, the encoder's profile, against OpenBLAS sgemm\n"
        "peak and the same encoder in PyTorch.");
    arguments.positional("MODEL_FOLDER", "the model set (FOLDER/parakeet-tdt-0.6b-v3-coreml of tdt_fullsize_generator)",
                         o.folder);
    arguments.option("--threads", "N", "threads of the runtime's pool, OpenBLAS and PyTorch (default: every core)",
                     o.threads);
    arguments.option("--durations", "1,5,15,60,300", "audio lengths in seconds", [&](std::string_view text) {
        o.durations = benchsupport::parseNumberList<double>(text);
    });
    arguments.option("--repeats", "R", "runs per length (default 3)", o.repeats);
    arguments.flag("--no-torch", "leave out the PyTorch baseline", o.torch, false);
    arguments.flag("--cpu-only", "load every model cpuOnly (float32 throughout)", o.cpuOnly);
    arguments.flag("--load-only", "stop after the load and the first call", o.loadOnly);
    arguments.flag("--background-load",
                   "measure 5 s of speech quiet and beside one or two busy processes at nice 0 and 19", o.backgroundLoad);
    arguments.option("--python", "PATH", "the Python that runs torch_encoder.py (default /usr/bin/python3)", o.python);
    arguments.option("--scratch", "DIR", "where the mel window for PyTorch is written (default: the temporary folder)",
                     o.scratch);
    arguments.option("--processor-class", "NAME", "behave as a processor of class avx2, avx512 or avx512-bf16 (default: this one)",
                     benchsupport::oneOf(benchsupport::processorClassNames(), o.processorClass));
    if (const auto status = arguments.parse(argc, argv)) return *status;
    if (!o.processorClass.empty()) benchsupport::holdToProcessorClass(o.processorClass);
    if (o.threads < 1 || o.repeats < 1) {
        std::fprintf(stderr, "tdt_speed_bench: --threads and --repeats take 1 or more\n");
        return 2;
    }
    openblas_set_num_threads(o.threads);
    coreml::ThreadPool::setSharedThreadLimit(o.threads);
    std::printf("machine: %u hardware threads, load average %s; OpenBLAS %d threads (%s); runtime pool %d threads; "
                "recogniser compute units %s; runtime's processor class %s%s\n",
                std::thread::hardware_concurrency(), loadAverage().c_str(), openblas_get_num_threads(), openblas_get_config(),
                coreml::ThreadPool::shared().workerCount() + 1, o.cpuOnly ? "cpuOnly" : "as the library configures them",
                coreml::ProcessorFeatures::current().name().c_str(),
                o.processorClass.empty() ? "" : (" (held to it on " + coreml::ProcessorFeatures::detected().name() + ")").c_str());

    // ---- sgemm peak, before the models take memory bandwidth ----
    const double peakSquare = sgemmGflops(2048, 2048, 2048, 3);
    const double peakFeedForward = sgemmGflops(static_cast<int>(fullsizetdt::encoderFrames), 4096, 1024, 5);
    std::printf("sgemm: %.1f GFLOP/s at 2048^3, %.1f GFLOP/s at 188x4096x1024 (feed-forward shape)\n", peakSquare,
                peakFeedForward);
    openblas_set_num_threads(1);
    const double singleSquare = sgemmGflops(1024, 1024, 1024, 3);
    openblas_set_num_threads(o.threads);
    std::printf("sgemm, one thread: %.1f GFLOP/s at 1024^3 (x %d threads = %.1f)\n", singleSquare, o.threads,
                singleSquare * o.threads);

    // ---- load ----
    ProgramProfile::setLevel(ProgramProfile::Level::predictions);
    std::optional<benchsupport::LoadMessages> loadMessages(std::in_place);
    auto start = Clock::now();
    std::optional<coreml::MLModelConfiguration> configuration;
    if (o.cpuOnly) {
        configuration = sonwright::AsrModels::defaultConfiguration();
        configuration->computeUnits = coreml::MLComputeUnits::cpuOnly;
    }
    auto models = sonwright::AsrModels::loadLocal(o.folder, sonwright::AsrModelVersion::v3, configuration, sonwright::ParakeetEncoderPrecision::int8,
                                                  o.cpuOnly ? std::optional(coreml::MLComputeUnits::cpuOnly) : std::nullopt);
    const double loadSeconds = since(start);
    std::printf("load: %.2f s, peak resident %.0f MiB after load\n", loadSeconds, peakResidentMiB());
    loadMessages->print();
    loadMessages.reset();
    printLoadPhases(loadSeconds);

    sonwright::AsrManager manager(configWithConcurrency(1));
    manager.loadModels(models);
    const auto oneSecond = speechLike(1.0);
    {
        auto state = sonwright::TdtDecoderState::make(2);
        ProgramProfile::reset();
        ProgramProfile::setLevel(ProgramProfile::Level::operations);
        start = Clock::now();
        (void)manager.transcribe(oneSecond, state);
        const double firstCall = since(start);
        ProgramProfile::setLevel(ProgramProfile::Level::predictions);
        std::printf("first call (1 s of audio, fresh workspaces): %.3f s, peak resident %.0f MiB\n", firstCall, peakResidentMiB());
        // Where it went: each model's calls, and its operations that took a tenth of it or more.
        std::string callsByModel, operations;
        char line[160];
        for (const auto& e : ProgramProfile::snapshot()) {
            const std::string model = e.model.substr(0, e.model.find('.'));
            if (e.operation.empty()) {
                std::snprintf(line, sizeof line, "%s%s %.3f s (%lld calls)", callsByModel.empty() ? "" : ", ", model.c_str(), e.seconds,
                              static_cast<long long>(e.calls));
                callsByModel += line;
            } else if (e.seconds >= 0.1 * firstCall) {
                std::snprintf(line, sizeof line, "%s%s %s %.3f s", operations.empty() ? "" : ", ", model.c_str(), e.operation.c_str(), e.seconds);
                operations += line;
            }
        }
        std::printf("first call by model: %s; largest operations: %s\n", callsByModel.c_str(), operations.empty() ? "none" : operations.c_str());
    }
    if (o.loadOnly) return 0;
    if (o.backgroundLoad) {
        backgroundLoadRuns(o, manager, models);
        return 0;
    }

    // ---- whole recogniser per length ----
    std::printf("\n| audio | runs | encoder calls | wall (median) | RTF (x real time) | preprocessor | encoder | decode loop | "
                "(decoder / joint model calls) | tokens | peak resident |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool longAudioNative = true;
    std::map<double, double> wallByDuration;
    for (double seconds : o.durations) {
        const auto audio = speechLike(seconds);
        const int runs = seconds >= 300 ? 1 : seconds >= 60 ? std::min(o.repeats, 2) : o.repeats;
        std::vector<RunResult> results;
        for (int r = 0; r < runs; ++r) results.push_back(recognise(manager, audio));
        std::sort(results.begin(), results.end(), [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
        const RunResult& m = results[results.size() / 2];
        longAudioNative = longAudioNative && !m.benchLoop;
        wallByDuration[seconds] = m.seconds;
        const double decode = m.seconds - m.stages.preprocessor - m.stages.encoder;
        std::printf("| %g s | %d | %lld%s | %.3f s | %.1f | %.3f s | %.3f s | %.3f s | %.3f / %.3f s | %zu | %.0f MiB |\n", seconds, runs,
                    static_cast<long long>(m.stages.encoderCalls), m.benchLoop ? "*" : "", m.seconds, seconds / m.seconds, m.stages.preprocessor,
                    m.stages.encoder, decode, m.stages.decoder, m.stages.joint, m.tokens, peakResidentMiB());
        std::fflush(stdout);
    }
    if (!longAudioNative) {
        std::printf("* the engine decodes one window per call: long audio ran through this program's sequential loop "
                    "over the engine's chunk plan (no merging)\n");
    }

    // ---- chunk concurrency ----
    const double concurrencySeconds = 60.0;
    const auto concurrencyAudio = speechLike(concurrencySeconds);
    if (!wallByDuration.count(concurrencySeconds)) {
        std::printf("chunk concurrency: not measured (60 s is not among the durations)\n");
    } else if (longAudioNative) {
        const auto& audio = concurrencyAudio;
        double base = 0;
        for (std::int64_t c : {1, 2, 4}) {
            sonwright::AsrManager parallel(configWithConcurrency(c));
            parallel.loadModels(models);
            std::vector<double> times;
            for (int r = 0; r < std::min(o.repeats, 2); ++r) times.push_back(recognise(parallel, audio).seconds);
            const double t = median(times);
            if (c == 1) base = t;
            std::printf("chunk concurrency %lld, %g s of audio: %.3f s, RTF %.1f, speed-up %.2f, peak resident %.0f MiB\n", static_cast<long long>(c),
                        concurrencySeconds, t, concurrencySeconds / t, base / t, peakResidentMiB());
        }
    } else {
        std::printf("chunk concurrency: 1 only (the engine has no parallel chunk road yet)\n");
    }

    // The high-water mark of the recogniser as a user runs it, before the baselines below
    // take memory of their own and a second, float32 encoder loads for the comparisons.
    std::printf("peak resident memory of the recogniser, after every run above: %.0f MiB\n", peakResidentMiB());

    // ---- encoder: per-operation profile, matrix products, PyTorch ----
    const auto window = speechLike(15.0);
    const auto input = manager.preparePreprocessorInput(window, std::nullopt);
    const auto mel = models.preprocessor->prediction(*input);
    std::vector<double> ours;
    std::shared_ptr<coreml::MLFeatureProvider> encoded;
    const auto encodeOnce = [&] {
        const auto t0 = Clock::now();
        encoded = models.encoder->prediction(*mel);
        ours.push_back(since(t0));
    };
    for (int r = 0; r < o.repeats; ++r) encodeOnce();
    // oneDNN's own matmuls (its OpenMP team of --threads) on the linear layers' shapes, in the
    // precision the encoder's products run in, right before and after the profiled run.
    const std::string manifest = [&] {
        std::ifstream file(o.folder / "weights.json");
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }();
    // The encoder's products run in bfloat16 where it declares float16, unless loaded cpuOnly or
    // on a processor where oneDNN makes no bfloat16 products; the baseline runs as they do.
    const bool half = manifest.find("\"precision\": \"fp16\"") != std::string::npos && !o.cpuOnly && coreml::ProcessorFeatures::current().multipliesBfloat16();
    const std::int64_t layers = [&] {
        const auto at = manifest.find("\"layers\":");
        return at == std::string::npos ? fullsizetdt::defaultLayers : std::stoll(manifest.substr(at + 9));
    }();
    // The linear layers: two feed-forward modules (1024 → 4096 → 1024) and four attention
    // projections per layer, and the subsampling's output projection (4096 → 1024).
    struct LinearShape {
        int in, out;
        std::int64_t count;
    };
    const LinearShape linearShapes[] = {{1024, 4096, 2 * layers}, {4096, 1024, 2 * layers + 1}, {1024, 1024, 4 * layers}};
    const int frames = static_cast<int>(fullsizetdt::encoderFrames);
    double linearFlops = 0;
    for (const auto& l : linearShapes) linearFlops += 2.0 * frames * l.in * l.out * static_cast<double>(l.count);
    // oneDNN's time for all of them, each call reading its own weights; and its best rate on
    // the feed-forward shape with the weights in cache.
    const auto oneDnnLinear = [&] {
        double seconds = 0, hotRate = 0;
        for (const auto& l : linearShapes) {
            const OneDnnTimes t = oneDnnTimes(frames, l.in, l.out, half, o.threads);
            seconds += t.streamed * static_cast<double>(l.count);
            if (l.out == 4096) hotRate = 2.0 * frames * l.in * l.out / t.hot / 1e9;
        }
        return std::pair{seconds, hotRate};
    };
    const auto [oneDnnBefore, hotBefore] = oneDnnLinear();
    encodeOnce();  // lets the baseline's threads fall idle before the profiled run
    ProgramProfile::reset();
    ProgramProfile::setLevel(ProgramProfile::Level::operations);
    encodeOnce();
    ProgramProfile::setLevel(ProgramProfile::Level::predictions);
    ours.pop_back();  // the profiled run pays for its clocks
    const auto [oneDnnAfter, hotAfter] = oneDnnLinear();
    const double oneDnnSeconds = std::min(oneDnnBefore, oneDnnAfter);
    std::printf("\noneDNN's own %s matmuls on %d OpenMP threads around the profiled run (load average %s): the encoder's "
                "linear shapes, each call with its own weights, %.1f / %.1f ms a window (%.0f GFLOP/s); "
                "188x1024x4096 with its weights in cache %.0f / %.0f GFLOP/s\n",
                half ? "bfloat16" : "float32", o.threads, loadAverage().c_str(), oneDnnBefore * 1e3, oneDnnAfter * 1e3,
                linearFlops / oneDnnSeconds / 1e9, hotBefore, hotAfter);
    double profiled = 0, linearSeconds = 0;
    std::vector<coreml::ProgramProfile::Entry> ops;
    for (const auto& e : ProgramProfile::snapshot()) {
        if (e.model.rfind("Encoder", 0) != 0) continue;
        if (e.operation.empty()) {
            profiled = e.seconds;
            continue;
        }
        ops.push_back(e);
        if (e.operation == "linear") linearSeconds += e.seconds;
    }
    std::printf("encoder per-operation profile (one 15 s window, %.3f s profiled):\n| operation | calls | time | share |\n|---|---|---|---|\n", profiled);
    for (const auto& e : ops) {
        if (e.seconds < 0.002 * profiled) continue;
        std::printf("| %s | %lld | %.1f ms | %.1f %% |\n", e.operation.c_str(), static_cast<long long>(e.calls), e.seconds * 1e3,
                    100.0 * e.seconds / profiled);
    }
    const double linearGflops = linearFlops / linearSeconds / 1e9;
    std::printf("encoder linear layers (with their folded followers): %.1f GFLOP in %.1f ms = %.1f GFLOP/s = %.0f %% of oneDNN's "
                "own rate on the same shapes\n",
                linearFlops / 1e9, linearSeconds * 1e3, linearGflops, 100.0 * oneDnnSeconds / linearSeconds);

    // ---- encoder side by side: the runtime as loaded (16-bit products where the program
    // declares float16) and in float32 (cpuOnly), PyTorch in bfloat16 and float32, in
    // interleaved pairs so that changes in the machine's load hit both sides alike ----
    coreml::MLModelConfiguration cpuOnly;
    cpuOnly.computeUnits = coreml::MLComputeUnits::cpuOnly;
    const auto exactEncoder = coreml::MLModel::load(o.folder / "Encoder.mlmodelc", cpuOnly);
    const auto exactOutput = exactEncoder->prediction(*mel);
    std::printf("runtime precision as loaded vs float32 (cpuOnly), one window: relative difference %.3g\n",
                relativeDifference(*encoded->multiArray("encoder"), *exactOutput->multiArray("encoder")));
    const auto timeOnce = [&](const coreml::MLModel& model) {
        const auto t0 = Clock::now();
        (void)model.prediction(*mel);
        return since(t0);
    };
    const fs::path melFile = o.scratch / "tdt_speed_bench_mel.f32";
    const fs::path encoderFile = o.scratch / "tdt_speed_bench_encoder.f32";
    writeFloats(melFile, *mel->multiArray("mel"));
    writeFloats(encoderFile, *exactOutput->multiArray("encoder"));
    struct Side {
        const char* name;
        const coreml::MLModel* model;
        const char* torchFlags;
    };
    // Where the products run in float32 as loaded (no native bfloat16), the two sides are one.
    std::vector<Side> sides;
    if (half) sides.push_back({"16-bit products (as loaded) vs PyTorch bfloat16", models.encoder.get(), "--bf16"});
    sides.push_back({half || o.cpuOnly ? "float32 (cpuOnly) vs PyTorch float32" : "float32 products (as loaded) vs PyTorch float32",
                     exactEncoder.get(), ""});
    for (const Side& side : sides) {
        const std::string before = loadAverage();
        std::vector<double> mine, theirs;
        std::unique_ptr<benchsupport::TorchServer> torch;
        if (o.torch) torch = startTorch(o, melFile, encoderFile, side.torchFlags);
        if (o.torch && !torch) std::printf("PyTorch (%s) did not start\n", side.torchFlags);
        for (int r = 0; r < std::max(o.repeats, 5); ++r) {
            mine.push_back(timeOnce(*side.model));
            if (torch) {
                const double t = torch->runOnce();
                if (t > 0) theirs.push_back(t);
            }
        }
        std::string accuracy;
        if (torch) {
            for (const std::string& line : torch->finish({"max_abs_diff=", "relative_error="})) accuracy += "; PyTorch vs runtime float32 " + line;
        }
        std::printf("encoder, one 15 s window, %d threads, %s: runtime %.3f s (median of %zu: %s)", o.threads, side.name,
                    median(mine), mine.size(), range(mine).c_str());
        if (!theirs.empty()) {
            std::printf(", PyTorch %.3f s (median of %zu: %s) -> ratio %.2f (medians); pairwise ratios %s", median(theirs), theirs.size(),
                        range(theirs).c_str(), median(mine) / median(theirs), pairRatios(mine, theirs).c_str());
        }
        std::printf("; load average %s -> %s%s\n", before.c_str(), loadAverage().c_str(), accuracy.c_str());
    }
    // ---- accuracy: each of the runtime's outputs against PyTorch in float64 on the same
    // 8-bit weights and scales (its input rounded as the program's input cast rounds it) ----
    if (o.torch) {
        const std::pair<const char*, const coreml::MLFeatureProvider*> outputs[] = {{"as loaded", encoded.get()},
                                                                                    {"float32 (cpuOnly)", exactOutput.get()}};
        for (const auto& [name, output] : outputs) {
            writeFloats(encoderFile, *output->multiArray("encoder"));
            const auto reference = startTorch(o, melFile, encoderFile, "--f64");
            if (!reference) {
                std::printf("PyTorch float64 did not start\n");
                break;
            }
            std::string errors;
            for (const std::string& line : reference->finish({"relative_error=", "max_relative_error=", "mean_relative_error="})) {
                errors += " " + line;
            }
            std::printf("encoder output %s against PyTorch float64 on the same weights:%s\n", name, errors.c_str());
        }
    }
    std::error_code ec;
    fs::remove(melFile, ec);
    fs::remove(encoderFile, ec);

    std::printf("peak resident memory, with the float32 encoder loaded beside: %.0f MiB\n", peakResidentMiB());
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "tdt_speed_bench: %s\n", error.what());
    return 1;
}
