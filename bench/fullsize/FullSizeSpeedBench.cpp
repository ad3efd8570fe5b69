// Speed of the full-size synthesis and diarization programs of fullsize_generator against the
// same programs in PyTorch, measured side by side in the same run, and of their pipelines:
//
//     fullsize_speed_bench FOLDER [--threads 8] [--repeats 5] [--no-torch] [--programs-only]
//         [--pipeline-only] [--minutes 60] [--python /usr/bin/python3] [--scratch DIR]
//         [--program NAME] [--steps N] [--cpu-only] [--background-load]
//         [--processor-class avx2|avx512|avx512-bf16]
//
// Per program (programs.json): load time, first call, the per-operation profile, and runtime
// against PyTorch in interleaved pairs — as loaded (16-bit products where the program declares
// float16) against PyTorch bfloat16, and float32 (cpuOnly) against PyTorch float32 — with how
// far each side's output is from the runtime's float32. `--program` measures that program
// alone (no pipeline); `--steps N` adds the N slowest steps of the profiled call, each with
// its label and shape; after the load, which precision, kernel and weights each kind of
// product got, and why; `--processor-class` holds the run to a narrower class of processor
// (ProcessorClass.hpp). Per family:
//   kokoro      10 s of speech through the four stages, as loaded: seconds and real-time factor;
//   pockettts   125 frames (10 s) after a 125-frame prompt: the flow step over its growing
//               cache, the host's append, and the audio decoder's share per frame;
//   diarizer    the offline pipeline (segmentation, embedding, clustering) over --minutes of
//               coded speech through OfflineDiarizerManager, with the peak resident memory.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BackgroundLoad.hpp"
#include "BenchArguments.hpp"
#include "ProcessorClass.hpp"
#include "TorchServer.hpp"
#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/mil/ProcessorFeatures.hpp"
#include "coreml/mil/ProgramProfile.hpp"
#include "coreml/mil/ThreadPool.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerModels.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::ProgramProfile;
using Json = nlohmann::json;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the upper of the two middle values when the count is even: 1, 2, 3, 4 gives 3. An empty
// list gives 0, so callers that divide by the result check for measurements first or have made at
// least one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Linux reports ru_maxrss in KiB, hence the division. It is the high-water mark of the whole
// process and does not fall, so a figure printed for a later program includes the memory of those
// before it.
double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The first three fields are the averages over 1, 5 and 15 minutes. They are kept as text because
// they are only printed; without the file the strings stay empty.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Smallest and largest value, to show the spread beside a median. It serves seconds and plain
// ratios alike, so it prints no unit.
std::string range(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, "%.4f-%.4f", v.front(), v.back());
    return text;
}

struct Options {
    fs::path folder;
    // hardware_concurrency() may return 0 when the count is unknown; the maximum keeps at least
    // one thread.
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int repeats = 5;
    // These three start true and the command line only clears them, so a run without flags does
    // the comparisons and the pipeline.
    bool torch = true;
    bool programs = true;
    bool pipeline = true;
    std::string only;  // one program, by name
    int steps = 0;     // slowest steps to list
    double minutes = 60;
    bool cpuOnly = false;         // every program float32 (cpuOnly), as where 16-bit products are not available
    bool backgroundLoad = false;  // only the pipeline, beside busy processes of the bench's own
    std::string processorClass;   // the class of processor the run is held to; empty: this one
    std::string python = "/usr/bin/python3";
    fs::path script = SONWRIGHT_TORCH_PROGRAM_SCRIPT;
    fs::path scratch = fs::temp_directory_path();
};

// splitmix64 draws: uniform and Gaussian values, the same on every run.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    double uniform() {
        // The state moves by a fixed odd constant and the shifts and multiplications mix a copy of
        // it, so the sequence depends on the seed alone.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        // The top 53 bits, as many as a double's significand holds, are scaled by 2^-53. The
        // result lies in [0, 1) and does not reach 1, which normal() and the integer draws rely
        // on.
        return static_cast<double>((z ^ (z >> 31)) >> 11) * 0x1p-53;
    }
    // Box-Muller transform, using two uniform draws per value. Taking 1 − uniform() moves the
    // range to (0, 1], so the logarithm stays finite.
    double normal() { return std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(2.0 * M_PI * uniform()); }

private:
    std::uint64_t state_;
};

