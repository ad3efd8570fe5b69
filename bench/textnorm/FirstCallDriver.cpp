// textnorm_first_call: what the first nemo_tn_fst call in a language costs a fresh process,
// against a bare inflate of the same language's grammar members in another fresh process.
//
//     textnorm_first_call [--runs N] [--callgrind] [language ...]     (default: 7 runs, all seven)
//
// Every run starts this program again, so that nothing of the language is loaded: a child
// (`--child CODE`) times one nemo_tn_fst call on the language's sentence through
// libtextnorm.so, wall and CPU time of the process, with the growth of its anonymous resident
// memory (what stays: the grammars) and of its peak resident memory; another child
// (`--inflate CODE`) inflates the members the build embedded through a 32 KiB window, the
// least any loader of them must do. The two alternate, so load on the machine hits both
// alike. Per language it prints the minimum and median of each, and the ratio of the minima.
//
// `textnorm_first_call --sentence CODE N` times N calls on the language's sentence after the
// first one and prints the median microseconds of one: run with the library of another build
// through LD_LIBRARY_PATH, it compares the two per sentence.
//
// `--callgrind` runs each child once more under valgrind's callgrind, counting only the
// instructions of nemo_tn_fst (of the inflate for the baseline): a figure that does not
// depend on the load.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "BareInflate.hpp"
#include "BenchArguments.hpp"
#include "ChildProcess.hpp"
#include "LanguageSentences.hpp"
#include "textnorm/nemo.h"

namespace {

// The members the build embedded (TEXTNORM_GRAMMAR_MEMBERS), separated by '|'.
constexpr std::string_view memberPaths = TEXTNORM_FIRST_CALL_MEMBERS;

double milliseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A field of /proc/self/status in MiB ("RssAnon", "VmHWM").
double statusMiB(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':') {
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
        }
    }
    return 0;
}

std::vector<std::string> membersOf(std::string_view code) {
    std::vector<std::string> paths;
    const std::string prefix = std::string(code) + "_";
    for (std::size_t at = 0; at <= memberPaths.size();) {
        const std::size_t end = std::min(memberPaths.find('|', at), memberPaths.size());
        const std::string path(memberPaths.substr(at, end - at));
        const std::size_t slash = path.rfind('/');
        if (path.compare(slash == std::string::npos ? 0 : slash + 1, prefix.size(), prefix) == 0) paths.push_back(path);
        at = end + 1;
    }
    return paths;
}

