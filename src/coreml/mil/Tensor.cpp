/*
 * Holds shapes in a fixed-size list and tensor values in a buffer that is reused as shapes change.
 * Tensor::reset is the centre: constructors, factories and copies all go through it to check the
 * shape, set type and count, and get storage before elements are written. A list tensor keeps its
 * entries in a separate TensorList, and a string tensor keeps them in a vector, so neither gets a
 * buffer from reset. Refused shapes and ranks surface as MilError, a failed allocation as
 * std::bad_alloc.
 */
#include "coreml/mil/Tensor.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "coreml/mil/MilError.hpp"

namespace coreml {

Dims::Dims(std::initializer_list<std::int64_t> values) {
    for (std::int64_t v : values) push_back(v);
}

void Dims::push_back(std::int64_t value) {
    if (size_ >= capacity) throw MilError(MilError::Kind::unsupportedOperation, "tensor rank above 16");
    values_[static_cast<std::size_t>(size_++)] = value;
}

// Growing by a placeholder first lets push_back do the rank check before anything moves. position
// may equal size(), which appends. Inserting 7 at 1 into [1, 80] goes through [1, 80, 0] and [1,
// 80, 80] to [1, 7, 80].
void Dims::insert(int position, std::int64_t value) {
    push_back(0);
    // Runs from the back so that each entry is copied before it is overwritten.
    for (int k = size_ - 1; k > position; --k) (*this)[k] = (*this)[k - 1];
    (*this)[position] = value;
}

// position must name an existing entry, since the size drops by one whatever its value.
void Dims::erase(int position) {
    for (int k = position; k + 1 < size_; ++k) (*this)[k] = (*this)[k + 1];
    --size_;
}

void Dims::resize(int count, std::int64_t value) {
    if (count > capacity) throw MilError(MilError::Kind::unsupportedOperation, "tensor rank above 16");
    // Shrinking leaves old values behind size_, so growing again has to overwrite them with the
    // fill value.
    for (int k = size_; k < count; ++k) values_[static_cast<std::size_t>(k)] = value;
    size_ = count;
}

std::int64_t Dims::product() const {
    // Shapes come from the program text: one whose size does not even fit 64 bits is refused.
    const auto p = checkedProduct(std::span(begin(), end()));
    if (!p) throw MilError(MilError::Kind::shapeMismatch, "shape " + toString() + " is too large");
    return *p;
}

std::string Dims::toString() const {
    std::string text = "[";
    for (int k = 0; k < size_; ++k) {
        if (k > 0) text += ", ";
        text += std::to_string((*this)[k]);
    }
    return text + "]";
}

const char* dtypeName(DType type) {
    switch (type) {
        case DType::float32: return "float";
        case DType::int32: return "int";
        case DType::boolean: return "bool";
        case DType::string: return "string";
        case DType::list: return "list";
    }
    return "?";
}

namespace {
std::atomic<std::uint64_t> allocations{0};
constexpr std::int64_t maxElements = std::int64_t{1} << 40;  // far past any real model, short of overflow
constexpr std::size_t hugePage = std::size_t{2} << 20;
constexpr std::size_t largeBuffer = std::size_t{8} << 20;
}

static void* allocateBuffer(std::size_t bytes) {
    // Large buffers (decoded weights, big intermediates) in huge pages: each first touch of a
    // fresh 4 KiB page costs a fault, and a full-size model touches gigabytes while it loads.
    if (bytes >= largeBuffer) {
        // aligned_alloc wants a size that is a multiple of the alignment: 9 MiB becomes 10 MiB
        // here.
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void* p = std::aligned_alloc(hugePage, rounded);
        if (p == nullptr) throw std::bad_alloc();
        ::madvise(p, rounded, MADV_HUGEPAGE);
        // The madvise result is ignored because it is only a hint: without huge pages the buffer
        // works the same.
        return p;
    }
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

std::uint64_t Tensor::allocationCount() { return allocations.load(std::memory_order_relaxed); }

void Tensor::FreeDeleter::operator()(std::byte* p) const noexcept { std::free(p); }

Tensor::Tensor(const Tensor& other) { *this = other; }

// The buffer is reused when it is large enough. List entries are shared pointers, so copying a
// list does not copy its tensors.
Tensor& Tensor::operator=(const Tensor& other) {
    if (this == &other) return *this;
    reset(other.dtype_, other.shape_);
    // Every element with a buffer is four bytes wide. Lists have a count of 0 and so skip this
    // too.
    if (count_ > 0 && dtype_ != DType::string) std::memcpy(storage_.get(), other.storage_.get(), static_cast<std::size_t>(count_) * 4);
    strings_ = other.strings_;
    if (other.list_) list_ = std::make_unique<TensorList>(*other.list_);
    return *this;
}

Tensor Tensor::scalarFloat(float value) {
    // An empty shape counts as one element, so index 0 exists.
    Tensor t(DType::float32, Dims{});
    t.f()[0] = value;
    return t;
}

Tensor Tensor::scalarInt(std::int32_t value) {
    Tensor t(DType::int32, Dims{});
    t.i()[0] = value;
    return t;
}

Tensor Tensor::fromFloats(const Dims& shape, std::span<const float> values) {
    Tensor t(DType::float32, shape);
    if (static_cast<std::int64_t>(values.size()) != t.count())
        throw MilError(MilError::Kind::shapeMismatch, "value count does not match shape " + shape.toString());
    std::copy(values.begin(), values.end(), t.f());
    return t;
}

Tensor Tensor::fromInts(const Dims& shape, std::span<const std::int32_t> values) {
    Tensor t(DType::int32, shape);
    if (static_cast<std::int64_t>(values.size()) != t.count())
        throw MilError(MilError::Kind::shapeMismatch, "value count does not match shape " + shape.toString());
    std::copy(values.begin(), values.end(), t.i());
    return t;
}

Tensor Tensor::fromStrings(const Dims& shape, std::vector<std::string> values) {
    Tensor t(DType::string, shape);
    t.strings_ = std::move(values);
    return t;
}

Tensor Tensor::fromList(TensorList list) {
    // reset has already created the TensorList that is assigned to next.
    Tensor t(DType::list, Dims{});
    *t.list_ = std::move(list);
    return t;
}

// The element count of a shape a tensor may have (see Tensor::admits), or nullopt.
static std::optional<std::int64_t> admittedCount(const Dims& shape) {
    std::int64_t nonzero = 1;
    bool empty = false;
    for (std::int64_t d : shape) {
        // Dividing the limit avoids an overflowing multiplication, and the zero test keeps the
        // division valid. For [2^21, 2^20] the second step compares 2^21 with 2^40 / 2^20 = 2^20
        // and refuses.
        if (d < 0 || (d != 0 && nonzero > maxElements / d)) return std::nullopt;
        if (d == 0) empty = true;
        else nonzero *= d;
    }
    return empty ? 0 : nonzero;
}

bool Tensor::admits(const Dims& shape) { return admittedCount(shape).has_value(); }

void Tensor::reset(DType type, const Dims& shape) {
    const auto admitted = admittedCount(shape);
    if (!admitted) {
        // admittedCount does not say why it refused, so the sign is checked again for the message.
        // A negative dimension wins even if the size was exceeded first.
        const bool negative = std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 0; });
        throw MilError(MilError::Kind::shapeMismatch,
                       (negative ? "negative dimension in shape " : "shape ") + shape.toString() + (negative ? "" : " is too large"));
    }
    const std::int64_t n = *admitted;
    // Members change only from here on, so a refused shape leaves the tensor as it was.
    dtype_ = type;
    shape_ = shape;
    count_ = n;
    if (type == DType::list) {
        // A list has entries, not elements.
        shape_ = Dims{};
        count_ = 0;
        if (!list_) list_ = std::make_unique<TensorList>();
        else *list_ = TensorList{};
        return;
    }
    list_.reset();
    if (type == DType::string) return;
    // An empty tensor still asks for room for one element.
    const std::size_t needed = static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
    if (needed > capacity_) {
        // 64-byte aligned for the vector kernels; a little slack avoids regrowing by a few elements.
        const std::size_t elements = std::max(needed, capacity_ + capacity_ / 4);
        // With capacity 100 and 101 needed, 125 elements take 500 bytes, rounded up to 512 as
        // aligned_alloc requires.
        const std::size_t bytes = (elements * 4 + 63) / 64 * 64;
        void* p = allocateBuffer(bytes);
        // Old contents are not carried over, and pointers taken earlier from f() or i() dangle
        // after this.
        storage_.reset(static_cast<std::byte*>(p));
        allocations.fetch_add(1, std::memory_order_relaxed);
        capacity_ = elements;
    }
}

