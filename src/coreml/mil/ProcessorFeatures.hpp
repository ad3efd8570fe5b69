#pragma once
// What the processor computes natively, as the runtime's products choose their precision and
// kernels from it: bfloat16 products only where the processor multiplies bfloat16 itself
// (AVX512_BF16 or AMX), float32 everywhere else. oneDNN describes bfloat16 products on any
// AVX-512 processor, but without those instructions it emulates them, several times slower
// than float32, so what it can describe is no guide.
//
// current() is read once per process: the processor's own features (cpuid, and whether the
// operating system keeps the registers they need), narrowed to a processor class when
// SONWRIGHT_PROCESSOR_CLASS names one ("baseline", "avx2", "avx512", "avx512-bf16": the runtime
// then behaves as on such a processor, oneDNN's instructions capped to match), and to what
// oneDNN itself may use. Tests and benchmarks pass a class instead to see its choices.
// A plain value.

#include <optional>
#include <string>
#include <string_view>

namespace coreml {

struct ProcessorFeatures {
    bool avx2 = false;            // AVX2 with FMA and F16C
    bool avx512 = false;          // AVX-512 F, BW, DQ and VL
    bool avx512Bfloat16 = false;  // AVX512_BF16: bfloat16 dot products in vector registers
    bool amxBfloat16 = false;     // AMX tiles multiplying bfloat16

    // Whether bfloat16 products run natively here (else they are emulated, or impossible).
    bool multipliesBfloat16() const { return avx512Bfloat16 || amxBfloat16; }

    // The features both have: a class given to a plan never adds what the processor lacks.
    ProcessorFeatures narrowedTo(const ProcessorFeatures& other) const;

    // "AVX-512 with bfloat16", "AVX-512", "AVX2" or "baseline x86-64" (AMX named where present).
    std::string name() const;

    // The features of a processor class by its name ("baseline", "avx2", "avx512",
    // "avx512-bf16", "amx"); nullopt for any other text.
    static std::optional<ProcessorFeatures> ofClass(std::string_view name);

    // This processor's features, from cpuid and the operating system's register state.
    static ProcessorFeatures detected();
    // `processor` narrowed to the class SONWRIGHT_PROCESSOR_CLASS names (read through
    // platform::Environment); unchanged when it is unset or names no class.
    static ProcessorFeatures requested(const ProcessorFeatures& processor);
    // detected(), narrowed as the header comment says; the same value for the whole process.
    static const ProcessorFeatures& current();

    bool operator==(const ProcessorFeatures&) const = default;
};

}  // namespace coreml
