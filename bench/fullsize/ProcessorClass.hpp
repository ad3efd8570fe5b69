#pragma once
// The processor class a speed run measures, and what the runtime chose on it.
//
// On a processor of a wider class a run can behave as a narrower one: the runtime
// (SONWRIGHT_PROCESSOR_CLASS), oneDNN (ONEDNN_MAX_CPU_ISA) and PyTorch (its oneDNN, ATen's
// vector kernels and OpenBLAS's, for the process it starts) are held to that class's
// instructions. That is not the same as a processor of that class: the caches, memory and
// clock stay this one's. The classes are "avx2", "avx512" (AVX-512 without bfloat16) and
// "avx512-bf16".

#include <memory>
#include <string>
#include <vector>

#include "platform/LogSink.hpp"

namespace benchsupport {

// The names holdToProcessorClass takes.
std::vector<std::string> processorClassNames();

// Sets the environment for class `name`; must run before anything touches oneDNN. Returns
// false (and sets nothing) for a name it does not know.
bool holdToProcessorClass(const std::string& name);

// Keeps the runtime's load messages while it lives (each says, per kind of product, which
// precision, kernel and weights it got and why) and prints them.
class LoadMessages {
public:
    LoadMessages();
    ~LoadMessages();
    LoadMessages(const LoadMessages&) = delete;
    LoadMessages& operator=(const LoadMessages&) = delete;

    // Prints each model's message once, as "products of MODEL: ..." lines.
    void print() const;

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::LogSink> previous_;
};

}  // namespace benchsupport
