#pragma once
// The interpreter's value: a compute type, a shape of at most Dims::capacity axes and a
// contiguous row-major buffer.
//
// Floats of every width compute as 32-bit float, integers and booleans as 32-bit integers,
// so every element is four bytes. A list value (the dynamic arrays of make_list and the other
// list operations) is a tensor of type DType::list holding a TensorList and no elements. A tensor keeps its buffer when reshaped smaller, so a
// workspace reused across predictions stops allocating once it has seen the largest shapes.
// Not thread-safe; each prediction owns its tensors.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "coreml/CheckedSize.hpp"

namespace coreml {

// A short list of integers (shapes, axes, strides) that never touches the heap.
class Dims {
public:
    static constexpr int capacity = 16;

    Dims() = default;
    Dims(std::initializer_list<std::int64_t> values);
    template <typename It>
    Dims(It first, It last) {
        for (; first != last; ++first) push_back(static_cast<std::int64_t>(*first));
    }

    int size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::int64_t& operator[](int i) { return values_[static_cast<std::size_t>(i)]; }
    std::int64_t operator[](int i) const { return values_[static_cast<std::size_t>(i)]; }
    std::int64_t back() const { return values_[static_cast<std::size_t>(size_ - 1)]; }
    void push_back(std::int64_t value);
    void insert(int position, std::int64_t value);
    void erase(int position);
    void resize(int count, std::int64_t value = 0);
    void clear() { size_ = 0; }
    const std::int64_t* begin() const { return values_.data(); }
    const std::int64_t* end() const { return values_.data() + size_; }
    std::int64_t* begin() { return values_.data(); }
    std::int64_t* end() { return values_.data() + size_; }

    // Throws MilError shapeMismatch when the product overflows 64 bits.
    std::int64_t product() const;
    std::string toString() const;  // "[1, 80, 3000]"

    friend bool operator==(const Dims& a, const Dims& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::array<std::int64_t, capacity> values_{};
    int size_ = 0;
};

enum class DType : std::uint8_t { float32, int32, boolean, string, list };

const char* dtypeName(DType type);

class Tensor;

// The entries of a list value. Entries are shared and never changed once written, so copying
// a list (as loops do with their carried values on every iteration) copies pointers only.
struct TensorList {
    DType elementType = DType::float32;
    // The element shape as declared (-1 for a dimension left open), then fixed by the first
    // write; empty with hasElementShape false when nothing is known yet.
    Dims elementShape;
    bool hasElementShape = false;
    bool dynamicLength = true;
    std::vector<std::shared_ptr<const Tensor>> items;  // null: never written
};

class Tensor {
public:
    Tensor() = default;
    Tensor(DType type, const Dims& shape) { reset(type, shape); }
    Tensor(const Tensor& other);
    Tensor& operator=(const Tensor& other);
    Tensor(Tensor&&) noexcept = default;
    Tensor& operator=(Tensor&&) noexcept = default;

    static Tensor scalarFloat(float value);
    static Tensor scalarInt(std::int32_t value);
    static Tensor fromFloats(const Dims& shape, std::span<const float> values);
    static Tensor fromInts(const Dims& shape, std::span<const std::int32_t> values);
    static Tensor fromStrings(const Dims& shape, std::vector<std::string> values);
    static Tensor fromList(TensorList list);

    // Sets the type and shape; grows the buffer only when it is too small. Contents are
    // unspecified afterwards. Throws MilError shapeMismatch for a shape it does not admit.
    void reset(DType type, const Dims& shape);

    // Whether a tensor may have `shape`: no negative dimension, and the nonzero ones multiply
    // to at most 2^40, also when another one is 0 and the tensor holds nothing. Every product
    // of some of a tensor's dimensions (its strides, rows, slices) then stays far from
    // overflowing 64 bits.
    static bool admits(const Dims& shape);

    DType dtype() const { return dtype_; }
    const Dims& shape() const { return shape_; }
    int rank() const { return shape_.size(); }
    std::int64_t dim(int axis) const { return shape_[axis < 0 ? axis + rank() : axis]; }
    std::int64_t count() const { return count_; }
    bool isFloat() const { return dtype_ == DType::float32; }

    float* f() { return reinterpret_cast<float*>(storage_.get()); }
    const float* f() const { return reinterpret_cast<const float*>(storage_.get()); }
    std::int32_t* i() { return reinterpret_cast<std::int32_t*>(storage_.get()); }
    const std::int32_t* i() const { return reinterpret_cast<const std::int32_t*>(storage_.get()); }
    std::vector<std::string>& strings() { return strings_; }
    const std::vector<std::string>& strings() const { return strings_; }
    // The entries of a list value; only valid when dtype() is DType::list.
    TensorList& list() { return *list_; }
    const TensorList& list() const { return *list_; }

    // Buffers allocated by all tensors so far (diagnostics: steady-state runs add none).
    static std::uint64_t allocationCount();

    // Element as a double whatever the compute type (0 for strings).
    double valueAt(std::int64_t index) const;
    void setValueAt(std::int64_t index, double value);

private:
    struct FreeDeleter {
        void operator()(std::byte* p) const noexcept;
    };

    DType dtype_ = DType::float32;
    Dims shape_;
    std::int64_t count_ = 0;
    std::size_t capacity_ = 0;  // in elements
    std::unique_ptr<std::byte, FreeDeleter> storage_;
    std::vector<std::string> strings_;
    std::unique_ptr<TensorList> list_;
};

// Row-major strides of a shape, in elements. Throws MilError shapeMismatch when one overflows
// 64 bits (only a shape no tensor has can: see Tensor::reset).
Dims contiguousStrides(const Dims& shape);

}  // namespace coreml