// The children print one line: wall ms, CPU ms, anonymous resident MiB gained, peak resident MiB
// gained.
int child(std::string_view mode, std::string_view code) {
    std::vector<std::string> members;
    if (mode == "--inflate") {
        for (const std::string& path : membersOf(code)) {
            std::ifstream file(path, std::ios::binary);
            members.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        if (members.empty()) return 2;
    }
    const std::string sentence(benchsupport::sentenceOf(code));
    const double anonymousBefore = statusMiB("RssAnon");
    const double residentBefore = statusMiB("VmRSS");
    const double wall = milliseconds(CLOCK_MONOTONIC);
    const double cpu = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
    if (mode == "--inflate") {
        for (const std::string& member : members) {
            if (benchsupport::bareInflate(member) == 0) return 2;
        }
    } else {
        char* spoken = nemo_tn_fst(sentence.c_str(), std::string(code).c_str());
        if (spoken == nullptr) return 2;
        nemo_free_string(spoken);
    }
    std::printf("%.3f %.3f %.2f %.2f\n", milliseconds(CLOCK_MONOTONIC) - wall, milliseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu,
                statusMiB("RssAnon") - anonymousBefore, statusMiB("VmHWM") - residentBefore);
    return 0;
}

// After the first call, `calls` more on the language's sentence: the median microseconds of one,
// for comparing two builds of the library side by side through LD_LIBRARY_PATH.
int sentenceChild(std::string_view code, int calls) {
    const std::string sentence(benchsupport::sentenceOf(code));
    const std::string language(code);
    std::vector<double> times;
    for (int call = 0; call <= calls; ++call) {
        const double start = milliseconds(CLOCK_MONOTONIC);
        char* spoken = nemo_tn_fst(sentence.c_str(), language.c_str());
        if (spoken == nullptr) return 2;
        nemo_free_string(spoken);
        if (call > 0) times.push_back((milliseconds(CLOCK_MONOTONIC) - start) * 1e3);
    }
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    std::printf("%.2f\n", times[times.size() / 2]);
    return 0;
}

struct Sample {
    double wall = 0, cpu = 0, anonymous = 0, peak = 0;
};

std::optional<Sample> measure(const std::string& self, const char* mode, const std::string& code) {
    const auto output = benchsupport::runCapturing({self, mode, code}, 1);
    Sample sample;
    if (!output || std::sscanf(output->c_str(), "%lf %lf %lf %lf", &sample.wall, &sample.cpu, &sample.anonymous, &sample.peak) != 4) {
        return std::nullopt;
    }
    return sample;
}

// The instructions callgrind counts inside `function` of one child, or -1.
double instructions(const std::string& self, const char* mode, const std::string& code, const char* function) {
    const auto output = benchsupport::runCapturing({"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                             std::string("--toggle-collect=") + function, self, mode, code},
                            2);
    const std::size_t at = output ? output->find("Collected : ") : std::string::npos;
    return at == std::string::npos ? -1 : std::strtod(output->c_str() + at + 12, nullptr);
}

double minimum(std::vector<double> values) { return *std::min_element(values.begin(), values.end()); }
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::strcmp(argv[1], "--child") == 0 || std::strcmp(argv[1], "--inflate") == 0)) return child(argv[1], argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--sentence") == 0) return sentenceChild(argv[2], std::atoi(argv[3]));

    int runs = 7;
    bool callgrind = false;
    std::vector<std::string> codes;
    benchsupport::Arguments arguments(
        "textnorm_first_call",
        "What the first nemo_tn_fst call in a language costs a fresh process, against a bare inflate of the\n"
        "same language's grammar members in another fresh process.");
    arguments.rest("LANGUAGE", "en, de, es, fr, hi, ja or zh (default: all seven)", [&](std::string_view code) {
        if (benchsupport::sentenceOf(code).empty()) {
            throw benchsupport::BadArgument("'" + std::string(code) + "' is none of en, de, es, fr, hi, ja, zh");
        }
        codes.emplace_back(code);
    });
    arguments.option("--runs", "N", "fresh processes per language and side (default 7)", runs);
    arguments.flag("--callgrind", "count each side's instructions once more under valgrind's callgrind", callgrind);
    if (const auto status = arguments.parse(argc, argv)) return *status;
    if (runs < 1) {
        std::fprintf(stderr, "textnorm_first_call: --runs takes 1 or more\n");
        return 2;
    }
    if (codes.empty()) {
        for (const auto& entry : benchsupport::languageSentences) codes.emplace_back(entry.code);
    }
    const std::string self = "/proc/self/exe";
    char path[4096];
    const ssize_t length = readlink(self.c_str(), path, sizeof path - 1);
    const std::string program = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : argv[0];

    std::printf("%-4s %21s %21s %12s %12s %9s %9s", "", "wall ms min / median", "CPU ms min / median", "inflate ms",
                "wall ratio", "anon MiB", "peak MiB");
    if (callgrind) std::printf(" %14s %14s %6s", "instructions", "inflate", "ratio");
    std::printf("\n");
    for (const std::string& code : codes) {
        std::vector<double> wall, cpu, inflateWall;
        Sample last;
        for (int r = 0; r < runs; ++r) {
            const auto measured = measure(program, "--child", code);
            const auto baseline = measure(program, "--inflate", code);
            if (!measured || !baseline) {
                std::fprintf(stderr, "%s: a child failed\n", code.c_str());
                return 1;
            }
            wall.push_back(measured->wall);
            cpu.push_back(measured->cpu);
            inflateWall.push_back(baseline->wall);
            last = *measured;
        }
        std::printf("%-4s %9.1f / %9.1f %9.1f / %9.1f %12.1f %12.2f %9.1f %9.1f", code.c_str(), minimum(wall), median(wall),
                    minimum(cpu), median(cpu), minimum(inflateWall), minimum(wall) / minimum(inflateWall), last.anonymous,
                    last.peak);
        if (callgrind) {
            const double measured = instructions(program, "--child", code, "nemo_tn_fst");
            const double baseline = instructions(program, "--inflate", code, "*bareInflate*");
            std::printf(" %14.0f %14.0f %6.2f", measured, baseline, measured / baseline);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
