#include "tamberlo/core/TestMode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <ostream>
#include <thread>

#include "sonwright/shared/AudioConverter.hpp"
#include "sonwright/shared/AudioConverterError.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/Recorder.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/TamberloError.hpp"
#include "tamberlo/core/Vocabulary.hpp"

namespace tamberlo {

TestMode::Services TestMode::Services::program() {
    Services services;
    services.isInstalled = [] { return LentavoModel::isInstalled(); };
    services.canDownload = [] { return LentavoModel::publishedRelease().has_value(); };
    services.install = [] { LentavoModel::install([](double) {}); };
    services.transcribe = [](std::span<const float> samples) { return SpeechEngine::shared().transcribe(samples); };
    services.applyWordList = [](const std::string& text) { return Vocabulary::apply(text); };
    services.now = [] { return std::chrono::steady_clock::now(); };
    return services;
}

bool TestMode::run(const std::string& path, std::ostream& out, std::ostream& errors, const Services& services) {
    // The work runs off the entry thread, which only waits for it.
    bool done = false;
    std::thread worker([&] { done = runHere(path, out, errors, services); });
    worker.join();
    return done;
}

std::vector<float> TestMode::readSamples(const std::filesystem::path& path) {
    // The library's reader: memory grows with what the file holds, not with what its header
    // claims, and rates or samples no speech audio has are refused by name.
    const sonwright::AudioConverter converter(Recorder::format());
    return converter.resampleAudioFile(std::filesystem::absolute(path));
}

namespace {

// The program's own words where it has them; the library's description otherwise.
std::string ownWords(const std::exception& error, const std::string& framing) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return TestMode::outOfMemoryText;
    if (dynamic_cast<const TamberloError*>(&error)) return error.what();
    return framing + error.what();
}

// Whether the file, or a folder on the way to it, is closed to this user: the audio reader's
// failure says nothing more precise than that the file could not be read as audio.
bool readingIsDenied(const std::filesystem::path& path) {
    // Without waiting for a writer, should it be a named pipe.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

}  // namespace

std::string TestMode::fileProblem(const std::filesystem::path& path, const std::exception& error) {
    const std::string name = "«" + path.string() + "»";
    if (readingIsDenied(path)) return "Du har inte behörighet att läsa filen " + name + ".";
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) return "Filen " + name + " finns inte.";
    if (std::filesystem::is_directory(path, ignored)) return name + " är en mapp, inte en ljudfil.";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return outOfMemoryText;
    const auto* audio = dynamic_cast<const sonwright::AudioConverterError*>(&error);
    using Kind = sonwright::AudioConverterErrorKind;
    switch (audio ? audio->kind() : Kind::fileReadFailed) {
        case Kind::fileReadFailed:
            return "Filen " + name + " kunde inte läsas som ljud. WAV, FLAC, Ogg och MP3 går bra, men inte M4A eller AAC.";
        case Kind::invalidSampleRate:
            return "Filen " + name + " har en samplingsfrekvens som inget tal har.";
        case Kind::inputTooLarge:
        case Kind::outputTooLarge:
            return "Filen " + name + " är för lång för att skrivas ut i ett svep.";
        case Kind::nonFiniteSamples:
            return "Filen " + name + " innehåller värden som inte är ljud.";
        default:
            return "Ljudet i " + name + " kunde inte omvandlas.";
    }
}

std::string TestMode::installProblem(const std::exception& error) {
    return ownWords(error, "Modellen kunde inte hämtas: ");
}

std::string TestMode::transcriptionProblem(const std::exception& error) {
    return ownWords(error, "Taligenkänningen misslyckades: ");
}

std::string TestMode::elapsedText(std::chrono::duration<double> elapsed) {
    char text[64];
    // "%.2f" with a point whatever the process locale: format the hundredths as integers.
    const double hundredths = elapsed.count() * 100.0;
    const auto rounded = static_cast<long long>(hundredths + 0.5);
    std::snprintf(text, sizeof text, "(%lld.%02lld s)", rounded / 100, rounded % 100);
    return text;
}

bool TestMode::runHere(const std::string& path, std::ostream& out, std::ostream& errors,
                       const Services& services) {
    const auto fail = [&](const std::string& problem) {
        errors << "FEL: " << problem << '\n' << std::flush;
        return false;
    };
    std::vector<float> samples;
    try {
        samples = readSamples(path);
    } catch (const std::exception& error) {
        return fail(fileProblem(path, error));
    }
    if (!services.isInstalled()) {
        // Nothing would be fetched: the build has no release to fetch.
        if (services.canDownload && !services.canDownload()) return fail(LentavoModel::unpinnedReleaseText);
        out << "Hämtar modellen …\n" << std::flush;
        try {
            services.install();
        } catch (const std::exception& error) {
            return fail(installProblem(error));
        }
    }
    const auto start = services.now();
    std::string text;
    try {
        text = services.transcribe(samples);
    } catch (const std::exception& error) {
        return fail(transcriptionProblem(error));
    }
    const auto end = services.now();
    out << services.applyWordList(text) << '\n' << elapsedText(end - start) << '\n' << std::flush;
    return true;
}

}  // namespace tamberlo
