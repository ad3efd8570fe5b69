/*
 * Works out which vector and tile instructions the runtime may use. The processor's cpuid bits
 * count only when the operating system also saves the registers they need; the result is then
 * narrowed to the class an environment variable names and, for bfloat16, to what oneDNN reports it
 * will use. Later stages only clear flags. resolveCurrent() has to cap oneDNN before it reads the
 * effective instruction set back, and current() keeps the outcome.
 */
#include "coreml/mil/ProcessorFeatures.hpp"

#include <dnnl.hpp>

#include "platform/Environment.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace coreml {
namespace {

#if defined(__x86_64__) || defined(__i386__)
struct Registers {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

// A leaf the processor does not have comes back as all zeros, so every bit tested on it reads as
// absent.
Registers cpuid(unsigned leaf, unsigned subleaf) {
    Registers r;
    if (__get_cpuid_count(leaf, subleaf, &r.a, &r.b, &r.c, &r.d) == 0) return {};
    return r;
}

// The register state the operating system saves across switches (XCR0).
unsigned long long enabledState() {
    // xgetbv faults unless the operating system has enabled it, so detected() tests that bit
    // before calling here.
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<unsigned long long>(high) << 32) | low;
}

bool bit(unsigned value, int index) { return ((value >> index) & 1u) != 0; }
#endif

// oneDNN's instruction sets are nested masks: a wider set holds every bit of a narrower one.
bool includes(dnnl::cpu_isa effective, dnnl::cpu_isa isa) {
    // A cap of avx2 includes avx2 but not avx512_core, which has bits the cap lacks.
    const auto e = static_cast<unsigned>(effective), i = static_cast<unsigned>(isa);
    return (e & i) == i;
}

dnnl::cpu_isa widestIsa(const ProcessorFeatures& f) {
    if (f.amxBfloat16) return dnnl::cpu_isa::avx512_core_amx;
    if (f.avx512Bfloat16) return dnnl::cpu_isa::avx512_core_bf16;
    if (f.avx512) return dnnl::cpu_isa::avx512_core_vnni;
    if (f.avx2) return dnnl::cpu_isa::avx2;
    return dnnl::cpu_isa::sse41;
}

ProcessorFeatures resolveCurrent() {
    const ProcessorFeatures detected = ProcessorFeatures::detected();
    ProcessorFeatures features = ProcessorFeatures::requested(detected);
    // oneDNN is left alone when nothing was narrowed, so a cap it already has stays in force.
    if (features != detected) {
        // Before oneDNN generates any code; refused (and so left as it is) once it has.
        try {
            dnnl::set_max_cpu_isa(widestIsa(features));
        } catch (const dnnl::error&) {
        }
    }
    // What oneDNN may use (ONEDNN_MAX_CPU_ISA caps it too): a product planned in bfloat16
    // where it may not multiply bfloat16 would be emulated.
    const dnnl::cpu_isa effective = dnnl::get_effective_cpu_isa();
    ProcessorFeatures allowed;
    allowed.avx2 = includes(effective, dnnl::cpu_isa::avx2);
    allowed.avx512 = includes(effective, dnnl::cpu_isa::avx512_core);
    allowed.avx512Bfloat16 = includes(effective, dnnl::cpu_isa::avx512_core_bf16);
    allowed.amxBfloat16 = includes(effective, dnnl::cpu_isa::avx512_core_amx);
    // oneDNN's cap limits its own kernels; the runtime's vector kernels keep the processor's.
    features.avx512Bfloat16 = features.avx512Bfloat16 && allowed.avx512Bfloat16;
    // With AMX present and oneDNN capped at avx512_core_bf16, this flag clears while
    // avx512Bfloat16 stays set.
    features.amxBfloat16 = features.amxBfloat16 && allowed.amxBfloat16;
    return features;
}

}  // namespace

ProcessorFeatures ProcessorFeatures::narrowedTo(const ProcessorFeatures& other) const {
    ProcessorFeatures f;
    f.avx2 = avx2 && other.avx2;
    // Each flag also needs the narrower one it builds on: narrowing to AVX2 clears avx512 and with
    // it both bfloat16 flags. AMX depends on avx512, not on avx512Bfloat16.
    f.avx512 = avx512 && other.avx512 && f.avx2;
    f.avx512Bfloat16 = avx512Bfloat16 && other.avx512Bfloat16 && f.avx512;
    f.amxBfloat16 = amxBfloat16 && other.amxBfloat16 && f.avx512;
    return f;
}

std::string ProcessorFeatures::name() const {
    std::string text = avx512 ? "AVX-512" : avx2 ? "AVX2" : "baseline x86-64";
    if (avx512Bfloat16) text += " with bfloat16";
    if (amxBfloat16) text += avx512Bfloat16 ? " and AMX" : " with AMX";
    return text;
}

std::optional<ProcessorFeatures> ProcessorFeatures::ofClass(std::string_view name) {
    // The names form a ladder, each step adding one flag to those already set: "avx512" returns
    // with avx2 and avx512 set.
    ProcessorFeatures f;
    if (name == "baseline") return f;
    f.avx2 = true;
    if (name == "avx2") return f;
    f.avx512 = true;
    if (name == "avx512") return f;
    f.avx512Bfloat16 = true;
    if (name == "avx512-bf16") return f;
    f.amxBfloat16 = true;
    if (name == "amx") return f;
    return std::nullopt;
}

ProcessorFeatures ProcessorFeatures::detected() {
    ProcessorFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    const Registers basic = cpuid(1, 0);
    if (!bit(basic.c, 27)) return f;  // no XGETBV: the operating system saves no vector state
    const unsigned long long state = enabledState();
    // All bits of a mask must be set. 0xe6 contains 0x6, so zmm state implies ymm state.
    const bool ymm = (state & 0x6) == 0x6, zmm = (state & 0xe6) == 0xe6, tiles = (state & 0x60000) == 0x60000;
    const Registers extended = cpuid(7, 0), extended1 = cpuid(7, 1);
    f.avx2 = ymm && bit(basic.c, 28) && bit(basic.c, 12) && bit(basic.c, 29) && bit(extended.b, 5);
    // Starting from f.avx2 gives the same dependencies that narrowedTo() keeps.
    f.avx512 = f.avx2 && zmm && bit(extended.b, 16) && bit(extended.b, 17) && bit(extended.b, 30) && bit(extended.b, 31);
    f.avx512Bfloat16 = f.avx512 && bit(extended1.a, 5);
    f.amxBfloat16 = f.avx512 && tiles && bit(extended.d, 22) && bit(extended.d, 24);
#endif
    return f;
}

ProcessorFeatures ProcessorFeatures::requested(const ProcessorFeatures& processor) {
    const auto name = platform::Environment::get("SONWRIGHT_PROCESSOR_CLASS");
    const auto narrowed = name ? ofClass(*name) : std::nullopt;
    // Narrowing intersects, so asking for "amx" on an AVX2 processor still gives AVX2.
    return narrowed ? processor.narrowedTo(*narrowed) : processor;
}

const ProcessorFeatures& ProcessorFeatures::current() {
    static const ProcessorFeatures features = resolveCurrent();
    return features;
}

}  // namespace coreml
