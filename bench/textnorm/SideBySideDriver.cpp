// textnorm_side_by_side: the finite-state normalization of this build against another build of
// libtextnorm.so, in one run, so that the load on the machine hits both alike.
//
//     textnorm_side_by_side [--runs N] [--rounds N] [--library PATH] [--dump DIR] BASELINE_LIBRARY [language ...]
//
// Both libraries are loaded with dlopen (this program links neither), so two builds of the same
// library with the same symbol names sit side by side; only their nemo_ functions are called.
// For each language (default: all seven):
//
//  first call   a fresh process per call (this program again, `--first LIBRARY CODE`) loads one
//               library and times its first nemo_tn_fst on the language's sentence, which builds
//               the language's grammars: wall and CPU milliseconds. The two libraries alternate,
//               which one goes first alternating too; minimum and median of `--runs` each.
//  per sentence one process loads both libraries and, after their first calls, times rounds of
//               calls on the language's sentence with numbers and on a sentence of plain words,
//               the two libraries alternating by round: the median microseconds per call of each.
//               With `--dump DIR`, also rounds over the first 300 sentences of DIR/<language>.txt
//               as textnorm_real_text_tests writes them (TEXTNORM_REAL_TEXT_DUMP): real prose.
//
// Each row gives the ratio of the medians, this build over the baseline (below 1: faster).

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BenchArguments.hpp"
#include "ChildProcess.hpp"
#include "LanguageSentences.hpp"

namespace {

// The library this build made.
constexpr const char* builtLibrary = TEXTNORM_SIDE_BY_SIDE_LIBRARY;

// A sentence of plain words per language, about as long as the one with numbers.
constexpr benchsupport::LanguageSentence plainSentences[] = {
    {"en", "The old house by the river was quiet in the evening, and the children slept while the rain fell."},
    {"de", "Das alte Haus am Fluss war am Abend still, und die Kinder schliefen, während der Regen fiel."},
    {"es", "La vieja casa junto al río estaba tranquila por la tarde, y los niños dormían mientras llovía."},
    {"fr", "La vieille maison près de la rivière était calme le soir, et les enfants dormaient sous la pluie."},
    {"hi", "नदी के किनारे का पुराना घर शाम को शांत था, और बच्चे सो रहे थे जब बारिश हो रही थी।"},
    {"ja", "川のそばの古い家は夕方には静かで、雨が降る間、子どもたちは眠っていました。"},
    {"zh", "河边的老房子在傍晚很安静，下雨的时候孩子们都睡着了。"},
};

std::string_view plainSentenceOf(std::string_view code) {
    for (const auto& entry : plainSentences) {
        if (entry.code == code) return entry.sentence;
    }
    return {};
}

// nemo_tn_fst and nemo_free_string of one loaded library.
struct Library {
    char* (*normalize)(const char*, const char*) = nullptr;
    void (*release)(char*) = nullptr;

    static std::optional<Library> open(const std::string& path) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "textnorm_side_by_side: %s\n", dlerror());
            return std::nullopt;
        }
        Library library;
        library.normalize = reinterpret_cast<char* (*)(const char*, const char*)>(dlsym(handle, "nemo_tn_fst"));
        library.release = reinterpret_cast<void (*)(char*)>(dlsym(handle, "nemo_free_string"));
        if (library.normalize == nullptr || library.release == nullptr) {
            std::fprintf(stderr, "textnorm_side_by_side: %s has no nemo_tn_fst or nemo_free_string\n", path.c_str());
            return std::nullopt;
        }
        return library;
    }

    bool call(const std::string& text, const std::string& code) const {
        char* spoken = normalize(text.c_str(), code.c_str());
        if (spoken == nullptr) return false;
        release(spoken);
        return true;
    }
};

double milliseconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The child of one first call: prints wall and CPU milliseconds of the call.
int firstCallChild(const std::string& path, const std::string& code) {
    const auto library = Library::open(path);
    if (!library) return 2;
    const std::string sentence(benchsupport::sentenceOf(code));
    const double wall = milliseconds(CLOCK_MONOTONIC);
    const double cpu = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!library->call(sentence, code)) return 2;
    std::printf("%.3f %.3f\n", milliseconds(CLOCK_MONOTONIC) - wall, milliseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
    return 0;
}

double minimum(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

struct Side {
    std::vector<double> wall, cpu;
};

// First calls of both libraries in fresh processes; false when a child failed.
bool firstCalls(const std::string& self, const std::string (&paths)[2], const std::string& code, int runs, Side (&sides)[2]) {
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int side = (r + k) % 2;
            const auto output = benchsupport::runCapturing({self, "--first", paths[side], code});
            double wall = 0;
            double cpu = 0;
            if (!output || std::sscanf(output->c_str(), "%lf %lf", &wall, &cpu) != 2) return false;
            sides[side].wall.push_back(wall);
            sides[side].cpu.push_back(cpu);
        }
    }
    return true;
}

// Median microseconds per call of each library on `texts`, over `rounds` rounds that alternate
// between them, each round calling every text (20 times over when there is one); false when a
// call failed.
bool perSentence(const Library (&libraries)[2], const std::vector<std::string>& texts, const std::string& code, int rounds,
                 double (&medians)[2]) {
    const int repeats = texts.size() == 1 ? 20 : 1;
    std::vector<double> times[2];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int side = (r + k) % 2;
            const auto start = std::chrono::steady_clock::now();
            for (int c = 0; c < repeats; ++c) {
                for (const std::string& text : texts) {
                    if (!libraries[side].call(text, code)) return false;
                }
            }
            times[side].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                                  static_cast<double>(repeats * static_cast<int>(texts.size())));
        }
    }
    for (int side = 0; side < 2; ++side) medians[side] = median(times[side]);
    return true;
}

