#pragma once
// A number that converts between the element types of multi-arrays: what an element read
// returns and what an element write or a fill takes.
//
// It keeps an integer exactly (64 bits) or a floating-point value as a double. Conversions to
// integers truncate toward zero and saturate at the target's range (NaN gives 0), so no
// conversion is undefined; conversions to float and float16 round once, from the integer or
// the double itself. A plain value; thread safe as any value.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

#include "coreml/Float16.hpp"

namespace coreml {

class Number {
public:
    constexpr Number() = default;
    template <std::integral T>
    constexpr Number(T value) : isInteger_(true), integer_(static_cast<std::int64_t>(value)) {}  // NOLINT: implicit by design
    template <std::floating_point T>
    constexpr Number(T value) : isInteger_(false), real_(static_cast<double>(value)) {}  // NOLINT: implicit by design
    constexpr Number(Float16 value) : isInteger_(false), real_(value.toFloat()) {}  // NOLINT: implicit by design

    constexpr bool isInteger() const { return isInteger_; }
    constexpr double doubleValue() const { return isInteger_ ? static_cast<double>(integer_) : real_; }
    constexpr float floatValue() const { return as<float>(); }
    constexpr Float16 float16Value() const { return Float16::fromDouble(doubleValue()); }
    constexpr std::int64_t int64Value() const { return as<std::int64_t>(); }
    constexpr std::int32_t int32Value() const { return as<std::int32_t>(); }
    constexpr bool isZero() const { return isInteger_ ? integer_ == 0 : real_ == 0.0; }

    // The value as element type T (an arithmetic type or Float16).
    template <typename T>
    constexpr T as() const {
        if constexpr (std::is_same_v<T, Float16>) {
            return float16Value();
        } else if constexpr (std::is_floating_point_v<T>) {
            return isInteger_ ? static_cast<T>(integer_) : static_cast<T>(real_);
        } else if constexpr (std::is_same_v<T, bool>) {
            return !isZero();
        } else {
            if (isInteger_) return saturate<T>(integer_);
            return saturateReal<T>(real_);
        }
    }

    friend constexpr bool operator==(const Number& a, const Number& b) {
        if (a.isInteger_ && b.isInteger_) return a.integer_ == b.integer_;
        return a.doubleValue() == b.doubleValue();
    }

private:
    template <typename T>
    static constexpr T saturate(std::int64_t value) {
        using L = std::numeric_limits<T>;
        if constexpr (std::is_signed_v<T>) {
            if (value < static_cast<std::int64_t>(L::min())) return L::min();
            if (value > static_cast<std::int64_t>(L::max())) return L::max();
        } else {
            if (value < 0) return 0;
            if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(L::max())) return L::max();
        }
        return static_cast<T>(value);
    }

    template <typename T>
    static constexpr T saturateReal(double value) {
        using L = std::numeric_limits<T>;
        if (value != value) return 0;
        // 2^63 and the like are exact in a double; compare against them, not against max().
        const double upper = static_cast<double>(L::max()) + 1.0;
        if (value >= upper) return L::max();
        if (value <= static_cast<double>(L::min()) - 1.0) return L::min();
        return static_cast<T>(value);  // truncates toward zero, now in range
    }

    bool isInteger_ = true;
    std::int64_t integer_ = 0;
    double real_ = 0.0;
};

// Converts one element value between storage types with Number's rules; the hot loops of
// converting copies use it so that every path agrees.
template <typename To, typename From>
constexpr To convertElement(From value) {
    if constexpr (std::is_same_v<To, From>) {
        return value;
    } else if constexpr (std::is_same_v<From, Float16>) {
        if constexpr (std::is_same_v<To, float>) return value.toFloat();
        else return Number(value.toFloat()).template as<To>();
    } else if constexpr (std::is_same_v<To, Float16>) {
        if constexpr (std::is_same_v<From, float>) return Float16::fromFloat(value);
        else return Number(value).template as<To>();
    } else if constexpr (std::is_floating_point_v<To>) {
        return static_cast<To>(value);
    } else {
        return Number(value).template as<To>();
    }
}

}  // namespace coreml
