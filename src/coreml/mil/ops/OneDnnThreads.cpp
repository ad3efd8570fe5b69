#include "coreml/mil/ops/OneDnnThreads.hpp"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "coreml/mil/ProcessorFeatures.hpp"

namespace coreml::onednn {

dnnl::engine& cpuEngine() {
    // A primitive takes its thread count from the thread that describes it and keeps it: a
    // convolution described by a thread still at OpenMP's default would start a whole team
    // from each pool thread that runs it. Every thread that reaches oneDNN comes here first.
    thread_local const bool held = [] {
        omp_set_num_threads(1);
        return true;
    }();
    (void)held;
    // The processor class the runtime was asked to behave as caps oneDNN's instructions, which
    // it must do before oneDNN generates any code.
    static dnnl::engine engine = [] {
        (void)ProcessorFeatures::current();
        return dnnl::engine(dnnl::engine::kind::cpu, 0);
    }();
    return engine;
}

std::byte* AlignedBytes::reserve(std::size_t bytes) {
    if (bytes > size_) {
        data_.reset();
        void* memory = nullptr;
        if (::posix_memalign(&memory, 64, std::max<std::size_t>(bytes, 64)) != 0) throw std::bad_alloc();
        data_.reset(static_cast<std::byte*>(memory));
        size_ = bytes;
    }
    return data_.get();
}

void AlignedBytes::Free::operator()(std::byte* p) const { std::free(p); }

ThreadState& threadState() {
    thread_local ThreadState state{dnnl::stream(cpuEngine()), {}, {}, {}, {}, {}, {}, {}, {}};
    return state;
}

dnnl::memory scratchpad(ThreadState& state, std::size_t bytes) {
    if (state.scratch.size() < bytes) state.scratch.resize(bytes);
    using Desc = dnnl::memory::desc;
    return dnnl::memory(Desc({static_cast<dnnl::memory::dim>(bytes)}, dnnl::memory::data_type::u8, dnnl::memory::format_tag::a),
                        cpuEngine(), state.scratch.data());
}

dnnl::post_ops postOps(const Epilogue& epilogue, dnnl::post_ops before) {
    dnnl::post_ops ops = std::move(before);
    float alpha = 0.0f;
    dnnl::algorithm algorithm = dnnl::algorithm::undef;
    switch (epilogue.activation) {
        case Epilogue::Activation::relu: algorithm = dnnl::algorithm::eltwise_relu; break;
        case Epilogue::Activation::leakyRelu: algorithm = dnnl::algorithm::eltwise_relu; alpha = epilogue.alpha; break;
        case Epilogue::Activation::silu: algorithm = dnnl::algorithm::eltwise_swish; alpha = 1.0f; break;
        case Epilogue::Activation::geluSigmoid: algorithm = dnnl::algorithm::eltwise_swish; alpha = 1.702f; break;
        case Epilogue::Activation::sigmoid: algorithm = dnnl::algorithm::eltwise_logistic; break;
        case Epilogue::Activation::tanh: algorithm = dnnl::algorithm::eltwise_tanh; break;
        case Epilogue::Activation::geluExact: algorithm = dnnl::algorithm::eltwise_gelu_erf; break;
        case Epilogue::Activation::geluTanh: algorithm = dnnl::algorithm::eltwise_gelu_tanh; break;
        case Epilogue::Activation::none: break;
    }
    if (algorithm != dnnl::algorithm::undef) ops.append_eltwise(1.0f, algorithm, alpha, 0.0f);
    if (epilogue.scale != 1.0f) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, epilogue.scale, 0.0f);
    return ops;
}

void adviseHugePages(void* data, std::size_t bytes) {
    constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + hugePage - 1) / hugePage * hugePage;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / hugePage * hugePage;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace coreml::onednn
