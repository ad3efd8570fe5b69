#pragma once
// The developer option "--test <file>": the whole recognition chain without any window.
// Reads and converts the audio file to 16 kHz mono, installs the model when it is missing,
// transcribes the audio, applies the word list and prints the text and "(x.xx s)", the time the
// transcription took (including the first load of the recogniser). The file is read first, so
// that a wrong path fails at once rather than after the model's download. Every failure prints
// one Swedish line "FEL: <what went wrong>" on the error stream and the run reports failure, so
// that the process ends with a status other than 0. Nothing is written to the log or the history, and the
// word-list file is not created.

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace tamberlo {

class TestMode {
public:
    // What the mode uses of the rest of the program; the defaults are the program's own.
    struct Services {
        std::function<bool()> isInstalled;
        // Whether this build knows a release to download (the notice is printed only then).
        std::function<bool()> canDownload;
        std::function<void()> install;  // with a progress report that does nothing
        std::function<std::string(std::span<const float> samples)> transcribe;
        std::function<std::string(const std::string& text)> applyWordList;
        std::function<std::chrono::steady_clock::time_point()> now;

        static Services program();
    };

    // Runs the mode on its own thread and waits for it; all output is written when it returns:
    // the text, the time and the download notice to `out`, the "FEL:" line to `errors`.
    // True when the text was printed.
    static bool run(const std::string& path, std::ostream& out, std::ostream& errors,
                    const Services& services = Services::program());

    // Printed after "FEL: " when memory ran out, in place of the runtime's own word.
    static constexpr const char* outOfMemoryText = "Minnet räckte inte till.";

    // The file's channels mixed and converted to 16 kHz mono float by the library's converter.
    // Throws sonwright::AudioConverterError (a file that cannot be read, a rate no speech audio
    // has, a sample that is not a finite number, a result too long for one conversion).
    static std::vector<float> readSamples(const std::filesystem::path& path);

    // What the "FEL:" line says when the audio file at `path` could not be read, the model could
    // not be installed, or the transcription failed with `error`.
    static std::string fileProblem(const std::filesystem::path& path, const std::exception& error);
    static std::string installProblem(const std::exception& error);
    static std::string transcriptionProblem(const std::exception& error);

    // "(1.84 s)"
    static std::string elapsedText(std::chrono::duration<double> elapsed);

private:
    static bool runHere(const std::string& path, std::ostream& out, std::ostream& errors, const Services& services);
};

}  // namespace tamberlo
