// Writes what the installed-library test hands its programs outside the tree: a tiny voice
// activity detector bundle in the real format (vad.mlmodelc, see TinyVadBundles) and a 32 kHz
// stereo WAV (speech.wav) of 8,192 frames of silence, then 8,192 frames of a loud sine, which
// is one silent and one speech chunk once converted to 16 kHz mono.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <vector>

#include "support/AudioFixtures.hpp"
#include "support/TinyVadBundles.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: install_test_fixtures FOLDER\n");
        return 2;
    }
    try {
        const std::filesystem::path folder = argv[1];
        std::filesystem::create_directories(folder);
        testsupport::TinyVadBundles::write(folder, {}, "vad");
        constexpr int channels = 2;
        constexpr int rate = 32000;
        std::vector<float> audio(8192 * channels, 0.0f);
        const auto tone = testsupport::sine(440, rate, 8192, channels, 0.8f);
        audio.insert(audio.end(), tone.begin(), tone.end());
        testsupport::writeAudioFile(folder / "speech.wav", audio, channels, rate);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
