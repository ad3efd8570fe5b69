/*
 * Turns a program's constants into tensors of the four types the runtime computes with.
 * decodeLiteral is the general entry: a blob reference goes through BlobStore to a record and on
 * to decodeBlob, while an inline payload is flattened and converted element by element. Both paths
 * settle the shape with declaredShape before they fill a tensor. QuantizedRows is a separate path
 * for 8-bit blobs: open checks the operands once, then its methods turn runs of rows into floats
 * straight from the file's bytes. dequantizeBlob opens such rows, decodes them all and gives the
 * pages back. Values that do not fit are refused with a MilError rather than clamped.
 */
#include "coreml/mil/ConstantDecoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "coreml/Float16.hpp"
#include "coreml/mil/MilError.hpp"
#include "coreml/mil/ThreadPool.hpp"
#include "coreml/mil/ops/VectorMath.hpp"

namespace coreml {
namespace {

// Gives the shortest text that reads back as the same double, so an error shows the exact value
// refused. Such text is at most 24 characters, within the 32 of the buffer, and to_chars writes no
// terminator, hence the end pointer.
std::string numberText(double value) {
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

// The values an integer constant of `type` may hold: the type's own range, within the 32 bits
// the interpreter keeps every integer in.
struct IntegerRange {
    std::int64_t lowest;
    std::int64_t highest;
    bool narrowed;  // the type itself holds more
};

// Computes the bounds from the bit width, capped at 32. int4 gives -8 to 7 and uint8 gives 0 to
// 255; int64 is cut to the int32 range and marked narrowed.
IntegerRange integerRange(ElementType type) {
    const int bits = bitWidth(type);
    const int kept = std::min(bits, 32);
    if (isSignedIntegerType(type)) {
        return {-(std::int64_t{1} << (kept - 1)), (std::int64_t{1} << (kept - 1)) - 1, bits > kept};
    }
    // Unsigned values also end up in a signed int32, so uint32 stops at 2147483647 instead of
    // 4294967295. That is why narrowed tests for more than 31 bits here: uint32 loses its upper
    // half although its width is not cut.
    const std::int64_t highest = std::min<std::int64_t>((std::int64_t{1} << kept) - 1, std::numeric_limits<std::int32_t>::max());
    return {0, highest, bits > 31};
}

// Takes the value as text because its callers hold it in different forms: an integer datum, a
// double, or the raw bits of a uint32 blob element. A narrowed range is worded differently, so
// that a reader does not take the printed bounds for those of the declared type.
[[noreturn]] void refuseInteger(const std::string& what, const std::string& value, ElementType type) {
    const IntegerRange range = integerRange(type);
    throw MilError(MilError::Kind::invalidProgram,
                   "constant " + what + " holds " + value + ", past the range of " + std::string(elementTypeName(type)) +
                       (range.narrowed ? " values the runtime computes with (" : " (") + std::to_string(range.lowest) +
                       " to " + std::to_string(range.highest) + ")");
}

// An integer element of a constant of `type`, refused unless it is one the type holds.
std::int32_t integerElement(const Datum& d, ElementType type, const std::string& what) {
    const IntegerRange range = integerRange(type);
    if (d.isInteger) {
        // An integer that wrapped past 64 bits can land inside the range by chance, so the wrap is
        // tested before the bounds are compared.
        if (d.wrapsPastInt64() || d.integer < range.lowest || d.integer > range.highest) {
            refuseInteger(what, d.integerText(), type);
        }
        return static_cast<std::int32_t>(d.integer);
    }
    // A number written as a float stands for an integer only when it is one.
    if (std::trunc(d.number) != d.number) {
        throw MilError(MilError::Kind::invalidProgram, "constant " + what + " holds " + numberText(d.number) + ", not an integer");
    }
    // The bounds are at most 32 bits wide, so a double holds them exactly. The check has to come
    // before the cast, because converting an out-of-range double to int32 is undefined.
    if (d.number < static_cast<double>(range.lowest) || d.number > static_cast<double>(range.highest)) {
        refuseInteger(what, numberText(d.number), type);
    }
    return static_cast<std::int32_t>(d.number);
}

// An element of a float constant of `type`, rounded once from the value as written to that
// type (whose values floats all hold), and refused when it rounds past the type's range. A
// double constant is the double itself, narrowed to the float the runtime computes in.
float floatElement(const Datum& d, ElementType type, const std::string& what) {
    const int excess = type == ElementType::fp64 ? 0 : d.excessOverNumber();
    const auto refuse = [&](const char* range) {
        throw MilError(MilError::Kind::invalidProgram,
                       "constant " + what + " holds " + numberText(d.number) + ", past the " + range + " range");
    };
    // A finite value past the float range is no weight a converter writes.
    const double asFloat = roundToFormat(d.number, floatFormat, excess);
    // Only a finite value that became infinite is refused; an infinity given as such is kept. This
    // runs for every float type, so a double constant of 1e300 is refused as well.
    if (std::isinf(asFloat) && std::isfinite(d.number)) refuse("float");
    if (type != ElementType::fp16 && type != ElementType::bf16) return static_cast<float>(asFloat);
    // Starts again from d.number rather than from asFloat, since rounding twice can change the
    // result. 1 + 2^-11 + 2^-30 becomes 1 + 2^-11 as a float, a tie that would then go to 1.0 in
    // fp16, while rounding it directly gives 1 + 2^-10.
    const double narrow = roundToFormat(d.number, type == ElementType::fp16 ? halfFormat : bfloat16Format, excess);
    if (std::isinf(narrow) && std::isfinite(d.number)) refuse(type == ElementType::fp16 ? "float16" : "bfloat16");
    return static_cast<float>(narrow);
}

// Walks nested lists and tuples depth first, so the leaves come out in the order written, last
// dimension fastest. The pointers refer into the datum, which must outlive `out`. An empty list
// adds nothing, and the nesting itself is not compared with the declared shape: only the count is.
void flatten(const Datum& d, std::vector<const Datum*>& out) {
    if (d.kind == Datum::Kind::list || d.kind == Datum::Kind::tuple) {
        for (const Datum& item : d.items) flatten(item, out);
    } else {
        out.push_back(&d);
    }
}

// Settles the shape of a constant from its type and the number of values found. A negative
// dimension is unknown, and one of them can be worked out: 12 values in a [?, 4] type give [3, 4].
// The result has no negative dimension and its product equals actualCount; anything else throws.
Dims declaredShape(const TypeSpec& type, std::int64_t actualCount, const std::string& what) {
    const auto tooLarge = [&] {
        return MilError(MilError::Kind::invalidProgram, "constant " + what + " has a type too large: " + type.toString());
    };
    Dims shape;
    int unknown = -1;
    for (std::size_t k = 0; k < type.dims.size(); ++k) {
        shape.push_back(type.dims[k]);
        if (type.dims[k] < 0) unknown = static_cast<int>(k);
    }
    if (unknown >= 0) {
        Dims others = shape;
        others[unknown] = 1;
        const auto known = checkedProduct(std::span(others.begin(), others.end()));
        if (!known) throw tooLarge();
        // The division may leave a remainder, which the count check below catches: 13 values in
        // [?, 4] also give 3, but 3 * 4 is not 13. When another dimension is 0, the unknown one
        // becomes 0 instead of dividing by zero.
        shape[unknown] = *known > 0 ? actualCount / *known : 0;
    }
    // Only one unknown was filled in, so a type with two or more still has a negative dimension
    // here and is refused.
    const bool open = std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
    // Also when it holds nothing: a tensor's dimensions are multiplied together later on.
    if (!open && !Tensor::admits(shape)) throw tooLarge();
    if (open || checkedProduct(std::span(shape.begin(), shape.end())) != actualCount) {
        throw MilError(MilError::Kind::invalidProgram, "constant " + what + " holds " + std::to_string(actualCount) +
                                                           " values but its type is " + type.toString());
    }
    return shape;
}

// Copies the bytes instead of dereferencing a cast pointer, because an element in a blob may lie
// at an address not aligned for T.
template <typename T>
T load(const std::byte* p) {
    T v{};
    std::memcpy(&v, p, sizeof(T));
    return v;
}

}  // namespace

// Returns the file for a path exactly as the program spells it; that text is the cache key. The
// reference points at the object held in files_, so it stays good while the store keeps its entry.
const WeightBlobFile& BlobStore::file(const std::string& referencedPath) {
    auto found = files_.find(referencedPath);
    if (found != files_.end()) return *found->second;
    static constexpr std::string_view prefix = "@model_path/";
    if (referencedPath.rfind(prefix, 0) != 0) {
        throw MilError(MilError::Kind::malformedBundle,
                       "weight path '" + referencedPath + "' does not start with @model_path/");
    }
    const std::filesystem::path relative(referencedPath.substr(prefix.size()));
    // Compares whole path components, so a file name such as \"a..b\" is accepted while \"x/../y\"
    // is not.
    for (const auto& part : relative) {
        if (part == "..") {
            throw MilError(MilError::Kind::malformedBundle, "weight path '" + referencedPath + "' leaves the bundle");
        }
    }
    // \"@model_path//x\" leaves \"/x\" after the prefix. Joining an absolute path with operator/
    // discards the left side, so it would replace the bundle folder altogether.
    if (relative.is_absolute() || relative.empty()) {
        throw MilError(MilError::Kind::malformedBundle, "weight path '" + referencedPath + "' is not inside the bundle");
    }
    // The entry is added after opening succeeds, so an open that throws leaves nothing in the
    // cache.
    auto file = WeightBlobFile::open(modelPath_ / relative);
    const WeightBlobFile& result = *file;
    files_.emplace(referencedPath, std::move(file));
    return result;
}

// Every float type runs as float32 and every integer type as int32, whatever its declared width.
// The fill loops in decodeBlob and decodeLiteral rely on this when they write through f() or i().
DType computeTypeOf(ElementType type) {
    if (isFloatType(type)) return DType::float32;
    if (type == ElementType::boolean) return DType::boolean;
    if (type == ElementType::string) return DType::string;
    return DType::int32;
}

// Widens a record's packed elements into a new tensor that keeps no pointer to the blob.
// record.data must hold elementCount elements of record.type, as the loops below take their bounds
// from that count.
Tensor decodeBlob(const BlobRecord& record, const TypeSpec& declared, const std::string& what) {
    if (declared.kind != TypeSpec::Kind::tensor) {
        throw MilError(MilError::Kind::invalidProgram, "constant " + what + " refers to a blob but is not a tensor");
    }
    if (record.type != declared.elementType) {
        throw MilError(MilError::Kind::malformedBundle, "constant " + what + " is declared " +
                                                            std::string(elementTypeName(declared.elementType)) +
                                                            " but its blob holds " +
                                                            std::string(elementTypeName(record.type)));
    }
    const auto count = static_cast<std::int64_t>(record.elementCount);
    const Dims shape = declaredShape(declared, count, what);
    Tensor t(computeTypeOf(declared.elementType), shape);
    const std::byte* p = record.data.data();
    const auto n = static_cast<std::size_t>(count);
    switch (record.type) {
        case ElementType::fp16:
            if (reinterpret_cast<std::uintptr_t>(p) % alignof(std::uint16_t) == 0) {
                // A 16-bit model's weights: widened on every thread, eight at a time.
                const auto* halves = reinterpret_cast<const std::uint16_t*>(p);
                float* to = t.f();
                // The second argument is the grain, 262144 elements here, so that a small blob is
                // not split into pieces not worth handing out. Each piece writes its own part of
                // the tensor.
                ThreadPool::shared().parallelFor(static_cast<std::int64_t>(n), 1 << 18, [&](std::int64_t begin, std::int64_t end) {
                    convertHalfToFloat(halves + begin, to + begin, static_cast<std::size_t>(end - begin));
                });
            } else {
                for (std::size_t k = 0; k < n; ++k) t.f()[k] = halfBitsToFloat(load<std::uint16_t>(p + 2 * k));
            }
            break;
        // A bfloat16 is the upper half of a float32, so shifting it by 16 bits is the whole
        // conversion: 0x3F80 becomes 0x3F800000, which is 1.0.
        case ElementType::bf16:
            for (std::size_t k = 0; k < n; ++k)
                t.f()[k] = std::bit_cast<float>(static_cast<std::uint32_t>(load<std::uint16_t>(p + 2 * k)) << 16);
            break;
        case ElementType::fp32: std::memcpy(t.f(), p, n * 4); break;
        case ElementType::int8: {
            // Quantized weights are most of a model's bytes: widen them on every thread.
            std::int32_t* to = t.i();
            const auto* from = reinterpret_cast<const std::int8_t*>(p);
            ThreadPool::shared().parallelFor(static_cast<std::int64_t>(n), 1 << 20, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t k = begin; k < end; ++k) to[k] = from[k];
            });
            break;
        }
        case ElementType::uint8:
            for (std::size_t k = 0; k < n; ++k) t.i()[k] = load<std::uint8_t>(p + k);
            break;
        case ElementType::int16:
            for (std::size_t k = 0; k < n; ++k) t.i()[k] = load<std::int16_t>(p + 2 * k);
            break;
        case ElementType::uint16:
            for (std::size_t k = 0; k < n; ++k) t.i()[k] = load<std::uint16_t>(p + 2 * k);
            break;
        case ElementType::int32: std::memcpy(t.i(), p, n * 4); break;
        case ElementType::uint32:
            std::memcpy(t.i(), p, n * 4);
            for (std::size_t k = 0; k < n; ++k) {
                // A value from 2^31 up appears negative after the copy: 3000000000 reads as
                // -1294967296. It is refused, and read again from the blob as unsigned so that the
                // message shows the stored number.
                if (t.i()[k] < 0) refuseInteger(what, std::to_string(load<std::uint32_t>(p + 4 * k)), record.type);
            }
            break;
        case ElementType::int4:
        case ElementType::uint1:
        case ElementType::uint2:
        case ElementType::uint3:
        case ElementType::uint4:
        case ElementType::uint6:
            // These types pack several elements into a byte or across bytes. int4 is the only
            // signed one among them, so it alone asks for sign extension.
            unpackBits(record.data, bitWidth(record.type), record.type == ElementType::int4, std::span(t.i(), n));
            break;
        // Reached by fp64, int64, uint64, bool and string, the types to which ElementType.cpp
        // gives no blob code.
        default:
            throw MilError(MilError::Kind::unsupportedOperation,
                           "constant " + what + ": blob type " + std::string(elementTypeName(record.type)) +
                               " is not supported");
    }
    return t;
}

