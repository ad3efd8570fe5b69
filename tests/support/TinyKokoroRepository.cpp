/*
 * Writes a miniature model repository: stage bundles, a vocabulary and voice packs, either as one
 * cache folder or as the whole hub tree. writeHubTree calls writeCacheFolder for each sub-folder,
 * and that in turn writes the bundles and picks the voices by sub-folder name. The binary and JSON
 * voice packs encode the same 510 × 256 values, so a reader of either form can be checked against
 * the same numbers.
 */
#include "support/TinyKokoroRepository.hpp"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/BundleWriter.hpp"
#include "support/TinyKokoroStages.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

constexpr int rows = 510;
constexpr int cols = 256;

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The input name, default shape and range repeat what writeStageBundle declares for its feature
// "x", so a change to one has to be made in both.
constexpr std::string_view flexibleShapeAttribute =
    R"( [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 1]}}), ("RangeDims", {{"x", [[1, 1], [1, 512]]}})))])";

}  // namespace

// Known stage names go to TinyKokoroStages. Any other name gets an identity program that returns
// its input, and there `flexibleShape` decides only whether the function carries the attribute;
// the declared feature range stays the same.
fs::path TinyKokoroRepository::writeStageBundle(const fs::path& folder, std::string_view bundleName,
                                                bool flexibleShape) {
    if (TinyKokoroStages::isStage(bundleName)) {
        return TinyKokoroStages::write(folder, bundleName, {.flexibleShape = flexibleShape});
    }
    BundleWriter writer;
    const BundleWriter::Feature sequence{.name = "x", .dataType = "Float32", .shape = {1, 1}, .shapeRange = {{1, 1}, {1, 512}}};
    writer.input(sequence).output("y", "Float32", {1, 1});
    writer.program(R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> x))" +
                   std::string(flexibleShape ? flexibleShapeAttribute : "") + R"( {
            tensor<fp32, [1, ?]> y = identity(x = x)[name = string("y")];
        } -> (y);
}
)");
    // The writer takes a name without the extension, so "g2pw.mlmodelc" is cut to "g2pw". A name
    // given without the suffix passes unchanged.
    std::string name(bundleName);
    if (name.ends_with(".mlmodelc")) name.resize(name.size() - std::string_view(".mlmodelc").size());
    fs::create_directories(folder);
    return writer.write(folder, name);
}

void TinyKokoroRepository::writeStageBundles(const fs::path& folder, bool flexibleShape) {
    for (const auto name : stageBundles) writeStageBundle(folder, name, flexibleShape);
}

std::vector<std::pair<std::string, int>> TinyKokoroRepository::vocabEntries() {
    return {{"a", 1}, {"b", 2}, {"ə", 3}, {"ˈ", 4}, {"ʃ", 5}};
}

std::string TinyKokoroRepository::vocabJSON() {
    // The ordered type keeps the symbols in the order of vocabEntries, where the plain json type
    // would sort its keys.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [symbol, id] : vocabEntries()) document[symbol] = id;
    return document.dump();
}

std::vector<float> TinyKokoroRepository::voicePackValues() {
    std::vector<float> values(static_cast<std::size_t>(rows) * cols);
    // The integer division has to happen before the cast: indices 0 to 255 give 0, index 256 gives
    // 1, and the last index, 130559, gives 509. Dividing as floats would make the values differ
    // within a row.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i / cols);
    return values;
}

std::string TinyKokoroRepository::voicePackBinary() {
    const auto values = voicePackValues();
    // Four bytes for each of the 130,560 floats gives 522,240 bytes. The string holds raw float
    // data with many zero bytes, so its size must be used rather than a terminator.
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());  // the test machines are little-endian
    return bytes;
}

std::string TinyKokoroRepository::voicePackJSON() {
    std::string text = "{";
    for (int row = 0; row < rows; ++row) {
        // Keys count from 1 but values from 0, so key "1" holds zeros and key "510" holds 509s,
        // matching rows 0 and 509 of the binary form.
        text += (row ? ",\"" : "\"") + std::to_string(row + 1) + "\":[";
        for (int col = 0; col < cols; ++col) text += (col ? "," : "") + std::to_string(row);
        text += "]";
    }
    return text + "}";
}

// The name selects the voices and their place: "ANE" keeps them beside the bundles, the other two
// under voices/. An unrecognised name gets just the bundles and the vocabulary. The polyphone stub
// is written with the default flexible shape whatever `flexibleShape` says.
void TinyKokoroRepository::writeCacheFolder(const fs::path& repoFolder, std::string_view subFolder,
                                            bool flexibleShape) {
    writeStageBundles(repoFolder, flexibleShape);
    writeText(repoFolder / "vocab.json", vocabJSON());
    const auto voice = voicePackBinary();
    if (subFolder == "ANE") {
        writeText(repoFolder / "af_heart.bin", voice);
        writeText(repoFolder / "af_bella.bin", voice);
    } else if (subFolder == "ANE-zh") {
        writeText(repoFolder / "voices" / "zf_001.bin", voice);
        writeText(repoFolder / "voices" / "zf_002.bin", voice);
        writeStageBundle(repoFolder / "g2pw", "g2pw.mlmodelc");
    } else if (subFolder == "ANE-ja") {
        writeText(repoFolder / "voices" / "jf_alpha.bin", voice);
    }
}

// af_bella exists in both forms, as ANE/af_bella.bin and as JSON, while af_sky can be found only
// as JSON, which gives tests a voice with no binary to load.
void TinyKokoroRepository::writeHubTree(const fs::path& root, bool flexibleShape) {
    for (const auto subFolder : {"ANE", "ANE-zh", "ANE-ja"}) writeCacheFolder(root / subFolder, subFolder, flexibleShape);
    const auto json = voicePackJSON();
    writeText(root / "voices" / "af_bella.json", json);
    writeText(root / "voices" / "af_sky.json", json);
}

}  // namespace testsupport
