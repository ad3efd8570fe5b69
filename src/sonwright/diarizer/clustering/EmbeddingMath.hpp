#pragma once
// The sums behind the speaker database's measures: sums of squares and the three sums of a
// cosine distance, in 32-bit float. They are the inner loop of every assignment (one pass per
// known speaker), so they run in eight interleaved lanes that the compiler can keep in vector
// registers; the lanes are combined in a fixed order, so a result does not depend on the
// machine. Pure; any thread.

#include <cstddef>
#include <cstring>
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
        Lanes squares;
        const std::size_t count = values.size();
        const float* x = values.data();
        std::size_t i = 0;
        for (; i + lanes <= count; i += lanes) {
            const Lanes v = Lanes::load(x + i);
            squares.add(v.low * v.low, v.high * v.high);
        }
        for (std::size_t lane = 0; i < count; ++i, ++lane) squares.add(lane, x[i] * x[i]);
        return squares.combine();
    }

    // Embeddings with a sum of squares at or below this (a norm of at most 0.1) carry no
    // direction worth keeping.
    static constexpr float minimumSumOfSquares = 0.01f;

    static bool carriesDirection(std::span<const float> embedding) {
        return sumOfSquares(embedding) > minimumSumOfSquares;
    }

    // `a` and `b` have the same length.
    static CosineSums sums(std::span<const float> a, std::span<const float> b) {
        Lanes dot;
        Lanes squaresA;
        Lanes squaresB;
        const std::size_t count = a.size();
        const float* x = a.data();
        const float* y = b.data();
        std::size_t i = 0;
        for (; i + lanes <= count; i += lanes) {
            const Lanes u = Lanes::load(x + i);
            const Lanes v = Lanes::load(y + i);
            dot.add(u.low * v.low, u.high * v.high);
            squaresA.add(u.low * u.low, u.high * u.high);
            squaresB.add(v.low * v.low, v.high * v.high);
        }
        for (std::size_t lane = 0; i < count; ++i, ++lane) {
            dot.add(lane, x[i] * y[i]);
            squaresA.add(lane, x[i] * x[i]);
            squaresB.add(lane, y[i] * y[i]);
        }
        return {dot.combine(), squaresA.combine(), squaresB.combine()};
    }

private:
    // Eight partial sums as two four-float vectors, so that they stay in registers (arrays of
    // partial sums end up on the stack, and every step then waits on a store).
    using Quad = float __attribute__((vector_size(16)));

    struct Lanes {
        Quad low = {};
        Quad high = {};

        static Lanes load(const float* values) {
            Lanes loaded;
            std::memcpy(&loaded.low, values, sizeof(Quad));
            std::memcpy(&loaded.high, values + 4, sizeof(Quad));
            return loaded;
        }
        void add(Quad lowTerms, Quad highTerms) {
            low += lowTerms;
            high += highTerms;
        }
        void add(std::size_t lane, float term) {
            if (lane < 4) low[lane] += term;
            else high[lane - 4] += term;
        }
        // Lanes k and k + 4 first, then the pairs in a fixed order.
        float combine() const {
            const Quad pairs = low + high;
            return (pairs[0] + pairs[2]) + (pairs[1] + pairs[3]);
        }
    };
};

}  // namespace sonwright
