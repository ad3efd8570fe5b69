#pragma once
// The sums behind the speaker database's measures: sums of squares and the three sums of a
// cosine distance, in 32-bit float. They are the inner loop of every assignment (one pass per
// known speaker), so they run in eight interleaved lanes that the compiler can keep in vector
// registers; the lanes are combined in a fixed order, so a result does not depend on the
// machine. Pure; any thread.

#include <cstddef>
#include <span>

namespace sonwright {

struct EmbeddingMath {
    EmbeddingMath() = delete;

    static constexpr std::size_t lanes = 8;

    struct CosineSums {
        float dot = 0.0f;
        float squaresA = 0.0f;
        float squaresB = 0.0f;
    };

    static float sumOfSquares(std::span<const float> values) {
        float squares[lanes] = {};
        const std::size_t count = values.size();
        const float* x = values.data();
        std::size_t i = 0;
        for (; i + lanes <= count; i += lanes) {
            for (std::size_t lane = 0; lane < lanes; ++lane) squares[lane] += x[i + lane] * x[i + lane];
        }
        for (std::size_t lane = 0; i < count; ++i, ++lane) squares[lane] += x[i] * x[i];
        return combine(squares);
    }

    // `a` and `b` have the same length.
    static CosineSums sums(std::span<const float> a, std::span<const float> b) {
        float dot[lanes] = {};
        float squaresA[lanes] = {};
        float squaresB[lanes] = {};
        const std::size_t count = a.size();
        const float* x = a.data();
        const float* y = b.data();
        std::size_t i = 0;
        for (; i + lanes <= count; i += lanes) {
            for (std::size_t lane = 0; lane < lanes; ++lane) {
                dot[lane] += x[i + lane] * y[i + lane];
                squaresA[lane] += x[i + lane] * x[i + lane];
                squaresB[lane] += y[i + lane] * y[i + lane];
            }
        }
        for (std::size_t lane = 0; i < count; ++i, ++lane) {
            dot[lane] += x[i] * y[i];
            squaresA[lane] += x[i] * x[i];
            squaresB[lane] += y[i] * y[i];
        }
        return {combine(dot), combine(squaresA), combine(squaresB)};
    }

private:
    static float combine(const float (&partial)[lanes]) {
        return ((partial[0] + partial[4]) + (partial[2] + partial[6])) +
               ((partial[1] + partial[5]) + (partial[3] + partial[7]));
    }
};

}  // namespace sonwright