double Tensor::valueAt(std::int64_t index) const {
    switch (dtype_) {
        case DType::float32: return f()[index];
        case DType::int32:
        case DType::boolean: return i()[index];
        case DType::string:
        case DType::list: return 0;
    }
    return 0;
}

void Tensor::setValueAt(std::int64_t index, double value) {
    switch (dtype_) {
        case DType::float32: f()[index] = static_cast<float>(value); break;
        // The cast drops the fraction, so 2.9 becomes 2; the truncated value must fit 32 bits.
        case DType::int32: i()[index] = static_cast<std::int32_t>(value); break;
        // Booleans are stored as exactly 0 or 1, so 0.5 becomes 1.
        case DType::boolean: i()[index] = value != 0 ? 1 : 0; break;
        case DType::string:
        case DType::list: break;
    }
}

// Works from the last axis forwards: [2, 3, 4] gives [12, 4, 1]. An empty shape gives empty
// strides.
Dims contiguousStrides(const Dims& shape) {
    Dims strides;
    strides.resize(shape.size());
    std::int64_t stride = 1;
    for (int k = shape.size() - 1; k >= 0; --k) {
        strides[k] = stride;
        if (k == 0) break;  // the whole size is no stride
        const auto next = checkedProduct({stride, shape[k]});
        if (!next) throw MilError(MilError::Kind::shapeMismatch, "shape " + shape.toString() + " is too large");
        stride = *next;
    }
    return strides;
}

}  // namespace coreml
