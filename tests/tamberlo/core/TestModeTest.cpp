/*
 * Runs the command-line transcription mode from an audio path to the printed lines and the success
 * flag. Program ties the mode's services to a loopback model repository, an engine on tiny models,
 * a word list in a temporary support folder and a fake clock, and it captures both output streams.
 * The first run in a fresh folder installs the model, and later runs find it there. Other tests
 * swap single services or feed broken files to pin which step refuses and what line the user sees.
 */
#include "tamberlo/core/TestMode.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <sstream>

#include "LentavoRepository.hpp"
#include "support/AudioFixtures.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TinyTdtModels.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/core/TamberloError.hpp"
#include "tamberlo/core/Vocabulary.hpp"

using tamberlo::LentavoModel;
using tamberlo::SpeechEngine;
using tamberlo::TestMode;
using tamberlo::Vocabulary;
using testsupport::LentavoRepository;
using testsupport::TemporaryDirectory;
using testsupport::TinyTdtCodec;

namespace {

// The program's services over a support folder of the test's own, with a clock that says each
// transcription took 1.8437 s.
struct Program {
    // The repository is kept by reference and must outlive the Program, so the tests declare it
    // first.
    explicit Program(LentavoRepository& repository) : repository(repository) {}

    TestMode::Services services() {
        // The lambdas capture this, so the services may be used only while the Program lives and
        // stays at the same address.
        TestMode::Services services;
        // Looks in the same folder that install writes to. That is how a second run on the same
        // Program finds the model and skips the download.
        services.isInstalled = [this] { return LentavoModel::isInstalled(support.path()); };
        services.canDownload = [] { return true; };
        services.install = [this] {
            LentavoModel::install(repository.release(), [](double) {}, repository.options(), support.path());
        };
        services.transcribe = [this](std::span<const float> samples) { return engine.transcribe(samples); };
        services.applyWordList = [this](const std::string& text) {
            return Vocabulary::apply(text, support / "ordlista.txt");
        };
        // Odd calls give 0 and even calls 1,843,700 µs, so a pair of calls is 1.8437 s apart. A
        // run that prints a time must read the clock exactly twice: a single extra read would swap
        // start and end for the next run on the same Program.
        services.now = [this] {
            ticks += 1;
            return std::chrono::steady_clock::time_point(std::chrono::microseconds(ticks % 2 ? 0 : 1843700));
        };
        return services;
    }

    // What the run wrote to standard output, then what it wrote to standard error.
    std::string run(const std::string& path) {
        // Separate streams let a test tell text from errors. Joining them afterwards loses the
        // order in which the two were written, so the result is standard output first whatever the
        // timing.
        std::ostringstream out, errors;
        succeeded = TestMode::run(path, out, errors, services());
        printed = out.str();
        return printed + errors.str();
    }

    LentavoRepository& repository;
    TemporaryDirectory support;
    // Declared after support because its callback reads that folder. Members are destroyed in
    // reverse, so the engine goes before the folder does.
    SpeechEngine engine{[this] { return support.path(); }};
    int ticks = 0;
    bool succeeded = false;
    std::string printed;  // standard output alone
};

}  // namespace

TEST(TestMode, InstallsTheModelThenPrintsTheTextWithTheWordListAndTheTime) {
    LentavoRepository repository;
    Program program(repository);
    // The second rule's $1 must come out as those two characters and not as a reference to a
    // matched group. Token 4 has no rule and stays "w4".
    TemporaryDirectory files;
    // Token 2 is heard as "w2"; the word list writes it as "Hej".
    program.support.writeFile("ordlista.txt", "w2 => Hej\nw6 => $1");
    const auto wav = files / "kodat.wav";
    testsupport::writeAudioFile(wav, TinyTdtCodec::speak({2, 4, 6}, 32000), 1, 16000);

    EXPECT_EQ(program.run(wav.string()), "Hämtar modellen …\nHej w4 $1\n(1.84 s)\n");
    EXPECT_TRUE(program.succeeded);
    EXPECT_TRUE(LentavoModel::isInstalled(program.support.path()));
    // Installed now: the text comes first.
    EXPECT_EQ(program.run(wav.string()), "Hej w4 $1\n(1.84 s)\n");
    // No speech: an empty line, then the time.
    const auto silence = files / "tyst.wav";
    // 16,000 zero samples at 16,000 Hz are one second of silence: valid audio, so the run succeeds
    // with an empty text and is not an error.
    testsupport::writeAudioFile(silence, std::vector<float>(16000, 0.0f), 1, 16000);
    EXPECT_EQ(program.run(silence.string()), "\n(1.84 s)\n");
}

