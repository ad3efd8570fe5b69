/*
 * Assembles a compiled model bundle in memory and writes it out as a directory. Callers describe
 * the program, its features and its weights in any order; addWeight appends each tensor to one
 * growing byte image and remembers the literal that refers to it. Nothing touches the disk until
 * write, which expands the placeholders through programText, then emits the weight image and the
 * JSON description built from the recorded features. The writer is not consumed, so a test can
 * alter the weight bytes between calls and write again.
 */
#include "support/BundleWriter.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "coreml/Float16.hpp"

namespace testsupport {
namespace {

// How one element type is stored: the code put in the blob record, and the width in bits that
// decides between packed and whole-byte storage.
struct BlobType {
    std::uint32_t code;
    int bits;
    bool isFloat;
};

const std::map<std::string, BlobType>& blobTypes() {
    static const std::map<std::string, BlobType> types{
        {"fp16", {1, 16, true}},  {"fp32", {2, 32, true}},   {"uint8", {3, 8, false}},  {"int8", {4, 8, false}},
        {"bf16", {5, 16, true}},  {"int16", {6, 16, false}}, {"uint16", {7, 16, false}}, {"int4", {8, 4, false}},
        {"uint1", {9, 1, false}}, {"uint2", {10, 2, false}}, {"uint4", {11, 4, false}}, {"uint3", {12, 3, false}},
        {"uint6", {13, 6, false}}, {"int32", {14, 32, false}}, {"uint32", {15, 32, false}},
    };
    return types;
}

// Copies the value in host byte order. memcpy is used because the end of the vector need not be
// aligned for T.
template <typename T>
void append(std::vector<std::uint8_t>& bytes, T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// The schema holds shapes as text, not as JSON arrays: {1, 3} becomes "[1, 3]", and a scalar's
// empty shape becomes "[]".
std::string shapeString(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

nlohmann::ordered_json featureJson(const BundleWriter::Feature& f) {
    nlohmann::ordered_json j;
    j["name"] = f.name;
    j["type"] = "MultiArray";
    j["dataType"] = f.dataType;
    j["shape"] = shapeString(f.shape);
    j["isOptional"] = f.isOptional ? "1" : "0";
    j["hasShapeFlexibility"] = f.shapeRange.empty() && f.enumeratedShapes.empty() ? "0" : "1";
    // Each dimension becomes a pair of lower and upper bound: {1, 4} and {3, 3} give "[[1, 4], [3,
    // 3]]".
    if (!f.shapeRange.empty()) {
        std::string text = "[";
        for (std::size_t k = 0; k < f.shapeRange.size(); ++k) {
            text += (k ? ", [" : "[") + std::to_string(f.shapeRange[k].first) + ", " +
                    std::to_string(f.shapeRange[k].second) + "]";
        }
        j["shapeRange"] = text + "]";
    }
    if (!f.enumeratedShapes.empty()) {
        std::string text = "[";
        for (std::size_t k = 0; k < f.enumeratedShapes.size(); ++k) text += (k ? ", " : "") + shapeString(f.enumeratedShapes[k]);
        j["enumeratedShapes"] = text + "]";
    }
    j["formattedType"] = "MultiArray (" + f.dataType + ")";
    j["shortDescription"] = "";
    return j;
}

}  // namespace

BundleWriter& BundleWriter::program(std::string text) {
    text_ = std::move(text);
    return *this;
}

BundleWriter& BundleWriter::input(Feature feature) {
    inputs_.push_back(std::move(feature));
    return *this;
}

BundleWriter& BundleWriter::input(std::string name, std::string dataType, std::vector<std::int64_t> shape) {
    return input(Feature{std::move(name), std::move(dataType), std::move(shape), {}, {}, false});
}

BundleWriter& BundleWriter::output(std::string name, std::string dataType, std::vector<std::int64_t> shape) {
    outputs_.push_back(Feature{std::move(name), std::move(dataType), std::move(shape), {}, {}, false});
    return *this;
}

std::string BundleWriter::addWeight(const std::string& name, const std::string& type,
                                    const std::vector<std::int64_t>& shape, const std::vector<double>& values) {
    const auto found = blobTypes().find(type);
    if (found == blobTypes().end()) throw std::invalid_argument("unknown blob type " + type);
    const BlobType bt = found->second;
    // The first weight also creates the 64-byte file header: the blob count, the storage version
    // 2, and zeros. Without weights the image stays empty, and write uses that to leave the file
    // out.
    if (weights_.empty()) {
        append<std::uint32_t>(weights_, 0);
        append<std::uint32_t>(weights_, 2);
        weights_.resize(64, 0);
    }
    // Rounds up to the next multiple of 64, where the record must start: 152 becomes 192, while
    // 128 stays as it is.
    weights_.resize((weights_.size() + 63) / 64 * 64, 0);
    const std::uint64_t recordAt = weights_.size();
    std::vector<std::uint8_t> data;
    std::uint64_t padding = 0;
    // Types narrower than a byte are packed without gaps, lowest bit first, and may straddle
    // bytes. Three uint3 values take 9 bits, hence 2 bytes with 7 bits of padding; the third value
    // occupies bits 6 to 8, so its top bit is the lowest bit of the second byte.
    if (bt.bits % 8 != 0) {
        const std::uint64_t bits = values.size() * static_cast<std::uint64_t>(bt.bits);
        data.assign((bits + 7) / 8, 0);
        padding = data.size() * 8 - bits;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Going through a signed integer keeps negative values meaningful before the mask: -3
            // as int4 becomes binary 1101. The mask also cuts off bits that do not fit the type.
            const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(values[i])) & ((1u << bt.bits) - 1u);
            for (int b = 0; b < bt.bits; ++b) {
                if ((v >> b) & 1u) {
                    const std::uint64_t at = i * static_cast<std::uint64_t>(bt.bits) + static_cast<std::uint64_t>(b);
                    data[at / 8] = static_cast<std::uint8_t>(data[at / 8] | (1u << (at % 8)));
                }
            }
        }
    } else {
        for (double v : values) {
            if (type == "fp16") append<std::uint16_t>(data, coreml::floatToHalfBits(static_cast<float>(v)));
            else if (type == "fp32") append<float>(data, static_cast<float>(v));
            else if (type == "bf16") append<std::uint16_t>(data, static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(static_cast<float>(v)) >> 16));
            else if (type == "int8") append<std::int8_t>(data, static_cast<std::int8_t>(v));
            else if (type == "uint8") append<std::uint8_t>(data, static_cast<std::uint8_t>(v));
            else if (type == "int16") append<std::int16_t>(data, static_cast<std::int16_t>(v));
            else if (type == "uint16") append<std::uint16_t>(data, static_cast<std::uint16_t>(v));
            else if (type == "int32") append<std::int32_t>(data, static_cast<std::int32_t>(v));
            else append<std::uint32_t>(data, static_cast<std::uint32_t>(v));
        }
    }
    // The record takes 32 bytes for marker, type code, data size, data offset and padding bits,
    // then zeros up to 64. The data follows directly, so a record at 64 has its data at 128. The
    // offset stored here points at the data, whereas the literal below points at the record.
    append<std::uint32_t>(weights_, 0xDEADBEEFu);
    append<std::uint32_t>(weights_, bt.code);
    append<std::uint64_t>(weights_, data.size());
    append<std::uint64_t>(weights_, recordAt + 64);
    append<std::uint64_t>(weights_, padding);
    weights_.resize(recordAt + 64, 0);
    weights_.insert(weights_.end(), data.begin(), data.end());
    ++blobCount_;
    // The count in the file header is refreshed after every blob, so the image is complete after
    // each call and write need not finish it.
    std::memcpy(weights_.data(), &blobCount_, 4);
    const std::string literal = "tensor<" + type + ", " + shapeString(shape) +
                                ">(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                                std::to_string(recordAt) + ")))";
    literals_.emplace_back(name, literal);
    offsets_.emplace_back(name, recordAt);
    return literal;
}

