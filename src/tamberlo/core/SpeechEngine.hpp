#pragma once
// The program's one road into the speech library: the batch recogniser built from the
// installed Lentavo model folder, loaded once per run and warmed up, turning 16 kHz mono
// samples into trimmed text.
//
//   auto& engine = SpeechEngine::shared();
//   engine.transcribeAsync(samples, postToMainThread, [](std::string text, std::exception_ptr error) { ... });
//
// The engine is serialised: one load or transcription at a time, and a load runs to its end
// before anything else starts, so the models are read at most once per run. The blocking
// operations may be called from any thread except the program's main thread; the asynchronous
// ones run on the engine's own worker thread and hand their completion to the caller's `post`,
// so it runs on the caller's thread. Failures: TamberloError notInstalled, or the library's
// errors passed on unchanged.

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sonwright {
class AsrManager;
}

namespace tamberlo {

class SpeechEngine {
public:
    // Runs a completion on the caller's thread (the main loop's queue, for instance).
    using Post = std::function<void(std::function<void()>)>;

    static constexpr std::size_t paddingSamples = 4800;   // 0.3 s of silence on each side
    static constexpr std::size_t minimumInput = 24000;    // 1.5 s
    static constexpr std::size_t warmUpSamples = 16000;   // 1 s of silence
    // The name of the engine's worker thread.
    static constexpr const char* workerName = "speech-engine";

    // Makes the calling thread a worker as the engine's own is: named workerName, with batch
    // scheduling, and the runtime's threads started from it (so scheduled alike) unless they run
    // already. The program's other threads then never wait for recognition to yield a processor.
    static void prepareWorkerThread();

    // The program's engine, over the model in LentavoModel::appSupport().
    static SpeechEngine& shared();

    // An engine over the model below `supportFolder()`, asked anew at each load.
    explicit SpeechEngine(std::function<std::filesystem::path()> supportFolder);
    ~SpeechEngine();
    SpeechEngine(const SpeechEngine&) = delete;
    SpeechEngine& operator=(const SpeechEngine&) = delete;

    // Loads the recogniser unless it is loaded: notInstalled without the marker, else the
    // library's loading errors (the engine then stays unloaded and tries again next time). The
    // warm-up's failure is ignored.
    void load();
    // The trimmed text of `samples` (16 kHz mono), loading first when needed. The word list is
    // not applied here.
    std::string transcribe(std::span<const float> samples);
    bool isLoaded() const;

    void loadAsync(Post post, std::function<void(std::exception_ptr error)> done);
    void transcribeAsync(std::vector<float> samples, Post post,
                         std::function<void(std::string text, std::exception_ptr error)> done);

    // 4800 zeros, the samples, 4800 zeros, then zeros up to 24000 samples in all.
    static std::vector<float> paddedInput(std::span<const float> samples);
    // `text` without leading and trailing Unicode white space and line breaks.
    static std::string trimmed(std::string_view text);

private:
    void loadLocked();
    void enqueue(std::function<void()> job);
    void runWorker(std::stop_token stop);

    std::function<std::filesystem::path()> supportFolder_;
    mutable std::mutex mutex_;  // held across each whole load or transcription
    std::shared_ptr<sonwright::AsrManager> asr_;

    std::mutex queueMutex_;
    std::condition_variable_any queueChanged_;
    std::deque<std::function<void()>> queue_;
    std::jthread worker_;
};

}  // namespace tamberlo