// Speakers coded as amplitude levels 0.2, 0.4, 0.6 (the diarizer set's segmentation reads
// them), taking turns of 3 s with pauses of 0.5 s; a 200 Hz tone with some noise.
std::vector<float> codedSpeech(std::int64_t samples, std::uint64_t seed) {
    std::vector<float> s(static_cast<std::size_t>(samples));
    Draws draws(seed);
    for (std::int64_t i = 0; i < samples; ++i) {
        // A turn is 56,000 samples, 3.5 s at 16 kHz, of which the first 48,000 carry sound.
        const auto turn = i / 56'000;
        // The term turn / 5 shifts the order after each five turns, so the speakers do not simply
        // rotate. Turns 0 to 4 have levels 0.2, 0.4, 0.6, 0.2, 0.4; turn 5 gives (35 + 1) % 3 = 0
        // and so 0.2 again, where plain rotation would bring 0.6.
        const double level = i % 56'000 < 48'000 ? 0.2 * static_cast<double>((turn * 7 + turn / 5) % 3 + 1) : 0.0;
        // Only the sign of the sine is used, which makes a square wave: the magnitude stays within
        // 0.001 of the level through the whole turn, whichever sample is looked at.
        const double tone = std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 16000.0) >= 0 ? 1.0 : -1.0;
        s[static_cast<std::size_t>(i)] = static_cast<float>(level * tone + 0.002 * (draws.uniform() - 0.5));
    }
    return s;
}

// Builds one input from its entry in programs.json. The same entry and seed give the same values,
// so results of separate runs can be compared.
std::shared_ptr<MLMultiArray> makeInput(const Json& spec, std::uint64_t seed) {
    const std::vector<std::int64_t> shape = spec["shape"].get<std::vector<std::int64_t>>();
    const bool integer = spec["dtype"] == "int32";
    auto array = MLMultiArray::make(shape, integer ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32);
    const std::string fill = spec["fill"];
    Draws draws(seed);
    const std::int64_t n = array->count();
    if (integer) {
        // Only "tokens:<count>" gives a range of ids, 0 to count − 1. With another fill the count
        // is 1, and each draw truncates to 0.
        const int count = fill.rfind("tokens:", 0) == 0 ? std::stoi(fill.substr(7)) : 1;
        auto* data = array->dataAs<std::int32_t>();
        for (std::int64_t k = 0; k < n; ++k) data[k] = static_cast<std::int32_t>(draws.uniform() * count) % count;
        return array;
    }
    auto* data = array->dataAs<float>();
    if (fill == "speech") {
        // The last axis is one window of audio and the axes before it are rows. Each row gets its
        // own seed, but that changes only the noise: the turns depend on the sample index, so each
        // row starts with the same speaker.
        const std::int64_t window = shape.back();
        for (std::int64_t row = 0; row < n / window; ++row) {
            const auto speech = codedSpeech(window, seed + static_cast<std::uint64_t>(row));
            std::copy(speech.begin(), speech.end(), data + row * window);
        }
    } else if (fill.rfind("uniform:", 0) == 0) {
        // The prefix "uniform:" is 8 characters long, so the search for the second colon starts
        // there. In "uniform:-1:1" it is found at index 10, which leaves "-1" and "1".
        const auto colon = fill.find(':', 8);
        const double lo = std::stod(fill.substr(8, colon - 8)), hi = std::stod(fill.substr(colon + 1));
        for (std::int64_t k = 0; k < n; ++k) data[k] = static_cast<float>(lo + (hi - lo) * draws.uniform());
    } else if (fill.rfind("grid:", 0) == 0) {
        std::stringstream fields(fill.substr(5));
        std::string lo, hi, step;
        std::getline(fields, lo, ':');
        std::getline(fields, hi, ':');
        std::getline(fields, step, ':');
        const double first = std::stod(lo), spacing = std::stod(step);
        // The extra one counts both ends: "grid:0:1:0.25" has 4 steps and 5 values, 0 to 1. The
        // draw below truncates to an index from 0 to choices − 1, so the upper end can come up and
        // nothing beyond it can.
        const auto choices = static_cast<std::int64_t>((std::stod(hi) - first) / spacing) + 1;
        for (std::int64_t k = 0; k < n; ++k) {
            data[k] = static_cast<float>(first + spacing * static_cast<double>(static_cast<std::int64_t>(draws.uniform() * choices)));
        }
    } else if (fill == "normal") {
        // A fill that matches no branch, such as "zeros", writes nothing, and the array goes back
        // as make() gave it.
        for (std::int64_t k = 0; k < n; ++k) data[k] = static_cast<float>(draws.normal());
    }
    return array;
}

// Raw values in the machine's byte order with no header; name, type and shape travel in the
// manifest. The 4 is the size of both float32 and int32, and the values must lie contiguously,
// since strides are not looked at.
void writeArray(const fs::path& file, const MLMultiArray& array) {
    std::ofstream out(file, std::ios::binary);
    out.write(static_cast<const char*>(array.dataPointer()), static_cast<std::streamsize>(array.count() * 4));
}

coreml::MLModelConfiguration configuration(bool cpuOnly) {
    coreml::MLModelConfiguration c;
    c.computeUnits = cpuOnly ? coreml::MLComputeUnits::cpuOnly : coreml::MLComputeUnits::all;
    return c;
}

