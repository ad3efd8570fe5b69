// Converts an audio file to 16 kHz mono, runs the voice activity detector of the given model
// bundle over it and prints what it found, then whether the library's resource folder beside
// the program holds the QuorTts lexicon.
#include <cstdio>
#include <exception>

#include "coreml/MLModel.hpp"
#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/ResourceBundle.hpp"
#include "sonwright/vad/VadManager.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vad_consumer MODEL.mlmodelc AUDIO\n");
        return 2;
    }
    try {
        const std::vector<float> samples = sonwright::AudioConverter().resampleAudioFile(argv[2]);
        sonwright::VadManager detector(sonwright::VadConfig::defaultConfig, coreml::MLModel::load(argv[1]));
        std::printf("samples %zu\n", samples.size());
        for (const auto& result : detector.process(samples)) std::printf("probability %.2f\n", result.probability);
        const bool lexicon = sonwright::ResourceBundle::url("quortts_en_us_lexicon.tsv", "zz").has_value();
        std::printf("lexicon %s\n", lexicon ? "found" : "missing");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
