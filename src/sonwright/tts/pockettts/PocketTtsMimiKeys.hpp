#pragma once
// The feature names of the PocketTTS Mimi audio decoder: its audio output ([1, 1, 1920], one
// frame) and, for each of its state inputs, the output whose value feeds that input on the
// next frame. Outputs named like their inputs pair by name; the others pair by shape, in the
// decoder's fixed state order, the smaller trailing number first.
//
//     auto keys = PocketTtsMimiKeys::discover(*mimiDecoder);
//     for (const auto& [input, output] : keys.stateMapping) …
//
// An immutable value; discovery is a pure function of the model's description (any thread).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sonwright/shared/KindedError.hpp"

namespace coreml {
class MLModel;
struct MLModelDescription;
}  // namespace coreml

namespace sonwright {

enum class PocketTtsMimiKeysDiscoveryErrorKind {
    unmatchedStateInput,  // no output left of a state input's shape
    missingAudioOutput,   // no [1, 1, 1920] output
};

struct PocketTtsMimiKeys {
    using Shape = std::vector<std::int64_t>;

    class DiscoveryError : public KindedError<PocketTtsMimiKeysDiscoveryErrorKind> {
    public:
        // "PocketTTS Mimi decoder: no output of shape [1, 512] for state input '<name>'".
        static DiscoveryError unmatchedStateInput(std::string name, Shape shape);
        // "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output".
        static DiscoveryError missingAudioOutput();

        // The state input without an output (empty for missingAudioOutput).
        const std::string& name() const noexcept { return detail(); }
        const Shape& shape() const noexcept { return shape_; }

    private:
        DiscoveryError(Kind kind, std::string description, std::string name, Shape shape)
            : KindedError(kind, std::move(description), std::move(name)), shape_(std::move(shape)) {}
        Shape shape_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    // The state inputs of the decoder in the order they are paired.
    static const std::vector<std::string>& stateOrder();

    std::string audioOutput;
    std::vector<StatePair> stateMapping;  // in stateOrder(), for the inputs the decoder has
    std::map<std::string, Shape> stateShapes;  // every multi-array input but "latent"

    bool operator==(const PocketTtsMimiKeys&) const = default;

    // Throws DiscoveryError missingAudioOutput without a [1, 1, 1920] output (the first in the
    // description is taken), unmatchedStateInput when a state input finds no output of its
    // shape left. Inputs the decoder lacks are skipped.
    static PocketTtsMimiKeys discover(const coreml::MLModel& model);
    static PocketTtsMimiKeys discover(const coreml::MLModelDescription& description);
};

}  // namespace sonwright
