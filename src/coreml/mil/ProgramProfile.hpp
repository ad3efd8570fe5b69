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
//
// Loads are timed too at any level but off: each phase of a bundle's load adds its wall time
// under the bundle name and "load: <phase>" (loadPhaseName), each phase counted without the
// phases nested in it, so the phases of one load add up to its whole time.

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

    // What a model's load spends its time on, in the order a load meets them.
    enum class LoadPhase {
        other,             // everything no phase below names (checks, the interface's description)
        read,              // metadata and program text from disk
        parse,             // program text into operations
        plan,              // operations bound, small constants decoded, constant operations folded
        decodeWeights,     // weights from the weight file into float32 (dequantized, widened)
        layOutWeights,     // weights into the layout and precision their products read
        createPrimitives,  // product and convolution primitives made (their code generated)
        finish,            // fusion, workspace layout, unread constants freed
    };
    static const char* loadPhaseName(LoadPhase phase);

    // Times one load of `model` on this thread (nothing while the level is off); the phases
    // below time themselves within it.
    class LoadScope {
    public:
        explicit LoadScope(const std::string& model);
        ~LoadScope();
        LoadScope(const LoadScope&) = delete;
        LoadScope& operator=(const LoadScope&) = delete;

    private:
        bool owner_ = false;
    };

    // Times a phase inside the load running on this thread; nothing outside a LoadScope.
    class PhaseTimer {
    public:
        explicit PhaseTimer(LoadPhase phase);
        ~PhaseTimer();
        PhaseTimer(const PhaseTimer&) = delete;
        PhaseTimer& operator=(const PhaseTimer&) = delete;

    private:
        bool active_ = false;
    };
};

}  // namespace coreml