// Norm of a − b over the norm of b, so b is the reference and the order of arguments matters. For
// a = (1.1, 2) and b = (1, 2) it is √(0.01 / 5) ≈ 0.045. The floor on the denominator avoids
// dividing by zero when the reference is all zeros. Both arrays must hold float32.
double relativeDifference(const MLMultiArray& a, const MLMultiArray& b) {
    const float* pa = a.dataAs<float>();
    const float* pb = b.dataAs<float>();
    double num = 0, den = 0;
    for (std::int64_t k = 0; k < std::min(a.count(), b.count()); ++k) {
        num += (double(pa[k]) - pb[k]) * (double(pa[k]) - pb[k]);
        den += double(pb[k]) * pb[k];
    }
    return std::sqrt(num / std::max(den, 1e-30));
}

// One program loaded twice: "loaded" as the options ask, "exact" as cpuOnly for the float32
// reference. Both are run on the same features, so a difference between their outputs comes from
// the arithmetic and not from the inputs.
struct Program {
    std::string name, what;
    Json inputs;
    std::shared_ptr<coreml::MLModel> loaded, exact;
    coreml::MLDictionaryFeatureProvider features;
    bool half = false;
    double loadSeconds = 0;
};

Program loadProgram(const Options& o, const Json& entry) {
    Program p;
    p.name = entry["name"];
    p.what = entry["what"];
    p.inputs = entry["inputs"];
    const fs::path bundle = o.folder / (p.name + ".mlmodelc");
    std::ifstream text(bundle / "model.mil");
    // Whether the program declares 16-bit tensors is read from its text. sideBySide() uses this to
    // decide if a bfloat16 comparison makes sense.
    p.half = std::string(std::istreambuf_iterator<char>(text), {}).find("tensor<fp16") != std::string::npos;
    auto start = Clock::now();
    p.loaded = coreml::MLModel::load(bundle, configuration(o.cpuOnly));
    // Taken before the reference is loaded, so the reported time covers one load only.
    p.loadSeconds = since(start);
    p.exact = coreml::MLModel::load(bundle, configuration(true));
    coreml::MLDictionaryFeatureProvider::Dictionary values;
    // Inputs take seeds 100, 101 and so on in the order of the file, so two inputs of the same
    // shape and fill still get different values.
    std::uint64_t seed = 100;
    for (const Json& input : p.inputs) values.emplace(input["name"].get<std::string>(), makeInput(input, seed++));
    p.features = coreml::MLDictionaryFeatureProvider(std::move(values));
    return p;
}

// The outputs are dropped, and being a temporary they are released before the clock is read, so
// that cost is part of the figure.
double timeOnce(const coreml::MLModel& model, const coreml::MLFeatureProvider& inputs) {
    const auto start = Clock::now();
    (void)model.prediction(inputs);
    return since(start);
}

