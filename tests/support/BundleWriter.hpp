#pragma once
// Writes a real compiled model bundle ("X.mlmodelc") from a short program and named tensors:
// model.mil, weights/weight.bin (storage version 2, 64-byte aligned records), metadata.json
// and coremldata.bin. Lets a test build tiny models instead of shipping binary fixtures.
//
//   BundleWriter w;
//   w.addWeight("w", "fp16", {4, 3}, values);          // ${w} in the program → BLOBFILE literal
//   w.input("x", "Float32", {1, 3}).output("y", "Float32", {1, 4});
//   w.program(R"(program(1.0) { func main<ios17>(tensor<fp32, [1, 3]> x) { … } -> (y); })");
//   auto bundle = w.write(dir.path());

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class BundleWriter {
public:
    struct Feature {
        std::string name;
        std::string dataType;  // "Float32", "Float16", "Int32", …
        std::vector<std::int64_t> shape;
        std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;
        std::vector<std::vector<std::int64_t>> enumeratedShapes;
        bool isOptional = false;
    };

    BundleWriter& program(std::string text);
    BundleWriter& input(Feature feature);
    BundleWriter& input(std::string name, std::string dataType, std::vector<std::int64_t> shape);
    BundleWriter& output(std::string name, std::string dataType, std::vector<std::int64_t> shape);
    // An entry of the creator-defined metadata ("userDefinedMetadata"), beside the tools
    // version every bundle carries: a text, or any JSON value given as its JSON text.
    BundleWriter& userDefined(std::string key, std::string value);
    BundleWriter& userDefinedJson(std::string key, std::string jsonValue);

    // Stores `values` as a blob of element type `type` ("fp16", "fp32", "int8", "uint8",
    // "int4", "uint1"…"uint6", "int16", "uint16", "int32", "uint32", "bf16") and makes
    // "${name}" in the program expand to the typed BLOBFILE literal. Returns that literal.
    std::string addWeight(const std::string& name, const std::string& type, const std::vector<std::int64_t>& shape,
                          const std::vector<double>& values);

    // Stores an fp32 weight `name` and returns the program line that makes it a constant of the
    // same name ("            tensor<fp32, [..]> name = const()[...];\n").
    std::string constant(const std::string& name, const std::vector<std::int64_t>& shape, const std::vector<double>& values);

    // The weight file as it will be written; tests corrupt it to build malformed bundles.
    std::vector<std::uint8_t>& weightBytes() { return weights_; }
    // Byte offset of the record of weight `name`.
    std::uint64_t recordOffset(const std::string& name) const;

    // Writes `directory`/`bundleName`.mlmodelc and returns its path.
    std::filesystem::path write(const std::filesystem::path& directory, const std::string& bundleName = "Model") const;

    // The program with every ${name} expanded.
    std::string programText() const;

private:
    std::string text_;
    std::vector<Feature> inputs_;
    std::vector<Feature> outputs_;
    std::vector<std::pair<std::string, std::string>> literals_;  // name → BLOBFILE literal
    std::vector<std::pair<std::string, std::string>> userDefined_;  // key → JSON text of the value
    std::vector<std::pair<std::string, std::uint64_t>> offsets_;
    std::vector<std::uint8_t> weights_;
    std::uint32_t blobCount_ = 0;
};

// 0, 1, …, count − 1.
std::vector<double> rampValues(int count);

// Fixed pseudo-random weights in -scale … scale (a linear congruential generator, so every
// run writes the same bundle); each seed gives its own sequence.
std::vector<double> pseudoRandomWeights(std::size_t count, std::uint64_t seed, double scale);

}  // namespace testsupport
