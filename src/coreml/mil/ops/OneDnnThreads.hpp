#pragma once
// What the runtime's threads need to run oneDNN primitives one thread at a time: the CPU
// engine, and per thread a stream with scratch memory and tiles kept between calls. oneDNN
// parallelises inside a call with OpenMP; the runtime never starts that team (each pool
// thread that touches oneDNN holds its OpenMP team at one) and splits the work itself.
//
// Private to the kernels that call oneDNN.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <dnnl.hpp>

#include "coreml/mil/ops/MatrixProduct.hpp"

namespace coreml::onednn {

// The CPU engine; the first call on a thread holds that thread's OpenMP team at one, before
// it describes or runs any primitive.
dnnl::engine& cpuEngine();

// Bytes aligned to a cache line, kept from call to call and grown when a call needs more.
class AlignedBytes {
public:
    std::byte* reserve(std::size_t bytes);

private:
    struct Free {
        void operator()(std::byte* p) const;
    };
    std::unique_ptr<std::byte, Free> data_;
    std::size_t size_ = 0;
};

struct ThreadState {
    dnnl::stream stream;
    std::vector<std::byte> scratch;
    std::vector<float> tile;
    std::vector<std::uint16_t> halfSource;
    std::vector<float> floatSource;
    std::vector<std::uint16_t> halfOperands;  // a computed product's task's operands in bfloat16
    std::vector<float> floatWindow;           // a convolution task's input rows, channels last
    std::vector<std::uint16_t> halfWindow;    // the same in bfloat16
    AlignedBytes widenedWeights;              // a block's weights widened from their stored width
};

// The calling thread's state, made on first use.
ThreadState& threadState();

// `scratch` grown to at least `bytes`, as a oneDNN memory of that many bytes.
dnnl::memory scratchpad(ThreadState& state, std::size_t bytes);

// The epilogue's activation and scale as oneDNN post-operations after `before` (bias and
// residual are the caller's).
dnnl::post_ops postOps(const Epilogue& epilogue, dnnl::post_ops before = dnnl::post_ops());

// Laid-out weights are written once and read by every call: huge pages spare the faults of
// the first write and the TLB misses of every read.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace coreml::onednn
