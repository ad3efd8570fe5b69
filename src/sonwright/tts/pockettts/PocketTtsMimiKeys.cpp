/*
 * Reads a decoder's description and works out which output is the audio and which output feeds
 * each state input on the next frame. The audio output is found first, so that it can be kept out
 * of the pairing. The other outputs are then split into those named like a state input and those
 * known only by shape, and a walk through stateOrder() gives each input its partner. Inputs of
 * equal shape are told apart by that order alone.
 */
#include "sonwright/tts/pockettts/PocketTtsMimiKeys.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelDescription.hpp"
#include "sonwright/tts/pockettts/PocketTtsLayerKeys.hpp"

namespace sonwright {

namespace {

// Compared dimension by dimension, so [1, 1920] does not count as audio although it holds as many
// values.
const PocketTtsMimiKeys::Shape audioShape = {1, 1, 1920};

// Null for a feature that is no multi-array or states no shape. The pointer leads into `feature`
// and is valid only as long as the description lives.
const PocketTtsMimiKeys::Shape* mimiArrayShape(const coreml::MLFeatureDescription& feature) {
    if (feature.type != coreml::MLFeatureType::multiArray || !feature.multiArrayConstraint) return nullptr;
    return &feature.multiArrayConstraint->shape;
}

std::string describeShape(const PocketTtsMimiKeys::Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name, Shape shape) {
    // Built before the return statement moves `name` and `shape` away.
    std::string description =
        "PocketTTS Mimi decoder: no output of shape " + describeShape(shape) + " for state input '" + name + "'";
    return DiscoveryError(Kind::unmatchedStateInput, std::move(description), std::move(name), std::move(shape));
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return DiscoveryError(Kind::missingAudioOutput, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output", {}, {});
}

// The sequence is a pairing rule, not just a list: swapping two entries of equal shape would swap
// the outputs they receive and so mix up their states.
const std::vector<std::string>& PocketTtsMimiKeys::stateOrder() {
    static const std::vector<std::string> order = {
        "upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",
        "conv0_prev",       "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first",
        "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first",
        "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",  "res2_conv0_prev",  "res2_conv0_first",
        "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first",
    };
    return order;
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModel& model) { return discover(model.modelDescription()); }

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const coreml::MLModelDescription& description) {
    PocketTtsMimiKeys keys;
    const auto audio = std::find_if(description.outputs.begin(), description.outputs.end(), [](const auto& output) {
        const Shape* shape = mimiArrayShape(output);
        return shape && *shape == audioShape;
    });
    if (audio == description.outputs.end()) throw DiscoveryError::missingAudioOutput();
    keys.audioOutput = audio->name;

    for (const auto& input : description.inputs) {
        const Shape* shape = mimiArrayShape(input);
        // `latent` is the new frame that the caller supplies at each step, so it is not carried
        // state.
        if (shape && input.name != "latent") keys.stateShapes.emplace(input.name, *shape);
    }

    std::map<std::string, std::string> namesakes;  // input → output of the same name
    std::map<Shape, std::vector<std::string>> candidates;
    for (const auto& output : description.outputs) {
        if (output.name == keys.audioOutput) continue;
        // An output with an input's own name is reserved for it and never joins the candidates,
        // where another input of the same shape could take it.
        if (keys.stateShapes.contains(output.name)) {
            namesakes.emplace(output.name, output.name);
        } else if (const Shape* shape = mimiArrayShape(output)) {
            candidates[*shape].push_back(output.name);
        }
    }
    // Puts names without a trailing number behind all numbered ones.
    constexpr auto absent = std::numeric_limits<std::int64_t>::max();
    for (auto& [shape, names] : candidates) {
        // Compares by number because text order would put `var_10` before `var_9`. Equal numbers
        // fall back to the name, so the result does not depend on the order in the description.
        std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
            const auto numberA = PocketTtsLayerKeys::trailingNumber(a).value_or(absent);
            const auto numberB = PocketTtsLayerKeys::trailingNumber(b).value_or(absent);
            return numberA != numberB ? numberA < numberB : a < b;
        });
    }

    std::map<Shape, std::size_t> used;  // candidates taken per shape, from the front
    for (const std::string& input : stateOrder()) {
        const auto state = keys.stateShapes.find(input);
        if (state == keys.stateShapes.end()) continue;
        if (const auto namesake = namesakes.find(input); namesake != namesakes.end()) {
            keys.stateMapping.push_back({input, namesake->second});
            continue;
        }
        const auto list = candidates.find(state->second);
        // Starts at 0 for a new shape. If two outputs `var_3` and `var_7` share a shape, the first
        // input of that shape in stateOrder() gets `var_3`, the second `var_7`, and a third
        // throws.
        std::size_t& taken = used[state->second];
        if (list == candidates.end() || taken >= list->second.size()) {
            throw DiscoveryError::unmatchedStateInput(input, state->second);
        }
        keys.stateMapping.push_back({input, list->second[taken++]});
    }
    return keys;
}

}  // namespace sonwright