// The first `count` sentences of a file that textnorm_real_text_tests dumped: each sentence is
// a line «key<TAB>sentence», its reading and findings follow on lines that begin with a tab.
std::vector<std::string> dumpedSentences(const std::string& path, std::size_t count) {
    std::vector<std::string> sentences;
    std::ifstream in(path);
    for (std::string line; sentences.size() < count && std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        if (!line.empty() && line[0] != '\t' && tab != std::string::npos) sentences.push_back(line.substr(tab + 1));
    }
    return sentences;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--first") == 0) return firstCallChild(argv[2], argv[3]);

    int runs = 9;
    int rounds = 30;
    std::string library = builtLibrary;
    std::string baseline;
    std::string dump;
    std::vector<std::string> codes;
    benchsupport::Arguments arguments(
        "textnorm_side_by_side",
        "The first call and the time per sentence of nemo_tn_fst in this build against another build of\n"
        "libtextnorm.so, alternating between the two in one run.");
    arguments.positional("BASELINE_LIBRARY", "the libtextnorm.so to compare against", baseline);
    arguments.rest("LANGUAGE", "en, de, es, fr, hi, ja or zh (default: all seven)", [&](std::string_view code) {
        if (benchsupport::sentenceOf(code).empty()) {
            throw benchsupport::BadArgument("'" + std::string(code) + "' is none of en, de, es, fr, hi, ja, zh");
        }
        codes.emplace_back(code);
    });
    arguments.option("--runs", "N", "fresh processes per language and library for the first call (default 9)", runs);
    arguments.option("--rounds", "N", "rounds of 20 calls per sentence and library (default 30)", rounds);
    arguments.option("--library", "PATH", "the libtextnorm.so measured (default: this build's)", library);
    arguments.option("--dump", "DIR", "also time the first 300 sentences of DIR/<language>.txt (TEXTNORM_REAL_TEXT_DUMP)", dump);
    if (const auto status = arguments.parse(argc, argv)) return *status;
    if (runs < 1 || rounds < 1) {
        std::fprintf(stderr, "textnorm_side_by_side: --runs and --rounds take 1 or more\n");
        return 2;
    }
    if (codes.empty()) {
        for (const auto& entry : benchsupport::languageSentences) codes.emplace_back(entry.code);
    }
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string self = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : argv[0];
    const std::string paths[2] = {library, baseline};
    const auto measured = Library::open(library);
    const auto against = Library::open(baseline);
    if (!measured || !against) return 1;
    const Library libraries[2] = {*measured, *against};

    std::printf("%-4s %25s %25s %8s   %21s %8s   %21s %8s", "", "first call wall ms", "first call CPU ms", "ratio",
                "sentence us", "ratio", "plain words us", "ratio");
    if (!dump.empty()) std::printf("   %21s %8s", "real sentences us", "ratio");
    std::printf("\n%-4s %25s %25s %8s   %21s %8s   %21s %8s", "", "min / median, baseline", "min / median, baseline", "",
                "median, baseline", "", "median, baseline", "");
    if (!dump.empty()) std::printf("   %21s %8s", "median, baseline", "");
    std::printf("\n");
    for (const std::string& code : codes) {
        Side sides[2];
        if (!firstCalls(self, paths, code, runs, sides)) {
            std::fprintf(stderr, "%s: a first call failed\n", code.c_str());
            return 1;
        }
        const std::string sentence(benchsupport::sentenceOf(code));
        const std::string plain(plainSentenceOf(code));
        double sentenceUs[2];
        double plainUs[2];
        if (!libraries[0].call(sentence, code) || !libraries[1].call(sentence, code) ||
            !perSentence(libraries, {sentence}, code, rounds, sentenceUs) || !perSentence(libraries, {plain}, code, rounds, plainUs)) {
            std::fprintf(stderr, "%s: a call failed\n", code.c_str());
            return 1;
        }
        double realUs[2] = {0, 0};
        if (!dump.empty()) {
            const std::vector<std::string> real = dumpedSentences(dump + "/" + code + ".txt", 300);
            if (real.empty() || !perSentence(libraries, real, code, rounds, realUs)) {
                std::fprintf(stderr, "%s: no dumped sentences in %s, or a call failed\n", code.c_str(), dump.c_str());
                return 1;
            }
        }
        std::printf("%-4s %5.1f / %5.1f, %5.1f / %5.1f %5.1f / %5.1f, %5.1f / %5.1f %8.2f   %9.1f, %9.1f %8.2f   %9.1f, %9.1f %8.2f",
                    code.c_str(), minimum(sides[0].wall), median(sides[0].wall), minimum(sides[1].wall), median(sides[1].wall),
                    minimum(sides[0].cpu), median(sides[0].cpu), minimum(sides[1].cpu), median(sides[1].cpu),
                    median(sides[0].wall) / median(sides[1].wall), sentenceUs[0], sentenceUs[1], sentenceUs[0] / sentenceUs[1],
                    plainUs[0], plainUs[1], plainUs[0] / plainUs[1]);
        if (!dump.empty()) std::printf("   %9.1f, %9.1f %8.2f", realUs[0], realUs[1], realUs[0] / realUs[1]);
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