std::optional<QuantizedRows> QuantizedRows::open(const Literal& quantized, BlobStore& blobs, const Tensor& zeroPoint,
                                                  const Tensor& scale, std::int64_t axis, const std::string& what) {
    // Inline values and other element types are not an error here: nullopt tells the caller to
    // take another path.
    if (!quantized.blob || quantized.type.kind != TypeSpec::Kind::tensor ||
        (quantized.type.elementType != ElementType::int8 && quantized.type.elementType != ElementType::uint8)) {
        return std::nullopt;
    }
    const WeightBlobFile& file = blobs.file(quantized.blob->path);
    const BlobRecord record = file.record(quantized.blob->offset);
    if (record.type != quantized.type.elementType) return std::nullopt;  // decodeBlob names the disagreement
    const Dims shape = declaredShape(quantized.type, static_cast<std::int64_t>(record.elementCount), what);
    const int rank = shape.size();
    const std::int64_t normalised = axis < 0 ? axis + rank : axis;
    if (rank < 1 || normalised < 0 || normalised >= rank) {
        throw MilError(MilError::Kind::invalidProgram, "constant " + what + ": axis " + std::to_string(axis) + " is out of range");
    }
    // With shape [2, 3, 4] and axis 1, a slice has inner = 4 elements, there are length = 3 slices
    // along the axis, and a row along the first axis has 12 elements.
    std::int64_t inner = 1;
    for (int a = static_cast<int>(normalised) + 1; a < rank; ++a) inner *= shape[a];
    const std::int64_t length = shape[static_cast<int>(normalised)];
    // After this check an index into either operand is 0 or a position along the axis, which
    // decodeRows uses without checking again.
    if ((zeroPoint.count() != 1 && zeroPoint.count() != length) || (scale.count() != 1 && scale.count() != length) ||
        zeroPoint.dtype() == DType::string || scale.dtype() == DType::string) {
        throw MilError(MilError::Kind::invalidProgram,
                       "constant " + what + ": scale and zero_point must be scalars or hold one value per slice along axis");
    }
    QuantizedRows q;
    // file_ and data_ only refer to the file the BlobStore owns, whereas the zero points and
    // scales are copied, so the two operand tensors need not outlive the result.
    q.file_ = &file;
    q.data_ = record.data;
    q.signed_ = record.type == ElementType::int8;
    q.shape_ = shape;
    q.rowLength_ = 1;
    for (int a = 1; a < rank; ++a) q.rowLength_ *= shape[a];
    q.inner_ = inner;
    q.length_ = length;
    for (std::int64_t k = 0; k < zeroPoint.count(); ++k) q.zeroPoints_.push_back(static_cast<float>(zeroPoint.valueAt(k)));
    for (std::int64_t k = 0; k < scale.count(); ++k) q.scales_.push_back(static_cast<float>(scale.valueAt(k)));
    return q;
}