// The steps run in a fixed order: first call, reference outputs, profile, files for PyTorch, then
// the timed pairs. The first call has to come before the others to be a first call, and the files
// have to exist before a PyTorch process is told to read them.
void sideBySide(const Options& o, Program& p) {
    std::printf("\n### %s — %s\nload %.2f s (as loaded), peak resident %.0f MiB\n", p.name.c_str(), p.what.c_str(), p.loadSeconds,
                peakResidentMiB());
    auto start = Clock::now();
    const auto loadedOut = p.loaded->prediction(p.features);
    std::printf("first call %.3f s\n", since(start));
    const auto exactOut = p.exact->prediction(p.features);
    // The per-operation profile of one call as loaded.
    ProgramProfile::reset();
    // Profiling is on for a single call and off again before the timed pairs, so its cost does not
    // reach them. The reset before it keeps earlier calls out of the snapshot.
    ProgramProfile::setLevel(ProgramProfile::Level::operations);
    (void)p.loaded->prediction(p.features);
    ProgramProfile::setLevel(ProgramProfile::Level::off);
    double total = 0;
    std::vector<ProgramProfile::Entry> ops;
    for (const auto& e : ProgramProfile::snapshot()) {
        // The entry without an operation name carries the time of the whole call; it becomes the
        // base of the percentages instead of a row among the operations.
        if (e.operation.empty()) total += e.seconds;
        else ops.push_back(e);
    }
    std::printf("profile of one call as loaded (%.4f s): ", total);
    for (const auto& e : ops) {
        // Operations below 1% of the call are left out, so the printed shares can add up to less
        // than 100.
        if (e.seconds >= 0.01 * total) std::printf("%s %.1f%% (%lld) ", e.operation.c_str(), 100.0 * e.seconds / total, static_cast<long long>(e.calls));
    }
    std::printf("\n");
    if (o.steps > 0) {
        ProgramProfile::reset();
        ProgramProfile::setLevel(ProgramProfile::Level::steps);
        (void)p.loaded->prediction(p.features);
        ProgramProfile::setLevel(ProgramProfile::Level::off);
        std::vector<ProgramProfile::Entry> steps;
        for (const auto& e : ProgramProfile::snapshot()) {
            if (!e.operation.empty()) steps.push_back(e);
        }
        std::printf("slowest steps of one call as loaded:\n");
        // Nothing is sorted here: the first N entries are the slowest only because of the order in
        // which snapshot() returns them.
        for (std::size_t k = 0; k < steps.size() && k < static_cast<std::size_t>(o.steps); ++k) {
            std::printf("  %8.3f ms  %s\n", 1000.0 * steps[k].seconds, steps[k].operation.c_str());
        }
    }
    // Inputs and the float32 outputs for PyTorch.
    Json manifest;
    manifest["inputs"] = Json::array();
    for (const Json& input : p.inputs) {
        const std::string name = input["name"];
        const fs::path file = o.scratch / ("fullsize_" + p.name + "_" + name + ".bin");
        writeArray(file, *p.features.multiArray(name));
        manifest["inputs"].push_back({{"name", name}, {"dtype", input["dtype"]}, {"shape", input["shape"]}, {"file", file.string()}});
    }
    manifest["references"] = Json::array();
    std::string difference;
    for (const std::string& name : exactOut->featureNames()) {
        const auto array = exactOut->multiArray(name);
        // Outputs of another type are skipped, because relativeDifference() and the written
        // reference treat the data as float32.
        if (!array || array->dataType() != MLMultiArrayDataType::float32) continue;
        const fs::path file = o.scratch / ("fullsize_" + p.name + "_" + name + ".ref");
        writeArray(file, *array);
        manifest["references"].push_back({{"name", name}, {"file", file.string()}});
        char line[128];
        std::snprintf(line, sizeof line, " %s %.3g", name.c_str(), relativeDifference(*loadedOut->multiArray(name), *array));
        difference += line;
    }
    const fs::path manifestFile = o.scratch / ("fullsize_" + p.name + ".json");
    // The stream is a temporary and closes at the end of this statement, so the manifest is
    // complete on disk before a PyTorch process opens it.
    std::ofstream(manifestFile) << manifest.dump();
    std::printf("as loaded vs float32, relative difference:%s\n", difference.c_str());
    struct Side {
        const char* name;
        const coreml::MLModel* model;
        const char* flags;
    };
    std::vector<Side> sides;
    // Without native bfloat16 products the program runs in float32 as loaded: one side.
    const bool half = p.half && !o.cpuOnly && coreml::ProcessorFeatures::current().multipliesBfloat16();
    if (half) sides.push_back({"as loaded (16-bit products) vs PyTorch bfloat16", p.loaded.get(), "--bf16"});
    sides.push_back({half || o.cpuOnly || !p.half ? "float32 (cpuOnly) vs PyTorch float32" : "float32 (as loaded) vs PyTorch float32",
                     p.exact.get(), ""});
    for (const Side& side : sides) {
        const std::string before = loadAverage();
        std::unique_ptr<benchsupport::TorchServer> torch;
        if (o.torch) {
            // Each side starts its own PyTorch process with its own flags. If it does not start,
            // the pointer is null and the runtime is still measured alone.
            torch = benchsupport::TorchServer::start(o.python + " " + o.script.string() + " --bundle " + (o.folder / (p.name + ".mlmodelc")).string() +
                                                     " --inputs " + manifestFile.string() + " --threads " + std::to_string(o.threads) +
                                                     " --serve " + side.flags);
            if (!torch) std::printf("PyTorch did not start (%s)\n", side.flags);
        }
        std::vector<double> mine, theirs;
        (void)timeOnce(*side.model, p.features);
        // Each round times one call of the runtime and then one of PyTorch, so a change in the
        // machine's load tends to touch both halves of a pair. The untimed call above keeps the
        // model's first run on this side out of the medians.
        for (int r = 0; r < o.repeats; ++r) {
            mine.push_back(timeOnce(*side.model, p.features));
            if (torch) {
                const double t = torch->runOnce();
                // Only a positive time counts as a measurement, so this list can be shorter than
                // the runtime's, or empty; the printing below allows for both.
                if (t > 0) theirs.push_back(t);
            }
        }
        std::string accuracy;
        if (torch) {
            // "relative_error" has 14 characters, and the 15 also skips the separator after it,
            // leaving the rest of the line.
            for (const std::string& line : torch->finish({"relative_error"})) accuracy += "; PyTorch vs runtime float32 " + line.substr(15);
        }
        std::printf("%s, %d threads: runtime %.4f s (%s)", side.name, o.threads, median(mine), range(mine).c_str());
        if (!theirs.empty()) {
            std::vector<double> ratios;
            // Runtime over PyTorch, so below 1 the runtime is faster: 0.20 s against 0.25 s gives
            // 0.80. The range of the pairwise ratios shows how steady the ratio of the medians is.
            for (std::size_t k = 0; k < std::min(mine.size(), theirs.size()); ++k) ratios.push_back(mine[k] / theirs[k]);
            std::printf(", PyTorch %.4f s (%s) -> ratio %.2f (medians), pairwise %s", median(theirs), range(theirs).c_str(),
                        median(mine) / median(theirs), range(ratios).c_str());
        }
        std::printf("; load average %s -> %s%s\n", before.c_str(), loadAverage().c_str(), accuracy.c_str());
    }
}

