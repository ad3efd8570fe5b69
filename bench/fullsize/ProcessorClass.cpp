/*
 * Narrows the instruction sets libraries may use by setting environment variables, and gathers the
 * runtime's load messages for printing. One table serves both the list of names and the lookup, so
 * a new row reaches both. The log half works by swapping the process's log sink for one in memory
 * and putting the old one back at the end.
 */
#include "ProcessorClass.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

namespace benchsupport {
namespace {

struct ClassEnvironment {
    const char* name;
    const char* oneDnn;     // ONEDNN_MAX_CPU_ISA, empty: not capped
    const char* aten;       // ATEN_CPU_CAPABILITY
    const char* openBlas;   // OPENBLAS_CORETYPE: the kernels OpenBLAS picks on such a processor
};

constexpr ClassEnvironment classes[] = {
    {"avx2", "AVX2", "avx2", "Haswell"},
    {"avx512", "AVX512_CORE_VNNI", "avx512", "SkylakeX"},
    {"avx512-bf16", "", "", ""},
};

}  // namespace

std::vector<std::string> processorClassNames() {
    std::vector<std::string> names;
    for (const auto& c : classes) names.emplace_back(c.name);
    return names;
}

bool holdToProcessorClass(const std::string& name) {
    for (const auto& c : classes) {
        if (name != c.name) continue;
        ::setenv("SONWRIGHT_PROCESSOR_CLASS", c.name, 1);
        // An empty entry leaves the variable as inherited; it does not clear it.
        if (*c.oneDnn != '\0') {
            ::setenv("ONEDNN_MAX_CPU_ISA", c.oneDnn, 1);
            ::setenv("DNNL_MAX_CPU_ISA", c.oneDnn, 1);
        }
        if (*c.aten != '\0') ::setenv("ATEN_CPU_CAPABILITY", c.aten, 1);
        if (*c.openBlas != '\0') ::setenv("OPENBLAS_CORETYPE", c.openBlas, 1);
        return true;
    }
    return false;
}

// Relies on sink_ being declared before previous_: it must exist when exchange installs it.
LoadMessages::LoadMessages() : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::LogSink::exchange(sink_)) {}

LoadMessages::~LoadMessages() { platform::LogSink::exchange(previous_); }

void LoadMessages::print() const {
    std::set<std::string> seen;
    for (const auto& entry : sink_->entries()) {
        if (entry.subsystem != "coreml" || entry.message.rfind("loaded '", 0) != 0 || !seen.insert(entry.message).second) continue;
        // Skipping 7 characters drops "loaded " but keeps the opening quote.
        std::printf("products: %s\n", entry.message.c_str() + 7);
    }
}

}  // namespace benchsupport
