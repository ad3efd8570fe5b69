// Speed of the TDT recogniser on the full-size model set of tdt_fullsize_generator, with the
// baselines measured in the same run: OpenBLAS sgemm peak and the same encoder in PyTorch.
//
//     tdt_speed_bench /tmp/tdt-fullsize/parakeet-tdt-0.6b-v3-coreml [--threads 8]
//         [--durations 1,5,15,60,300] [--repeats 3] [--no-torch] [--python /usr/bin/python3]
//
// Reports load time, first-call latency, real-time factor and per-stage times per audio
// length, chunk-concurrency speed-ups, the encoder's per-operation profile, its matrix
// products against sgemm peak, the encoder's time against PyTorch's on one 15 s window, and
// peak memory (resident high-water mark).

#include <cblas.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FullSizeTdt.hpp"
#include "coreml/mil/ProgramProfile.hpp"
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

void writeFloats(const fs::path& file, const coreml::MLMultiArray& array) {
    std::ofstream out(file, std::ios::binary);
    out.write(static_cast<const char*>(array.dataPointer()), static_cast<std::streamsize>(array.count() * 4));
}

struct TorchResult {
    bool ok = false;
    double seconds = 0;
    std::string maxAbsDiff, relativeError, message;
};

TorchResult runTorch(const Options& o, const fs::path& mel, const fs::path& reference, const std::string& environment) {
    // A PyTorch configuration that collapses under load is cut off rather than waited for.
    const std::string command = environment + " timeout 900 " + o.python + " " + o.script.string() + " --folder " + o.folder.string() + " --threads " +
                                std::to_string(o.threads) + " --mel " + mel.string() + " --reference " +
                                reference.string() + " --repeats " + std::to_string(o.repeats) + " 2>&1";
    TorchResult r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        const std::string text(line.data());
        const auto value = [&](const std::string& key) { return text.substr(key.size(), text.find_last_not_of("\n") + 1 - key.size()); };
        if (text.rfind("torch_encoder_seconds=", 0) == 0) {
            r.seconds = std::stod(value("torch_encoder_seconds="));
            r.ok = true;
        } else if (text.rfind("max_abs_diff=", 0) == 0) {
            r.maxAbsDiff = value("max_abs_diff=");
        } else if (text.rfind("relative_error=", 0) == 0) {
            r.relativeError = value("relative_error=");
        } else {
            r.message += text;
        }
    }
    const int status = pclose(pipe);
    if (status != 0) r.ok = false;
    return r;
}

