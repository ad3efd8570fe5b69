#pragma once
// FastConformer encoder layers (NeMo's: macaron feed-forward modules, relative-position
// self-attention with learnt u and v biases, a convolution module with a depthwise
// convolution and batch norm) and the ×8 depthwise-striding subsampling, written into a
// Bundle. Weights are int8 with per-channel scales (as the recogniser's encoder ships) or
// floats of the bundle's type.

#include "MilBundle.hpp"

namespace milbundle {

struct FastConformer {
    struct Config {
        std::int64_t melFrames = 1501, mels = 128;
        std::int64_t subsamplingChannels = 256;
        std::int64_t width = 1024, heads = 8, feedForward = 4096, depthwiseKernel = 9;
        bool int8Weights = true;

        static constexpr std::int64_t halve(std::int64_t n) { return (n - 1) / 2 + 1; }
        std::int64_t frames() const { return halve(halve(halve(melFrames))); }
        std::int64_t bands() const { return halve(halve(halve(mels))); }
        std::int64_t positions() const { return 2 * frames() - 1; }  // relative offsets −(T − 1) … T − 1
        std::int64_t headWidth() const { return width / heads; }
    };

    Bundle& b;
    Config c;
    Var position;  // [1, positions, width], set by positionEncodings()

    // The sinusoidal relative position encodings, a constant of the bundle.
    void positionEncodings();
    // mel [1, mels, melFrames] → [1, frames, width], scaled by √width.
    Var subsampling(const Var& mel);
    // One layer: feed-forward, attention, convolution, feed-forward, layer norm.
    Var layer(const std::string& p, const Var& x);

    Var weight(const std::string& name, const Shape& shape, double fanIn);
    Var feedForward(const std::string& p, const Var& x);
    Var heads(const std::string& name, const Var& x);
    Var attention(const std::string& p, const Var& x);
    Var convolution(const std::string& p, const Var& x);
};

}  // namespace milbundle