TEST(TestMode, AFileThatCannotBeReadFailsAtOnceInOneSwedishLine) {
    LentavoRepository repository;
    Program program(repository);  // no model: a wrong file fails before any download
    TemporaryDirectory files;
    const auto missing = files / "finns-inte.wav";
    // An M4A file's first box: a container the audio reader does not know.
    const auto m4a = files.writeFile("röst.m4a", std::string("\0\0\0\x20" "ftypM4A \0\0\0\0M4A mp42isom\0\0\0\0", 32));
    const auto garbage = files.writeFile("trasig.wav", "inte ljud");
    // Four reasons to refuse a path: it does not exist, it is a container the reader lacks, it is
    // no audio at all, or it is a folder. The lines quote the whole path as it was given.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {missing, "FEL: Filen «" + missing.string() + "» finns inte.\n"},
        {m4a, "FEL: Filen «" + m4a.string() +
                  "» kunde inte läsas som ljud. WAV, FLAC, Ogg och MP3 går bra, men inte M4A eller AAC.\n"},
        {garbage, "FEL: Filen «" + garbage.string() +
                      "» kunde inte läsas som ljud. WAV, FLAC, Ogg och MP3 går bra, men inte M4A eller AAC.\n"},
        {files.path(), "FEL: «" + files.path().string() + "» är en mapp, inte en ljudfil.\n"},
    };
    for (const auto& [path, line] : cases) {
        // Starts from true, so the check below can pass only if this run reported failure.
        program.succeeded = true;
        EXPECT_EQ(program.run(path.string()), line);
        EXPECT_FALSE(program.succeeded);
        EXPECT_EQ(program.printed, "") << "the error goes to standard error";
    }
    EXPECT_FALSE(LentavoModel::isInstalled(program.support.path()));
    // The Program has no model, so a run that went on to the install step would have left requests
    // on the server. An empty list proves the file is checked first.
    EXPECT_TRUE(repository.server().requests().empty()) << "nothing was downloaded";
}

