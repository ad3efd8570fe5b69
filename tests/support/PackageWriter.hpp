#pragma once
// Writes a real model package ("X.mlpackage": Manifest.json, Data/com.apple.CoreML/
// model.mlmodel, weights/weight.bin) from the same short programs and named tensors as
// BundleWriter, so that a test can compile a package and compare it with the bundle written
// directly from the same program.
//
//   PackageWriter w;
//   w.addWeight("W", "fp16", {3, 2}, values);        // ${W} in the program → BLOBFILE literal
//   w.input("x", "Float32", {2, 2}).output("y", "Float32", {2, 3});
//   w.program(R"(program(1.0) { func main<ios17>(tensor<fp32, [2, 2]> x) { … } -> (y); })");
//   auto package = w.write(dir.path());               // Model.mlpackage
//   auto bundle = w.bundleWriter().write(dir.path()); // Model.mlmodelc, same program
//
// The program text is read with the runtime's program reader and encoded as the protobuf
// ML program messages (immediate values in the per-type encodings of real packages).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/BundleWriter.hpp"

namespace testsupport {

class PackageWriter {
public:
    using Feature = BundleWriter::Feature;

    struct FunctionFeatures {
        std::string name;
        std::vector<Feature> inputs;
        std::vector<Feature> outputs;
        std::vector<Feature> states;
    };

    PackageWriter& program(std::string text);
    PackageWriter& input(Feature feature);
    PackageWriter& input(std::string name, std::string dataType, std::vector<std::int64_t> shape);
    PackageWriter& output(std::string name, std::string dataType, std::vector<std::int64_t> shape);
    PackageWriter& state(std::string name, std::string dataType, std::vector<std::int64_t> shape);
    // Describes one function of a multi-function model (the top-level lists stay empty then).
    PackageWriter& function(FunctionFeatures features);
    PackageWriter& defaultFunction(std::string name);
    PackageWriter& userDefined(std::string key, std::string value);
    PackageWriter& specificationVersion(int version);
    // Stores a legacy neural network (Model field 500) in place of the program.
    PackageWriter& legacyNeuralNetwork();

    // As BundleWriter::addWeight.
    std::string addWeight(const std::string& name, const std::string& type, const std::vector<std::int64_t>& shape,
                          const std::vector<double>& values);

    // The bundle writer holding the same program, weights and top-level features.
    const BundleWriter& bundleWriter() const { return bundle_; }

    // The serialized model specification (model.mlmodel).
    std::string modelSpecification() const;

    // Writes `directory`/`packageName`.mlpackage and returns its path.
    std::filesystem::path write(const std::filesystem::path& directory, const std::string& packageName = "Model") const;

private:
    BundleWriter bundle_;
    std::vector<Feature> inputs_;
    std::vector<Feature> outputs_;
    std::vector<Feature> states_;
    std::vector<FunctionFeatures> functions_;
    std::string defaultFunction_;
    std::map<std::string, std::string> userDefined_;
    int specificationVersion_ = 8;
    bool legacy_ = false;
};

}  // namespace testsupport
