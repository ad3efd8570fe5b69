#pragma once
// The full-size programs of the synthesis and diarization families, written by
// fullsize_generator and measured by fullsize_speed_bench. Each family writes its bundles
// into a folder with "programs.json": per program its bundle and the inputs a measured call
// takes (name, element type, shape, and what to fill it with), so that the driver and the
// PyTorch twin (torch_program.py) feed both sides the same values.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MilBundle.hpp"

namespace fullsize {

struct GeneratorOptions {
    std::string precision = "fp16";  // "fp16": float16 operations and weights, as converters write them
    std::uint64_t seed = 1;
};

// One program's entry in programs.json.
struct ProgramEntry {
    std::string name;  // bundle name without ".mlmodelc"
    struct Input {
        std::string name;
        std::string dtype;  // "fp32" or "int32"
        milbundle::Shape shape;
        // "normal": N(0, 1); "uniform:<lo>:<hi>"; "grid:<lo>:<hi>:<step>" (uniform on multiples of the
        // step, exact sums for phase accumulators); "tokens:<count>"; "speech" (coded speakers); "zeros"
        std::string fill;
    };
    std::vector<Input> inputs;
    std::string what;  // one line for the report
};

void writeProgramsFile(const std::filesystem::path& folder, const std::string& family, const std::vector<ProgramEntry>& programs,
                       const nlohmann::ordered_json& extra = {});

// Kokoro-class synthesizer stages for 10 s of speech: text encoder, prosody predictor,
// F0/energy predictor and the iSTFT decoder.
void writeKokoroClass(const std::filesystem::path& folder, const GeneratorOptions& options);
// PocketTTS-class flow language model step with a growing key-value cache, and its audio
// decoder over eight frames.
void writePocketTtsClass(const std::filesystem::path& folder, const GeneratorOptions& options);
// The offline diarizer's full-size set with the pipeline's interfaces: segmentation (SincNet
// front end and a four-layer BiLSTM), filter bank, ResNet-34 speaker embedder over 2-D filter
// banks, PLDA projection and its parameters.
void writeDiarizerClass(const std::filesystem::path& folder, const GeneratorOptions& options);
// Sortformer-class diarization encoder: FastConformer layers, a transformer and the
// speaker head over one 30.72 s window.
void writeSortformerClass(const std::filesystem::path& folder, const GeneratorOptions& options);

}  // namespace fullsize