void QuantizedRows::decodeRows(std::int64_t first, std::int64_t count, float* out, std::byte* staging) const {
    // A row holds whole slices along the axis (the axis is the first or lies after it), or
    // the axis is the first and each row is one slice.
    const std::int64_t inner = std::max<std::int64_t>(inner_, 1);
    // With shape [2, 3, 4] and axis 1, row 1 starts at slice 1 * 12 / 4 = 3 and covers 3 slices.
    // The division is exact, since a row is a whole number of slices.
    const std::int64_t firstSlice = first * rowLength_ / inner, slices = count * rowLength_ / inner;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data_.data()) + firstSlice * inner;
    if (staging != nullptr) {
        file_->copyOut(data_.subspan(static_cast<std::size_t>(first * rowLength_), static_cast<std::size_t>(count * rowLength_)), staging);
        // The staging buffer starts at row `first`, not at row 0. The loop therefore offsets its
        // input by s, and uses the absolute slice number only to pick the scale and zero point.
        bytes = reinterpret_cast<const std::uint8_t*>(staging);
    }
    for (std::int64_t s = 0; s < slices; ++s) {
        const std::int64_t slice = firstSlice + s;
        // Slices are numbered through the whole tensor, so the remainder gives the position along
        // the axis: slice 4 with length 3 uses entry 1.
        const std::int64_t a = slice % std::max<std::int64_t>(length_, 1);
        const float z = zeroPoints_[zeroPoints_.size() == 1 ? 0 : static_cast<std::size_t>(a)];
        const float sc = scales_[scales_.size() == 1 ? 0 : static_cast<std::size_t>(a)];
        const std::uint8_t* in = bytes + s * inner;
        float* o = out + s * inner;
        if (signed_) vectormath::dequantize(reinterpret_cast<const std::int8_t*>(in), o, inner, z, sc);
        else vectormath::dequantize(in, o, inner, z, sc);
    }
}

