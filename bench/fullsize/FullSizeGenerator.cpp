// Writes a full-size model set of one family with random weights, for fullsize_speed_bench:
//
//     fullsize_generator FAMILY FOLDER [--precision fp16|fp32] [--seed 1]
//
// FAMILY is kokoro, pockettts, diarizer or sortformer (Families.hpp says what each holds).
// FOLDER receives the bundles and "programs.json". With `--precision fp16` (the default)
// programs compute in float16 with float32 inputs and outputs, as converters write them for
// 16-bit hardware; `fp32` writes them in float32 throughout.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

#include "BenchArguments.hpp"
#include "Families.hpp"

namespace fullsize {

void writeProgramsFile(const std::filesystem::path& folder, const std::string& family, const std::vector<ProgramEntry>& programs,
                       const nlohmann::ordered_json& extra) {
    nlohmann::ordered_json file;
    file["family"] = family;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ProgramEntry& p : programs) {
        nlohmann::ordered_json inputs = nlohmann::ordered_json::array();
        for (const auto& i : p.inputs) inputs.push_back({{"name", i.name}, {"dtype", i.dtype}, {"shape", i.shape}, {"fill", i.fill}});
        list.push_back({{"name", p.name}, {"what", p.what}, {"inputs", inputs}});
    }
    file["programs"] = list;
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) file[key] = value;
    }
    std::ofstream(folder / "programs.json") << file.dump(1);
}

}  // namespace fullsize

// A failure (a missing or damaged model set, say) ends the program with its message.
int main(int argc, char** argv) try {
    std::string family;
    std::filesystem::path folder;
    fullsize::GeneratorOptions options;
    benchsupport::Arguments arguments("fullsize_generator",
                                      "Writes a full-size model set of one family with random weights, for "
                                      "fullsize_speed_bench.\nFOLDER is emptied first.");
    arguments.positional("FAMILY", "kokoro, pockettts, diarizer or sortformer",
                         benchsupport::oneOf({"kokoro", "pockettts", "diarizer", "sortformer"}, family));
    arguments.positional("FOLDER", "where the bundles and programs.json go", folder);
    arguments.option("--precision", "fp16|fp32",
                     "fp16 (the default): float16 operations with float32 inputs and outputs; fp32 throughout",
                     benchsupport::oneOf({"fp16", "fp32"}, options.precision));
    arguments.option("--seed", "S", "seed of the random weights (default 1)", options.seed);
    if (const auto status = arguments.parse(argc, argv)) return *status;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (family == "kokoro") fullsize::writeKokoroClass(folder, options);
    else if (family == "pockettts") fullsize::writePocketTtsClass(folder, options);
    else if (family == "diarizer") fullsize::writeDiarizerClass(folder, options);
    else fullsize::writeSortformerClass(folder, options);
    std::cout << family << " model set written to " << folder.string() << " (" << options.precision << ")\n";
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "fullsize_generator: %s\n", error.what());
    return 1;
}
