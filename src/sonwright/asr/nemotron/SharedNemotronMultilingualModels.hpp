#pragma once
// One loaded set of the multilingual Nemotron models that several recognisers run on, each
// with its own stream state (for example one recogniser per concurrent stream or language).
//
//     auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
//     StreamingNemotronMultilingualAsrManager first, second;
//     first.loadFromShared(shared);     // same models and vocabulary, own caches and state
//     second.loadFromShared(shared);
//
// The library keeps no store of sets: the caller holds the value and hands it on; two
// preloads give two independent sets. The models live as long as anything refers to them
// (this value, its copies and every recogniser that adopted it).
//
// Immutable once made; copies share the same model, vocabulary and configuration objects.
// Models and vocabulary may be used from many threads at once.

#include <memory>

#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace sonwright {

class NemotronMultilingualTokenizer;

struct SharedNemotronMultilingualModels {
    using Model = std::shared_ptr<const coreml::MLModel>;

    const Model encoder;                // the cache-aware streaming encoder; always present
    const Model decoder;                // bare prediction network
    const Model joint;                  // bare joint network
    const Model decoderJoint;           // fused decoder and joint (B1)
    const Model decoderJointArgmax;     // fused decoder, joint and token choice (B2)
    const Model decoderJointNoEncProj;  // fused, fed the projected encoder frame (B3)
    const Model jointNoEncProjBatched;  // joint over K projected frames (speculative blanks)
    // The encoder keeps its caches as model state: every adopter makes a state of its own.
    const bool encoderIsStateful = false;
    const NemotronMultilingualStreamingConfig config;
    const std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    // The configuration the models were loaded with (the batched joint may have had other
    // compute units through "SONWRIGHT_JOINT_BATCHED_CU").
    const coreml::MLModelConfiguration mlConfiguration;
};

}  // namespace sonwright
