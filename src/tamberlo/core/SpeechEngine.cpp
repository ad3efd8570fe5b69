#include "tamberlo/core/SpeechEngine.hpp"

#include <pthread.h>
#include <sched.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "coreml/mil/ThreadPool.hpp"
#include "sonwright/asr/parakeet/ASRConfig.hpp"
#include "sonwright/asr/parakeet/tdt/AsrManager.hpp"
#include "sonwright/asr/parakeet/tdt/AsrModels.hpp"
#include "sonwright/asr/parakeet/tdt/decoder/TdtDecoderState.hpp"
#include "sonwright/shared/SentencePieceWords.hpp"
#include "tamberlo/core/LentavoModel.hpp"
#include "tamberlo/core/TamberloError.hpp"

namespace tamberlo {

SpeechEngine& SpeechEngine::shared() {
    static SpeechEngine engine([] { return LentavoModel::appSupport(); });
    return engine;
}

SpeechEngine::SpeechEngine(std::function<std::filesystem::path()> supportFolder)
    : supportFolder_(std::move(supportFolder)), worker_([this](std::stop_token stop) { runWorker(stop); }) {}

SpeechEngine::~SpeechEngine() {
    worker_.request_stop();
    queueChanged_.notify_all();
}

bool SpeechEngine::isLoaded() const {
    std::lock_guard lock(mutex_);
    return asr_ != nullptr;
}

void SpeechEngine::load() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

void SpeechEngine::loadLocked() {
    if (asr_) return;
    const auto support = supportFolder_();
    if (!LentavoModel::isInstalled(support)) throw TamberloError::notInstalled();
    // The library's one entry: the installed v3 folder with its default configuration and int8
    // encoder, then a recogniser with the default settings.
    auto models = sonwright::AsrModels::loadLocal(LentavoModel::modelFolder(support), sonwright::AsrModelVersion::v3,
                                                  std::nullopt, sonwright::ParakeetEncoderPrecision::int8, std::nullopt);
    auto asr = std::make_shared<sonwright::AsrManager>(sonwright::ASRConfig::defaultConfig(), std::nullopt);
    asr->loadModels(std::move(models));
    // One run on a second of silence, so that the first dictation meets a recogniser that has
    // already run. Its outcome does not matter.
    try {
        const std::vector<float> silence(warmUpSamples, 0.0f);
        auto state = sonwright::TdtDecoderState::make(2);
        (void)asr->transcribe(silence, state, std::nullopt);
    } catch (const std::exception&) {
    }
    asr_ = std::move(asr);
}

std::string SpeechEngine::transcribe(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (!asr_) throw TamberloError::notInstalled();
    const auto input = paddedInput(samples);
    // A fresh state for every utterance: nothing carries over from the one before.
    auto state = sonwright::TdtDecoderState::make(2);
    const auto result = asr_->transcribe(input, state, std::nullopt);
    return trimmed(result.text);
}

void SpeechEngine::loadAsync(Post post, std::function<void(std::exception_ptr)> done) {
    enqueue([this, post = std::move(post), done = std::move(done)] {
        std::exception_ptr error;
        try {
            load();
        } catch (...) {
            error = std::current_exception();
        }
        post([done, error] { done(error); });
    });
}

void SpeechEngine::transcribeAsync(std::vector<float> samples, Post post,
                                   std::function<void(std::string, std::exception_ptr)> done) {
    enqueue([this, samples = std::move(samples), post = std::move(post), done = std::move(done)] {
        std::string text;
        std::exception_ptr error;
        try {
            text = transcribe(samples);
        } catch (...) {
            error = std::current_exception();
        }
        post([done, text = std::move(text), error] { done(text, error); });
    });
}

void SpeechEngine::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(job));
    }
    queueChanged_.notify_one();
}

void SpeechEngine::prepareWorkerThread() {
    pthread_setname_np(pthread_self(), workerName);
    // Recognising keeps every processor busy for a while after each dictation. Batch scheduling
    // leaves the recogniser its share of the processors, but a thread that wakes up (the key
    // listener's, the sound server's, the microphone's) no longer waits for it to yield: the next
    // press opens the microphone while the last text is still being recognised. Threads inherit
    // it from the thread that starts them.
    const sched_param none{};
    sched_setscheduler(0, SCHED_BATCH, &none);
    coreml::ThreadPool::shared();
}

void SpeechEngine::runWorker(std::stop_token stop) {
    prepareWorkerThread();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(queueMutex_);
            if (!queueChanged_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

std::vector<float> SpeechEngine::paddedInput(std::span<const float> samples) {
    std::vector<float> input;
    input.reserve(std::max(samples.size() + 2 * paddingSamples, minimumInput));
    input.assign(paddingSamples, 0.0f);
    input.insert(input.end(), samples.begin(), samples.end());
    input.resize(input.size() + paddingSamples, 0.0f);
    if (input.size() < minimumInput) input.resize(minimumInput, 0.0f);
    return input;
}

std::string SpeechEngine::trimmed(std::string_view text) {
    // Through UTF-16 first, so that invalid UTF-8 comes out as U+FFFD and what is pasted is
    // always valid text.
    std::string valid;
    icu::UnicodeString::fromUTF8(text).toUTF8String(valid);
    return std::string(sonwright::SentencePieceWords::trimming(
        valid, [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }));
}

}  // namespace tamberlo