std::optional<std::vector<float>> QuantizedRows::rowScales() const {
    // Comparing the length too rules out a later axis of length 1: shape [3, 1, 4] with axis 1 has
    // inner equal to the row length, yet only one slice along the axis for three rows. Such a
    // shape can still qualify below through its single scale and zero point.
    const bool perRow = inner_ == rowLength_ && length_ == rows();
    if (!perRow && (scales_.size() != 1 || zeroPoints_.size() != 1)) return std::nullopt;
    // Integers of 8 bits less an integral zero point still fit: int8 less 0, uint8 less 128.
    const float fitting = signed_ ? 0.0f : 128.0f;
    // Any other zero point could push a difference out of 8 bits: int8 -128 less 3 is -131. With
    // 128, uint8 values 0 to 255 become -128 to 127.
    for (const float z : zeroPoints_) {
        if (z != fitting) return std::nullopt;
    }
    std::vector<float> scales(static_cast<std::size_t>(rows()));
    for (std::size_t r = 0; r < scales.size(); ++r) scales[r] = scales_[scales_.size() == 1 ? 0 : r];
    return scales;
}

// Uses the fixed zero points that rowScales() demands instead of reading zeroPoints_, so the
// result is right only after rowScales() gave a value. uint8 200 comes out as 72.0.
void QuantizedRows::decodeIntegerRows(std::int64_t first, std::int64_t count, float* out, std::byte* staging) const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data_.data()) + first * rowLength_;
    if (staging != nullptr) {
        file_->copyOut(data_.subspan(static_cast<std::size_t>(first * rowLength_), static_cast<std::size_t>(count * rowLength_)), staging);
        bytes = reinterpret_cast<const std::uint8_t*>(staging);
    }
    const std::int64_t n = count * rowLength_;
    if (signed_) vectormath::dequantize(reinterpret_cast<const std::int8_t*>(bytes), out, n, 0.0f, 1.0f);
    else vectormath::dequantize(bytes, out, n, 128.0f, 1.0f);
}

