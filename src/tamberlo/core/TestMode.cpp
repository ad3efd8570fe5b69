#include "tamberlo/core/TestMode.hpp"

#include <cstdio>
#include <new>
#include <ostream>
#include <thread>

#include "sonwright/shared/AudioConverter.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/Recorder.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/Vocabulary.hpp"

namespace tamberlo {

TestMode::Services TestMode::Services::program() {
    Services services;
    services.isInstalled = [] { return LentavoModel::isInstalled(); };
    services.install = [] { LentavoModel::install([](double) {}); };
    services.transcribe = [](std::span<const float> samples) { return SpeechEngine::shared().transcribe(samples); };
    services.applyWordList = [](const std::string& text) { return Vocabulary::apply(text); };
    services.now = [] { return std::chrono::steady_clock::now(); };
    return services;
}

void TestMode::run(const std::string& path, std::ostream& out, const Services& services) {
    // The work runs off the entry thread, which only waits for it.
    std::thread worker([&] { runHere(path, out, services); });
    worker.join();
}

std::vector<float> TestMode::readSamples(const std::filesystem::path& path) {
    // The library's reader: memory grows with what the file holds, not with what its header
    // claims, and rates or samples no speech audio has are refused by name.
    const sonwright::AudioConverter converter(Recorder::format());
    return converter.resampleAudioFile(std::filesystem::absolute(path));
}

std::string TestMode::describe(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return outOfMemoryText;
    return error.what();
}

std::string TestMode::elapsedText(std::chrono::duration<double> elapsed) {
    char text[64];
    // "%.2f" with a point whatever the process locale: format the hundredths as integers.
    const double hundredths = elapsed.count() * 100.0;
    const auto rounded = static_cast<long long>(hundredths + 0.5);
    std::snprintf(text, sizeof text, "(%lld.%02lld s)", rounded / 100, rounded % 100);
    return text;
}

void TestMode::runHere(const std::string& path, std::ostream& out, const Services& services) {
    const auto fail = [&](const std::exception& error) { out << "FEL: " << describe(error) << '\n' << std::flush; };
    if (!services.isInstalled()) {
        out << "Hämtar modellen …\n" << std::flush;
        try {
            services.install();
        } catch (const std::exception& error) {
            return fail(error);
        }
    }
    std::vector<float> samples;
    try {
        samples = readSamples(path);
    } catch (const std::exception& error) {
        return fail(error);
    }
    const auto start = services.now();
    std::string text;
    try {
        text = services.transcribe(samples);
    } catch (const std::exception& error) {
        return fail(error);
    }
    const auto end = services.now();
    out << services.applyWordList(text) << '\n' << elapsedText(end - start) << '\n' << std::flush;
}

}  // namespace tamberlo
