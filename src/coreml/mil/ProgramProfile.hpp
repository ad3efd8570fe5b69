#pragma once
// Opt-in timing of predictions, for benchmarks and tuning.
//
//     ProgramProfile::setLevel(ProgramProfile::Level::operations);
//     ... predictions ...
//     for (const auto& e : ProgramProfile::snapshot()) ...  // per model, per operation type
//
// With the level `predictions` every ProgramModel::predict adds its wall time under the
// model's bundle name (operation ""); with `operations` each planned step also adds its time
// under its operation type; with `steps` each step adds it under its type, label and first
// result's shape instead ("conv \"c1\" [1, 128, 48000]"), to find the one that costs. Off
// (the default) costs one relaxed atomic load per prediction and per step. Totals are process-wide and safe to update from concurrent predictions.

#include <cstdint>
#include <string>
#include <vector>

namespace coreml {

class ProgramProfile {
public:
    enum class Level { off, predictions, operations, steps };

    struct Entry {
        std::string model;      // bundle folder name, e.g. "Encoder.mlmodelc"
        std::string operation;  // operation type (or step); empty for whole predictions
        double seconds = 0;
        std::int64_t calls = 0;
    };

    static void setLevel(Level level);
    static Level level();
    static void reset();
    // Sorted by model, then by time spent (largest first).
    static std::vector<Entry> snapshot();

    static void add(const std::string& model, const std::string& operation, double seconds);
};

}  // namespace coreml