// ---- family pipelines ---------------------------------------------------------------------

// The stages' seconds for one pass, median of `repeats` (printed when `report`).
double kokoroPipeline(const Options& o, std::vector<Program>& programs, double audioSeconds, int repeats, bool report) {
    // Each program runs on the inputs prepared when it was loaded, not on the output of the stage
    // before it. A pass is therefore the sum of independent calls with fixed sizes, and its time
    // does not depend on what an earlier stage produced.
    std::vector<double> totals;
    std::map<std::string, std::vector<double>> stages;
    for (int r = 0; r < repeats; ++r) {
        double total = 0;
        for (Program& p : programs) {
            const double t = timeOnce(*p.loaded, p.features);
            stages[p.name].push_back(t);
            total += t;
        }
        totals.push_back(total);
    }
    if (!report) return median(totals);
    // The factor is seconds of speech per second of computing: 10 s made in 0.5 s is 20. The total
    // is the median of whole passes and each stage has a median of its own, so the stage figures
    // need not add up to it. The map prints stages by name, not in running order.
    std::printf("\nKokoro-class stages, %g s of speech, as loaded, %d threads: %.3f s (%s), real-time factor %.1f; ", audioSeconds, o.threads,
                median(totals), range(totals).c_str(), audioSeconds / median(totals));
    for (const auto& [name, times] : stages) std::printf("%s %.3f s ", name.c_str(), median(times));
    std::printf("\n");
    return median(totals);
}