// The audio reader says only that it could not read the file; the line says why: the file, or
// a folder on the way to it, is closed to the user.
TEST(TestMode, AFileTheUserMayNotReadSaysSoInOneSwedishLine) {
    namespace fs = std::filesystem;
    // Both files get valid audio before anything is closed, so the permissions are the only reason
    // left to refuse them. The order matters: once the folder is closed, an ordinary user could
    // not create the file inside it.
    TemporaryDirectory files;
    const auto closedFile = files / "hemlig.wav";
    const auto closedFolder = files / "låst";
    const auto inside = closedFolder / "röst.wav";
    fs::create_directory(closedFolder);
    for (const auto& wav : {closedFile, inside}) testsupport::writeAudioFile(wav, std::vector<float>(1600, 0.0f), 1, 16000);
    // The child below may continue as another user, who must be able to pass through the outer
    // folder. Otherwise the refusal would come from there and not from the closed file or folder
    // under test.
    fs::permissions(files.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(closedFile, fs::perms::none);
    fs::permissions(closedFolder, fs::perms::none);
    for (const auto& path : {closedFile, inside}) {
        SCOPED_TRACE(path.string());
        const std::string expected = "FEL: Du har inte behörighet att läsa filen «" + path.string() + "».\n";
        // The statement runs in a child process, so giving up root does not touch the rest of the
        // tests. The group changes before the user, since an ordinary user may no longer change
        // groups. Exit code 3 means the switch failed, 1 that the result or output was wrong, 0
        // that all held. The services are left at their defaults because the file must be refused
        // before any is needed.
        EXPECT_EXIT(
            {
                // Root reads whatever the permissions say: the run goes on as an ordinary user.
                if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
                std::ostringstream out;
                std::ostringstream errors;
                const bool done = TestMode::run(path.string(), out, errors, TestMode::Services{});
                std::cerr << out.str() << errors.str() << std::flush;
                std::_Exit(!done && out.str().empty() && errors.str() == expected ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    // Removing a folder's contents needs rights on the folder itself, so it is opened again for
    // the cleanup. The closed file can stay closed, because its own mode does not matter for
    // deletion.
    fs::permissions(closedFolder, fs::perms::owner_all);
}

TEST(TestMode, AFailedInstallPrintsTheNoticeAndOneErrorLine) {
    LentavoRepository repository;
    // With 404 for each request the install stops at a file it cannot fetch, and the expected line
    // names that file.
    repository.server().setHandler([](const auto&) { return testsupport::LoopbackHttpServer::Reply::withStatus(404); });
    Program program(repository);
    TemporaryDirectory files;
    const auto wav = files / "tal.wav";
    testsupport::writeAudioFile(wav, std::vector<float>(16000, 0.0f), 1, 16000);
    EXPECT_EQ(program.run(wav.string()),
              "Hämtar modellen …\nFEL: Kunde inte hämta Decoder.mlpackage/Data/com.apple.CoreML/model.mlmodel (HTTP 404).\n");
    // The notice goes to standard output before the install is tried, and only the error goes to
    // standard error.
    EXPECT_EQ(program.printed, "Hämtar modellen …\n");
    EXPECT_FALSE(program.succeeded);
}

TEST(TestMode, ABuildWithoutAReleaseToFetchSaysSoWithoutTheDownloadNotice) {
    LentavoRepository repository;
    Program program(repository);
    TemporaryDirectory files;
    const auto wav = files / "tal.wav";
    testsupport::writeAudioFile(wav, std::vector<float>(16000, 0.0f), 1, 16000);
    // Starts from the working services and changes one answer. The model is missing, so the run
    // must ask canDownload before it prints the notice or calls install.
    auto services = program.services();
    services.canDownload = [] { return false; };
    std::ostringstream out, errors;
    EXPECT_FALSE(TestMode::run(wav.string(), out, errors, services));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(errors.str(), std::string("FEL: ") + LentavoModel::unpinnedReleaseText + "\n");
    EXPECT_TRUE(repository.server().requests().empty());
}

TEST(TestMode, ConvertsStereoFilesToSixteenKilohertzMono) {
    TemporaryDirectory files;
    const auto wav = files / "stereo.wav";
    testsupport::writeAudioFile(wav, testsupport::sine(440.0, 44100, 44100, 2), 2, 44100);
    const auto samples = TestMode::readSamples(wav);
    // One second at 44,100 Hz becomes about 16,000 samples at 16,000 Hz; the tolerance of 2 allows
    // for rounding at the ends. Channels left interleaved would give about 32,000.
    EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 2.0);
}

// Files whose header lies: the mode reads what the file holds, and every refusal is one
// Swedish-framed line, never the runtime's "std::bad_alloc".
TEST(TestMode, HeadersThatLieEndInTheTextOrInOneLine) {
    LentavoRepository repository;
    Program program(repository);
    // This marker file is enough for isInstalled to say yes, so the runs go straight to the
    // replaced transcribe and no notice is printed.
    program.support.writeFile("lentavo-sv/.klar", "");
    TemporaryDirectory files;
    std::vector<std::span<const float>::size_type> heard;
    auto services = program.services();
    // Notes the length of what reaches the recogniser. A file refused while it is read adds no
    // entry.
    services.transcribe = [&heard](std::span<const float> samples) {
        heard.push_back(samples.size());
        return std::string("text");
    };
    // Holds services by reference, so replacing transcribe further down takes effect at the next
    // run.
    const auto run = [&](const std::filesystem::path& path) {
        std::ostringstream out, errors;
        TestMode::run(path.string(), out, errors, services);
        return out.str() + errors.str();
    };

    const auto flac = files / "ljuger.flac";
    testsupport::writeAudioFile(flac, testsupport::sine(440, 16000, 16000), 1, 16000, testsupport::AudioFileKind::flac16);
    // The header now claims 4,294,967,295 frames while the file holds 16,000. Reserving memory for
    // the claim would take about 17 GB as floats, so the length must come from the frames really
    // read.
    testsupport::setFlacTotalFrames(flac, 0xFFFF'FFFFull);
    EXPECT_EQ(run(flac), "text\n(1.84 s)\n");
    EXPECT_EQ(heard, (std::vector<std::size_t>{16000}));

    const auto oneHertz = files / "en-hertz.wav";
    // 40,000 bytes of 16-bit samples are 20,000 samples. At 1 Hz that is 20,000 seconds, which
    // would grow to 320 million samples at 16,000 Hz, so the rate is refused before any
    // conversion.
    testsupport::writeRawWav(oneHertz, 1, 1, 16, false, std::string(40'000, '\0'));
    auto notFloat = testsupport::sine(440, 16000, 1600);
    // A single NaN among 1,600 samples is enough to refuse the file. It has to be written as a
    // float WAV, since 16-bit samples cannot hold NaN.
    notFloat[7] = std::nanf("");
    const auto nan = files / "nan.wav";
    testsupport::writeAudioFile(nan, notFloat, 1, 16000, testsupport::AudioFileKind::wavFloat);
    for (const auto& [path, words] : {std::pair{oneHertz, std::string("har en samplingsfrekvens som inget tal har")},
                                      std::pair{nan, std::string("innehåller värden som inte är ljud")}}) {
        const auto output = run(path);
        // rfind from position 0 can match only at the very start, so this checks the prefix. With
        // exactly one newline in the output as well, nothing but the error line was printed.
        EXPECT_EQ(output.rfind("FEL: ", 0), 0u) << output;
        EXPECT_NE(output.find(words), std::string::npos) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    }
    // Still only the FLAC file: both refusals came before transcribe was called.
    EXPECT_EQ(heard.size(), 1u);

    // Three kinds of failure take three forms. Running out of memory gets a fixed text, another
    // standard exception has its message put after a Swedish introduction, and the program's own
    // error is already a full sentence and is printed as it is.
    services.transcribe = [](std::span<const float>) -> std::string { throw std::bad_alloc(); };
    EXPECT_EQ(run(flac), "FEL: Minnet räckte inte till.\n");
    services.transcribe = [](std::span<const float>) -> std::string { throw std::runtime_error("bad model"); };
    EXPECT_EQ(run(flac), "FEL: Taligenkänningen misslyckades: bad model\n");
    services.transcribe = [](std::span<const float>) -> std::string { throw tamberlo::TamberloError::notInstalled(); };
    EXPECT_EQ(run(flac), "FEL: Brusks modell är inte hämtad än.\n");
}

TEST(TestMode, PrintsTheTimeWithTwoDecimals) {
    EXPECT_EQ(TestMode::elapsedText(std::chrono::duration<double>(1.8437)), "(1.84 s)");
    EXPECT_EQ(TestMode::elapsedText(std::chrono::duration<double>(0.0)), "(0.00 s)");
    // This value shows that the text is rounded and not cut: 12.345678 gives 12.35, where cutting
    // would give 12.34.
    EXPECT_EQ(TestMode::elapsedText(std::chrono::duration<double>(12.345678)), "(12.35 s)");
}