// Searches in insertion order, so for a name added twice the first record is returned, matching
// the literal that programText puts in.
std::uint64_t BundleWriter::recordOffset(const std::string& name) const {
    for (const auto& [n, offset] : offsets_) {
        if (n == name) return offset;
    }
    throw std::invalid_argument("no weight " + name);
}

std::string BundleWriter::programText() const {
    std::string text = text_;
    for (const auto& [name, literal] : literals_) {
        const std::string key = "${" + name + "}";
        // The search resumes after the inserted literal, so replaced text is not scanned again.
        // Expansion works on a copy, which lets program() be called before or after the weights
        // are added.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + literal.size())) {
            text.replace(at, key.size(), literal);
        }
    }
    return text;
}

BundleWriter& BundleWriter::userDefined(std::string key, std::string value) {
    // Dumping adds quotes and escapes, so the text 8 is stored as the JSON string "8" and not as a
    // number.
    return userDefinedJson(std::move(key), nlohmann::json(value).dump());
}

BundleWriter& BundleWriter::userDefinedJson(std::string key, std::string jsonValue) {
    userDefined_.emplace_back(std::move(key), std::move(jsonValue));
    return *this;
}

std::filesystem::path BundleWriter::write(const std::filesystem::path& directory, const std::string& bundleName) const {
    const std::filesystem::path bundle = directory / (bundleName + ".mlmodelc");
    std::filesystem::create_directories(bundle);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(bundle / "model.mil", std::ios::binary) << programText();
    if (!weights_.empty()) {
        std::filesystem::create_directories(bundle / "weights");
        std::ofstream out(bundle / "weights" / "weight.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(weights_.data()), static_cast<std::streamsize>(weights_.size()));
    }
    nlohmann::ordered_json meta;
    meta["metadataOutputVersion"] = "3.0";
    meta["specificationVersion"] = 8;
    meta["modelType"] = {{"name", "MLModelType_mlProgram"}};
    meta["inputSchema"] = nlohmann::ordered_json::array();
    for (const Feature& f : inputs_) meta["inputSchema"].push_back(featureJson(f));
    meta["outputSchema"] = nlohmann::ordered_json::array();
    for (const Feature& f : outputs_) meta["outputSchema"].push_back(featureJson(f));
    meta["stateSchema"] = nlohmann::ordered_json::array();
    meta["userDefinedMetadata"] = {{"com.github.apple.coremltools.version", "8.0"}};
    // The stored JSON text is parsed only here, so malformed text given to userDefinedJson throws
    // during write. A key equal to the tools version replaces that entry.
    for (const auto& [key, value] : userDefined_) meta["userDefinedMetadata"][key] = nlohmann::ordered_json::parse(value);
    meta["computePrecision"] = "Float32";
    meta["isUpdatable"] = "0";
    // The description is a JSON array holding a single model object.
    std::ofstream(bundle / "metadata.json", std::ios::binary) << nlohmann::ordered_json::array({meta}).dump(2);
    std::vector<std::uint8_t> header;
    append<std::uint32_t>(header, 502);
    append<std::uint64_t>(header, 0);
    std::ofstream data(bundle / "coremldata.bin", std::ios::binary);
    data.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    return bundle;
}

std::string BundleWriter::constant(const std::string& name, const std::vector<std::int64_t>& shape,
                                   const std::vector<double>& values) {
    // The returned line carries only the ${name} placeholder; it turns into the blob literal once
    // the line is part of the program text and programText runs.
    addWeight(name, "fp32", shape, values);
    return "            tensor<fp32, " + shapeString(shape) + "> " + name + " = const()[name = string(\"" + name +
           "\"), val = ${" + name + "}];\n";
}

std::vector<double> rampValues(int count) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = i;
    return values;
}

std::vector<double> pseudoRandomWeights(std::size_t count, std::uint64_t seed, double scale) {
    std::vector<double> values(count);
    std::uint64_t state = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    for (auto& value : values) {
        // The unsigned arithmetic wraps modulo 2^64, which is what the generator relies on.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift keeps the top 53 bits, as many as a double holds exactly. Dividing by 2^53
        // gives 0 up to but not including 1, then stretched to -1 … 1: a state halfway through the
        // range gives 0.
        value = (static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0) * scale;
    }
    return values;
}

}  // namespace testsupport