int usage() {
    std::cerr << "usage: tdt_speed_bench MODEL_FOLDER [--threads N] [--durations 1,5,15,60,300] [--repeats R]"
                 " [--no-torch] [--python PATH] [--scratch DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when piped to a file
    if (argc < 2) return usage();
    Options o;
    o.folder = argv[1];
    for (int k = 2; k < argc; ++k) {
        const std::string key = argv[k];
        const auto next = [&]() -> std::string { return k + 1 < argc ? argv[++k] : ""; };
        if (key == "--threads") o.threads = std::stoi(next());
        else if (key == "--repeats") o.repeats = std::max(1, std::stoi(next()));
        else if (key == "--no-torch") o.torch = false;
        else if (key == "--python") o.python = next();
        else if (key == "--scratch") o.scratch = next();
        else if (key == "--durations") {
            o.durations.clear();
            std::stringstream list(next());
            for (std::string item; std::getline(list, item, ',');) o.durations.push_back(std::stod(item));
        } else {
            return usage();
        }
    }
    openblas_set_num_threads(o.threads);
    std::printf("machine: %u hardware threads; OpenBLAS %d threads (%s); runtime pool %u workers + caller\n",
                std::thread::hardware_concurrency(), openblas_get_num_threads(), openblas_get_config(),
                std::min(std::max(1u, std::thread::hardware_concurrency()), 8u) - 1);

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
    auto start = Clock::now();
    auto models = sonwright::AsrModels::loadLocal(o.folder, sonwright::AsrModelVersion::v3);
    const double loadSeconds = since(start);
    std::printf("load: %.2f s, peak resident %.0f MiB after load\n", loadSeconds, peakResidentMiB());

    sonwright::AsrManager manager(configWithConcurrency(1));
    manager.loadModels(models);
    const auto oneSecond = speechLike(1.0);
    {
        auto state = sonwright::TdtDecoderState::make(2);
        start = Clock::now();
        (void)manager.transcribe(oneSecond, state);
        std::printf("first call (1 s of audio, fresh workspaces): %.3f s\n", since(start));
    }

    // ---- whole recogniser per length ----
    std::printf("\n| audio | runs | encoder calls | wall (median) | RTF (x real time) | preprocessor | encoder | decode loop | "
                "(decoder / joint model calls) | tokens |\n|---|---|---|---|---|---|---|---|---|---|\n");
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
        std::printf("| %g s | %d | %lld%s | %.3f s | %.1f | %.3f s | %.3f s | %.3f s | %.3f / %.3f s | %zu |\n", seconds, runs,
                    static_cast<long long>(m.stages.encoderCalls), m.benchLoop ? "*" : "", m.seconds, seconds / m.seconds, m.stages.preprocessor,
                    m.stages.encoder, decode, m.stages.decoder, m.stages.joint, m.tokens);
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
            std::printf("chunk concurrency %lld, %g s of audio: %.3f s, RTF %.1f, speed-up %.2f\n", static_cast<long long>(c),
                        concurrencySeconds, t, concurrencySeconds / t, base / t);
        }
    } else {
        std::printf("chunk concurrency: 1 only (the engine has no parallel chunk road yet)\n");
    }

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
    // sgemm peak right before and after the profiled run, so both see the same machine load.
    // The runtime holds OpenBLAS to one thread; the peak is OpenBLAS's own threaded best.
    const auto threadedPeak = [&] {
        openblas_set_num_threads(o.threads);
        const double gflops = sgemmGflops(2048, 2048, 2048, 2);
        openblas_set_num_threads(1);
        return gflops;
    };
    const double peakBefore = threadedPeak();
    ProgramProfile::reset();
    ProgramProfile::setLevel(ProgramProfile::Level::operations);
    encodeOnce();
    ProgramProfile::setLevel(ProgramProfile::Level::predictions);
    ours.pop_back();  // the profiled run pays for its clocks
    const double peakAfter = threadedPeak();
    const double peak = std::max({peakBefore, peakAfter});
    std::printf("\nsgemm 2048^3 with %d OpenBLAS threads around the profiled run: %.1f / %.1f GFLOP/s\n", o.threads,
                peakBefore, peakAfter);
    double profiled = 0, matrixSeconds = 0;
    std::vector<coreml::ProgramProfile::Entry> ops;
    for (const auto& e : ProgramProfile::snapshot()) {
        if (e.model.rfind("Encoder", 0) != 0) continue;
        if (e.operation.empty()) {
            profiled = e.seconds;
            continue;
        }
        ops.push_back(e);
        if (e.operation == "linear" || e.operation == "matmul" || e.operation == "conv") matrixSeconds += e.seconds;
    }
    std::printf("encoder per-operation profile (one 15 s window, %.3f s profiled):\n| operation | calls | time | share |\n|---|---|---|---|\n", profiled);
    for (const auto& e : ops) {
        if (e.seconds < 0.002 * profiled) continue;
        std::printf("| %s | %lld | %.1f ms | %.1f %% |\n", e.operation.c_str(), static_cast<long long>(e.calls), e.seconds * 1e3,
                    100.0 * e.seconds / profiled);
    }
    const std::int64_t layers = [&] {
        std::ifstream manifest(o.folder / "weights.json");
        std::string text((std::istreambuf_iterator<char>(manifest)), {});
        const auto at = text.find("\"layers\":");
        return at == std::string::npos ? fullsizetdt::defaultLayers : std::stoll(text.substr(at + 9));
    }();
    const double macs = static_cast<double>(layers) * fullsizetdt::encoderLayerMatrixMacs() + fullsizetdt::subsamplingMatrixMacs();
    const double matrixGflops = 2.0 * macs / matrixSeconds / 1e9;
    std::printf("encoder matrix products (linear, matmul, conv): %.1f GFLOP in %.3f s = %.1f GFLOP/s = %.0f %% of sgemm peak "
                "(%.1f GFLOP/s)\n",
                2.0 * macs / 1e9, matrixSeconds, matrixGflops, 100.0 * matrixGflops / peak, peak);

    if (o.torch) {
        const fs::path melFile = o.scratch / "tdt_speed_bench_mel.f32";
        const fs::path encoderFile = o.scratch / "tdt_speed_bench_encoder.f32";
        writeFloats(melFile, *mel->multiArray("mel"));
        writeFloats(encoderFile, *encoded->multiArray("encoder"));
        // PyTorch as installed, and with OpenMP workers that sleep instead of spinning when idle
        // (its better setting on a shared machine); the faster of the two is the baseline.
        std::vector<TorchResult> torch;
        for (const char* environment : {"env", "env OMP_WAIT_POLICY=PASSIVE"}) {
            torch.push_back(runTorch(o, melFile, encoderFile, environment));
            for (int r = 0; r < o.repeats; ++r) encodeOnce();  // ours again after each, against drift in load
            if (torch.back().ok) {
                std::printf("PyTorch (%s): %.3f s (median); outputs differ from the runtime's by max %s, relative %s\n",
                            environment, torch.back().seconds, torch.back().maxAbsDiff.c_str(), torch.back().relativeError.c_str());
            } else {
                std::printf("PyTorch (%s) failed:\n%s\n", environment, torch.back().message.c_str());
            }
        }
        double best = 0;
        for (const auto& t : torch) {
            if (t.ok && (best == 0 || t.seconds < best)) best = t.seconds;
        }
        if (best > 0) {
            const double mine = median(ours);
            std::printf("encoder, one 15 s window, %d threads: runtime %.3f s (median of %zu), PyTorch %.3f s -> ratio %.2f "
                        "(runtime / PyTorch)\n",
                        o.threads, mine, ours.size(), best, mine / best);
        }
        std::error_code ec;
        fs::remove(melFile, ec);
        fs::remove(encoderFile, ec);
    } else {
        std::printf("encoder, one 15 s window: runtime %.3f s (median of %zu); PyTorch skipped\n", median(ours), ours.size());
    }
    std::printf("peak resident memory: %.0f MiB\n", peakResidentMiB());
    return 0;
}