// Seconds a generated frame takes, step, append and audio decoder together (printed when
// `report`); 0 without the two programs.
double pocketPipeline(const Options& o, std::vector<Program>& programs, const Json& info, bool report) {
    const Program* step = nullptr;
    const Program* decoder = nullptr;
    for (const Program& p : programs) {
        if (p.name == "PocketFlowStep") step = &p;
        if (p.name == "PocketAudioDecoder") decoder = &p;
    }
    // Callers get 0 rather than an error when a program is missing, so a 0 here is not a measured
    // time.
    if (!step || !decoder) return 0;
    const std::int64_t layers = info["layers"], heads = info["heads"], width = info["headWidth"], prompt = info["promptFrames"];
    // The cache has room for the prompt and all generated frames from the start, so it is not
    // reallocated and the pointers wrapped in the loop stay valid.
    const std::int64_t generated = 125, capacity = prompt + generated, decoderFrames = info["decoderFrames"];
    const double frameSeconds = info["frameSeconds"];
    // The caches live in buffers of full capacity; each step reads a strided view of the
    // frames so far and the host appends the step's keys and values in place.
    std::vector<float> keys(static_cast<std::size_t>(layers * heads * capacity * width)), values(keys.size());
    Draws draws(7);
    // Here l runs over layers and heads together, since each pair owns one block of capacity ×
    // width values. Only the prompt's rows are filled; the rows after them stay zero until a
    // step's output is copied in.
    for (std::int64_t l = 0; l < layers * heads; ++l) {
        for (std::int64_t f = 0; f < prompt * width; ++f) {
            keys[static_cast<std::size_t>(l * capacity * width + f)] = static_cast<float>(draws.normal());
            values[static_cast<std::size_t>(l * capacity * width + f)] = static_cast<float>(draws.normal());
        }
    }
    auto latent = MLMultiArray::make({1, 1, 32}, MLMultiArrayDataType::float32);
    auto noise = MLMultiArray::make({1, 32}, MLMultiArrayDataType::float32);
    // This array belongs to the decoder's own inputs. The loop writes frames into it in place, and
    // that is how they reach the decoder's prediction.
    const auto decoderInput = decoder->features.multiArray("latents");
    double stepSeconds = 0, appendSeconds = 0, decoderSeconds = 0;
    const auto start = Clock::now();
    for (std::int64_t frame = 0; frame < generated; ++frame) {
        const std::int64_t length = prompt + frame;
        for (std::int64_t k = 0; k < 32; ++k) noise->dataAs<float>()[k] = static_cast<float>(draws.normal());
        // The frame count in the shape grows by one per step while the strides stay those of the
        // full buffer, so no earlier frame has to move. With a capacity of 250 and a head width of
        // 64, one head starts 16,000 values after the one before it, whatever the length.
        const std::vector<std::int64_t> shape{layers, heads, length, width}, strides{heads * capacity * width, capacity * width, width, 1};
        const coreml::MLDictionaryFeatureProvider inputs{
            {"latent", latent}, {"noise", noise},
            {"keys", MLMultiArray::wrap(keys.data(), shape, MLMultiArrayDataType::float32, strides, {})},
            {"values", MLMultiArray::wrap(values.data(), shape, MLMultiArrayDataType::float32, strides, {})}};
        // The clock starts after the inputs are wrapped, so the step's share is the prediction
        // alone.
        auto t0 = Clock::now();
        const auto out = step->loaded->prediction(inputs);
        stepSeconds += since(t0);
        t0 = Clock::now();
        const float* newKeys = out->multiArray("new_keys")->dataAs<float>();
        const float* newValues = out->multiArray("new_values")->dataAs<float>();
        for (std::int64_t l = 0; l < layers * heads; ++l) {
            // The step returns one row per layer and head, and it goes to row "length", the first
            // one the step did not see. The next pass raises the length by one and so includes it.
            std::copy_n(newKeys + l * width, width, keys.data() + (l * capacity + length) * width);
            std::copy_n(newValues + l * width, width, values.data() + (l * capacity + length) * width);
        }
        // The step's output latent becomes its next input, so the steps depend on one another and
        // have to run in sequence.
        std::copy_n(out->multiArray("next_latent")->dataAs<float>(), 32, latent->dataAs<float>());
        // The decoder's input is laid out by channel first, so a frame is a column: value k goes
        // to k × decoderFrames plus the frame's place in its block. With 8 frames a block, frame
        // 10 fills column 2.
        for (std::int64_t k = 0; k < 32; ++k) decoderInput->dataAs<float>()[k * decoderFrames + frame % decoderFrames] = latent->dataAs<float>()[k];
        appendSeconds += since(t0);
        // The decoder runs once its block is full. With 8 frames a block that is 15 runs in 125
        // frames, and their time is spread over all 125 in the figure per frame.
        if ((frame + 1) % decoderFrames == 0) {
            t0 = Clock::now();
            (void)decoder->loaded->prediction(decoder->features);
            decoderSeconds += since(t0);
        }
    }
    // Wall time also holds the noise draws and the wrapping of the caches, so it comes out a
    // little above the sum of the three shares printed below.
    const double wall = since(start), perFrame = wall / static_cast<double>(generated);
    if (!report) return perFrame;
    std::printf("\nPocketTTS-class loop, %lld frames after a %lld-frame prompt, as loaded, %d threads: %.2f ms a frame (step %.2f, host %.3f, "
                "decoder share %.2f) for %.0f ms of audio: %.1f x real time\n",
                static_cast<long long>(generated), static_cast<long long>(prompt), o.threads, perFrame * 1e3, stepSeconds / generated * 1e3,
                appendSeconds / generated * 1e3, decoderSeconds / generated * 1e3, frameSeconds * 1e3, frameSeconds / perFrame);
    return perFrame;
}

// The family's pipeline quiet and beside one or two busy processes at nice 0 and at nice 19
// started for the length of each measurement, against the quiet figure of the same round; the
// pool following the CPUs the busy processes leave free and using every thread, run by run.
void backgroundLoadRuns(const Options& o, std::vector<Program>& programs, const Json& info, const std::string& family) {
    const bool kokoro = family == "kokoro";
    if (!kokoro && family != "pockettts") {
        std::printf("--background-load measures the kokoro and pockettts pipelines\n");
        return;
    }
    // One quiet pass without printing. The kokoro pipeline is asked for a single repeat because
    // the rounds below already repeat it.
    const auto once = [&] {
        return kokoro ? kokoroPipeline(o, programs, info.value("audioSeconds", 10.0), 1, false) : pocketPipeline(o, programs, info, false);
    };
    coreml::ThreadPool& pool = coreml::ThreadPool::shared();
    std::printf("\n%s, %s, %d threads, in %d rounds of every condition (quiet first); medians, and in brackets the median of "
                "each round's ratio against its quiet figure; load average %s at the start\n| background | busy processes' CPU "
                "| threads following free CPUs | every thread |\n|---|---|---|---|\n",
                kokoro ? "Kokoro-class stages, seconds for 10 s of speech" : "PocketTTS-class loop, milliseconds a frame",
                o.cpuOnly ? "float32" : "as loaded", pool.workerCount() + 1, o.repeats, loadAverage().c_str());
    (void)once();
    // The discarded pass above warms the programs up, so the first round, which is the baseline
    // for the others, does not carry the cost of first calls.
    benchsupport::PoolModes modes;
    const auto conditions = benchsupport::measureInRounds(o.repeats, [&] {
        std::vector<double> figures(2, 0.0);
        // Index 0 holds the run with the pool following free CPUs, index 1 the run with every
        // thread; the table's columns below rely on this order. The factor turns seconds a frame
        // into milliseconds for pockettts and leaves kokoro in seconds.
        modes.both([&](bool following) { figures[following ? 0 : 1] = once() * (kokoro ? 1.0 : 1e3); });
        return figures;
    });
    const char* unit = kokoro ? " s" : " ms";
    for (const auto& condition : conditions) {
        // Each column is set against the quiet figure of the same pool mode, so the table shows
        // what the background load costs and not the difference between the modes. The quiet
        // condition comes first in the list and is compared with itself.
        std::printf("| %s | %.1f s | %s | %s |\n", condition.description.c_str(), condition.busyCpuSeconds,
                    benchsupport::againstQuiet(condition.figures[0], conditions.front().figures[0], unit).c_str(),
                    benchsupport::againstQuiet(condition.figures[1], conditions.front().figures[1], unit).c_str());
    }
    std::printf("load average at the end %s\n", loadAverage().c_str());
}