Tensor QuantizedRows::decode() const {
    Tensor out(DType::float32, shape_);
    const std::int64_t rows = this->rows();
    // Aims at about 65536 elements per piece: rows of 1000 elements go 65 at a time, and longer
    // rows than the target go singly. The inner max avoids dividing by zero for empty rows.
    const std::int64_t grain = std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(1, rowLength_));
    ThreadPool::shared().parallelFor(rows, grain, [&](std::int64_t begin, std::int64_t end) {
        decodeRows(begin, end - begin, out.f() + begin * rowLength_);
    });
    return out;
}

void QuantizedRows::dropRowPages(std::int64_t first, std::int64_t count) const {
    file_->dropPages(data_.subspan(static_cast<std::size_t>(first * rowLength_), static_cast<std::size_t>(count * rowLength_)));
}

void QuantizedRows::dropAllPages() const { file_->dropPages(data_); }

std::optional<Tensor> dequantizeBlob(const Literal& quantized, BlobStore& blobs, const Tensor& zeroPoint, const Tensor& scale,
                                     std::int64_t axis, const std::string& what) {
    const auto rows = QuantizedRows::open(quantized, blobs, zeroPoint, scale, axis, what);
    if (!rows) return std::nullopt;
    Tensor out = rows->decode();
    // The pages are given back only after decode has copied everything into `out`, which does not
    // refer to them.
    rows->dropAllPages();
    return out;
}

