#pragma once
// Turns literal values of a program (inline payloads and BLOBFILE references) into tensors.
//
// BlobStore resolves "@model_path/…" against the bundle folder, refuses paths that leave it,
// and maps each weight file once. Not thread-safe; used while a model loads.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "coreml/mil/Program.hpp"
#include "coreml/mil/Tensor.hpp"
#include "coreml/mil/WeightBlobFile.hpp"

namespace coreml {

class BlobStore {
public:
    explicit BlobStore(std::filesystem::path modelPath) : modelPath_(std::move(modelPath)) {}
    const WeightBlobFile& file(const std::string& referencedPath);

private:
    std::filesystem::path modelPath_;
    std::map<std::string, std::shared_ptr<const WeightBlobFile>> files_;
};

// The compute type a declared element type runs as.
DType computeTypeOf(ElementType type);

// Decodes a tensor-typed literal. `blobs` may be null when the program has no BLOBFILE values.
// `what` names the constant in errors.
Tensor decodeLiteral(const Literal& literal, BlobStore* blobs, const std::string& what);

// constexpr_affine_dequantize straight from the 8-bit integers of a weight file: out =
// (q − zeroPoint)·scale per slice along `axis` (scalar or one value per slice), without
// widening the integers into a tensor first. nullopt when `quantized` is not an int8 or uint8
// blob; MilError naming `what` when the operands do not fit.
std::optional<Tensor> dequantizeBlob(const Literal& quantized, BlobStore& blobs, const Tensor& zeroPoint, const Tensor& scale,
                                     std::int64_t axis, const std::string& what);

// Decodes blob bytes of `record` as a tensor of `declared` type, checking type and count.
Tensor decodeBlob(const BlobRecord& record, const TypeSpec& declared, const std::string& what);

}  // namespace coreml
