#pragma once
// Turns literal values of a program (inline payloads and BLOBFILE references) into tensors.
//
// BlobStore resolves "@model_path/…" against the bundle folder, refuses paths that leave it,
// and maps each weight file once. Not thread-safe; used while a model loads.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The same weights, checked as dequantizeBlob checks them, dequantized a run of rows (along
// the first axis) at a time: a product lays its weights out block by block from these, so the
// whole float tensor never exists. Reads the weight file of the BlobStore it was opened from,
// which must outlive it. decodeRows and dropRowPages may run on many threads at once.
class QuantizedRows {
public:
    static std::optional<QuantizedRows> open(const Literal& quantized, BlobStore& blobs, const Tensor& zeroPoint,
                                             const Tensor& scale, std::int64_t axis, const std::string& what);

    const Dims& shape() const { return shape_; }
    std::int64_t rows() const { return shape_.size() > 0 ? shape_[0] : 1; }
    std::int64_t rowLength() const { return rowLength_; }

    // Rows [first, first + count), dense, into `out` (count · rowLength() floats). With
    // `staging` (count · rowLength() bytes) their bytes are read from the file into it first
    // instead of through the mapping (see WeightBlobFile::copyOut).
    void decodeRows(std::int64_t first, std::int64_t count, float* out, std::byte* staging = nullptr) const;
    // Every row, on the shared pool.
    Tensor decode() const;
    // Where every row has one scale (the quantization axis is the first, or one scale serves
    // all) and its integers q − zero point fit in 8 bits: the scale of each row, so that a
    // product can keep the integers and apply the scales to its sums. nullopt otherwise.
    std::optional<std::vector<float>> rowScales() const;
    // Rows [first, first + count) as the integers q − zero point, without the scales (as
    // decodeRows writes them; rowScales() must give a value).
    void decodeIntegerRows(std::int64_t first, std::int64_t count, float* out, std::byte* staging = nullptr) const;
    // Gives the weight file's pages that hold only rows [first, first + count) back to the
    // system (see WeightBlobFile::dropPages); dropAllPages the whole blob's.
    void dropRowPages(std::int64_t first, std::int64_t count) const;
    void dropAllPages() const;

private:
    QuantizedRows() = default;

    const WeightBlobFile* file_ = nullptr;
    std::span<const std::byte> data_;
    bool signed_ = true;
    Dims shape_;
    std::int64_t rowLength_ = 1;  // elements per row along the first axis
    std::int64_t inner_ = 1;      // elements per slice along the quantization axis
    std::int64_t length_ = 1;     // slices along that axis
    std::vector<float> zeroPoints_;  // one, or one per slice
    std::vector<float> scales_;
};

// Decodes blob bytes of `record` as a tensor of `declared` type, checking type and count.
Tensor decodeBlob(const BlobRecord& record, const TypeSpec& declared, const std::string& what);

}  // namespace coreml