// Loads its own models from the folder instead of using the Program list, because the manager
// takes ownership of them.
void diarizerPipeline(const Options& o) {
    sonwright::OfflineDiarizerModels models;
    const auto start = Clock::now();
    models.segmentationModel = coreml::MLModel::load(o.folder / "Segmentation.mlmodelc", configuration(false));
    // The filter bank is loaded cpuOnly and so computes in float32, while the other three models
    // may use 16-bit products.
    models.fbankModel = coreml::MLModel::load(o.folder / "FBank.mlmodelc", configuration(true));
    models.embeddingModel = coreml::MLModel::load(o.folder / "Embedding.mlmodelc", configuration(false));
    models.pldaRhoModel = coreml::MLModel::load(o.folder / "PldaRho.mlmodelc", configuration(false));
    models.pldaPsi = sonwright::OfflineDiarizerModels::loadPLDAPsi(o.folder);
    std::printf("\nOffline diarizer models loaded in %.2f s\n", since(start));
    sonwright::OfflineDiarizerManager manager;
    manager.initialize(std::move(models));
    // 60 minutes at 16 kHz are 57.6 million samples, about 220 MiB as floats, which count in the
    // peak memory printed below.
    const auto samples = static_cast<std::int64_t>(o.minutes * 60.0 * 16000.0);
    std::vector<float> audio = codedSpeech(samples, 11);
    const auto t0 = Clock::now();
    // The audio is moved in, so this function does not hold on to a second copy during the run. It
    // was made before the clock started, so the time covers the pipeline alone.
    const auto result = manager.process(std::move(audio));
    const double seconds = since(t0);
    std::printf("offline pipeline, %g minutes of audio, %d threads: %.1f s, %.1f x real time, %zu speakers, %zu segments; peak resident "
                "%.0f MiB; load average %s\n",
                o.minutes, o.threads, seconds, o.minutes * 60.0 / seconds, result.speakerDatabase ? result.speakerDatabase->size() : 0,
                result.segments.size(), peakResidentMiB(), loadAverage().c_str());
    // Both the timings and the speaker database are optional in the result; without the database
    // the line above prints 0 speakers. As segmentation and embedding overlap, the stage times can
    // add up to more than the total.
    if (result.timings) {
        const auto& t = *result.timings;
        std::printf("stages: segmentation %.1f s, embedding %.1f s (running beside it), clustering %.1f s, post-processing %.2f s\n",
                    t.segmentationSeconds, t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds);
    }
}

}  // namespace