// Handles the forms in turn: a blob reference, a nested typed literal, then a plain inline
// payload. An inline tensor is filled only after its count matched the declared shape.
Tensor decodeLiteral(const Literal& literal, BlobStore* blobs, const std::string& what) {
    if (literal.blob) {
        if (blobs == nullptr) throw MilError(MilError::Kind::malformedBundle, "constant " + what + " needs a weight file");
        const WeightBlobFile& file = blobs->file(literal.blob->path);
        const BlobRecord record = file.record(literal.blob->offset);
        Tensor value = decodeBlob(record, literal.type, what);
        file.dropPages(record.data);
        return value;
    }
    // A nested typed literal is decoded by its own type; the outer type is not compared with it.
    if (literal.payload.kind == Datum::Kind::typed && literal.payload.typed) {
        return decodeLiteral(*literal.payload.typed, blobs, what);
    }
    if (literal.type.kind != TypeSpec::Kind::tensor) {
        throw MilError(MilError::Kind::unsupportedOperation,
                       "constant " + what + " of type " + literal.type.toString() + " is not supported");
    }
    std::vector<const Datum*> items;
    flatten(literal.payload, items);
    const auto count = static_cast<std::int64_t>(items.size());
    const Dims shape = declaredShape(literal.type, count, what);
    const ElementType element = literal.type.elementType;
    Tensor t(computeTypeOf(element), shape);
    if (element == ElementType::string) {
        std::vector<std::string> strings;
        for (const Datum* d : items) {
            if (d->kind != Datum::Kind::string)
                throw MilError(MilError::Kind::invalidProgram, "constant " + what + " mixes strings and other values");
            strings.push_back(d->text);
        }
        return Tensor::fromStrings(shape, std::move(strings));
    }
    for (std::int64_t k = 0; k < count; ++k) {
        const Datum* d = items[static_cast<std::size_t>(k)];
        // Also stops leaves that flatten passed through unopened, such as a typed value inside a
        // list.
        if (d->kind != Datum::Kind::number && d->kind != Datum::Kind::boolean) {
            throw MilError(MilError::Kind::invalidProgram, "constant " + what + " has a non-numeric element");
        }
        if (t.dtype() == DType::float32) {
            t.f()[k] = floatElement(*d, element, what);
        } else if (t.dtype() == DType::boolean) {
            // Booleans share the integer storage, and any nonzero number is stored as 1.
            t.i()[k] = d->number != 0 ? 1 : 0;
        } else {
            t.i()[k] = integerElement(*d, element, what);
        }
    }
    return t;
}

}  // namespace coreml
