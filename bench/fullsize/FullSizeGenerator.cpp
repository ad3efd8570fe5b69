// Writes a full-size model set of one family with random weights, for fullsize_speed_bench:
//
//     fullsize_generator FAMILY FOLDER [--precision fp16|fp32] [--seed 1]
//
// FAMILY is kokoro, pockettts, diarizer or sortformer (Families.hpp says what each holds).
// FOLDER receives the bundles and "programs.json". With `--precision fp16` (the default)
// programs compute in float16 with float32 inputs and outputs, as converters write them for
// 16-bit hardware; `fp32` writes them in float32 throughout.

#include <fstream>
#include <iostream>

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

int main(int argc, char** argv) {
    const auto usage = [] {
        std::cerr << "usage: fullsize_generator kokoro|pockettts|diarizer|sortformer FOLDER [--precision fp16|fp32] [--seed S]\n";
        return 2;
    };
    if (argc < 3) return usage();
    const std::string family = argv[1];
    const std::filesystem::path folder = argv[2];
    fullsize::GeneratorOptions options;
    for (int k = 3; k + 1 < argc; k += 2) {
        const std::string key = argv[k], value = argv[k + 1];
        if (key == "--precision" && (value == "fp16" || value == "fp32")) options.precision = value;
        else if (key == "--seed") options.seed = std::stoull(value);
        else return usage();
    }
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (family == "kokoro") fullsize::writeKokoroClass(folder, options);
    else if (family == "pockettts") fullsize::writePocketTtsClass(folder, options);
    else if (family == "diarizer") fullsize::writeDiarizerClass(folder, options);
    else if (family == "sortformer") fullsize::writeSortformerClass(folder, options);
    else return usage();
    std::cout << family << " model set written to " << folder.string() << " (" << options.precision << ")\n";
    return 0;
}