// A failure (a missing or damaged model set, say) ends the program with its message.
int main(int argc, char** argv) try {
    // Line buffering makes each finished line appear at once even when the output goes to a file
    // or a pipe, which matters in a run this long.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    benchsupport::Arguments arguments(
        "fullsize_speed_bench",
        "Speed of the full-size programs of fullsize_generator against the same programs in PyTorch, side by\n"
        "side in the same run, and of their family's pipeline.");
    arguments.positional("FOLDER", "a model set fullsize_generator wrote (holds programs.json)", o.folder);
    arguments.option("--threads", "N", "threads of the runtime's pool and of PyTorch (default: every core)", o.threads);
    arguments.option("--repeats", "R", "interleaved pairs per program (default 5)", o.repeats);
    arguments.flag("--no-torch", "leave out PyTorch", o.torch, false);
    arguments.flag("--programs-only", "the programs alone, no pipeline", o.pipeline, false);
    arguments.flag("--pipeline-only", "the pipeline alone, no program comparisons", o.programs, false);
    arguments.option("--minutes", "M", "minutes of audio for the diarizer pipeline (default 60)", o.minutes);
    arguments.option("--python", "PATH", "the Python that runs torch_program.py (default /usr/bin/python3)", o.python);
    arguments.option("--scratch", "DIR", "where inputs for PyTorch are written (default: the temporary folder)",
                     o.scratch);
    // Naming one program also switches the pipeline off, because a pipeline needs the other
    // programs of its family, which are then not loaded.
    arguments.option("--program", "NAME", "measure that program alone (no pipeline)", [&](std::string_view name) {
        o.only = std::string(name);
        o.pipeline = false;
    });
    arguments.option("--steps", "N", "add the N slowest steps of the profiled call", o.steps);
    arguments.flag("--cpu-only", "load every program cpuOnly (float32 throughout)", o.cpuOnly);
    arguments.flag("--background-load", "the pipeline quiet and beside one or two busy processes at nice 0 and 19", [&] {
        o.backgroundLoad = true;
        o.programs = false;
    });
    arguments.option("--processor-class", "NAME", "behave as a processor of class avx2, avx512 or avx512-bf16 (default: this one)",
                     benchsupport::oneOf(benchsupport::processorClassNames(), o.processorClass));
    if (const auto status = arguments.parse(argc, argv)) return *status;
    // This has to come before the models are loaded and before the processor's features are asked
    // for, so that the whole run sees the narrower class.
    if (!o.processorClass.empty()) benchsupport::holdToProcessorClass(o.processorClass);
    // Written as !(minutes > 0) so that a NaN is refused as well; minutes <= 0 would let it
    // through.
    if (o.threads < 1 || o.repeats < 1 || o.steps < 0 || !(o.minutes > 0)) {
        std::fprintf(stderr, "fullsize_speed_bench: --threads and --repeats take 1 or more, --steps 0 or more, "
                             "--minutes more than 0\n");
        return 2;
    }
    // Set before the first use of the shared pool, which is the line printed below, so that the
    // pool starts with this limit.
    coreml::ThreadPool::setSharedThreadLimit(o.threads);
    // A missing file is reported here with status 2, like wrong arguments. Damaged JSON or a
    // missing key throws instead and ends in the handler at the bottom with status 1.
    std::ifstream file(o.folder / "programs.json");
    if (!file) {
        std::cerr << "no programs.json in " << o.folder << "\n";
        return 2;
    }
    const Json info = Json::parse(file);
    const std::string family = info["family"];
    std::printf("%s, %u hardware threads, runtime pool %d threads, load average %s; runtime's processor class %s%s\n", family.c_str(),
                std::thread::hardware_concurrency(), coreml::ThreadPool::shared().workerCount() + 1, loadAverage().c_str(),
                coreml::ProcessorFeatures::current().name().c_str(),
                o.processorClass.empty() ? "" : (" (held to it on " + coreml::ProcessorFeatures::detected().name() + ")").c_str());
    std::vector<Program> programs;
    // The diarizer's pipeline loads its own models, so for that family the programs are needed
    // only for the comparisons. The other pipelines run on this list, which is why it is filled
    // for them even with --pipeline-only.
    if (family != "diarizer" || o.programs) {
        // Created before the loop so that it exists while the programs load; what it gathered is
        // printed after the last one.
        const benchsupport::LoadMessages messages;
        for (const Json& entry : info["programs"]) {
            // A --program name that matches nothing leaves the list empty, and the run then ends
            // without a measurement.
            if (o.only.empty() || entry["name"] == o.only) programs.push_back(loadProgram(o, entry));
        }
        messages.print();
    }
    if (o.programs) {
        for (Program& p : programs) sideBySide(o, p);
    }
    if (o.pipeline) {
        if (o.backgroundLoad) backgroundLoadRuns(o, programs, info, family);
        else if (family == "kokoro") kokoroPipeline(o, programs, info.value("audioSeconds", 10.0), std::max(3, o.repeats), true);
        else if (family == "pockettts") pocketPipeline(o, programs, info, true);
        else if (family == "diarizer") {
            // Releases the models of the comparisons before the pipeline loads its own, so the two
            // sets are not held at once. The peak already reached stays in the figure.
            programs.clear();
            diarizerPipeline(o);
        }
    }
    std::printf("peak resident memory %.0f MiB\n", peakResidentMiB());
    return 0;
} catch (const std::exception& error) {
    // Errors thrown anywhere in main end here, and the exit status of 1 keeps them apart from the
    // 2 for wrong arguments.
    std::fprintf(stderr, "fullsize_speed_bench: %s\n", error.what());
    return 1;
}
