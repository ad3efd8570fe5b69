// The preparation phase of an offline run and the process… entry points: segmentation and
// embedding extraction run on two worker threads joined by a channel of windows, so early
// windows are embedded while later ones are still being segmented.

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/Channel.hpp"
#include "platform/ScopeExit.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizationError.hpp"
#include "sonwright/diarizer/offline/OfflineDiarizerManager.hpp"
#include "sonwright/diarizer/offline/OfflineEmbeddingExtractor.hpp"
#include "sonwright/diarizer/offline/OfflineSegmentationProcessor.hpp"
#include "sonwright/diarizer/offline/PLDATransform.hpp"
#include "sonwright/shared/AudioSampleSource.hpp"
#include "sonwright/shared/AudioSourceFactory.hpp"
#include "sonwright/shared/Elapsed.hpp"
#include "sonwright/shared/NumberText.hpp"

namespace sonwright {

namespace {

using Clock = std::chrono::steady_clock;

// The shared state of one preparation's two workers: the first failure, which stops the
// other worker and ends the window channel with that error.
class WorkerGroup {
public:
    // Forwards the caller's stop into the group's own source, so a worker watches one token for
    // both cancellation and the failure of its partner. If the caller has already asked to stop,
    // the callback runs right here in the constructor.
    explicit WorkerGroup(std::stop_token callerStop)
        : forwardCallerStop_(std::move(callerStop), [this] { stop_.request_stop(); }) {}

    std::stop_token token() const { return stop_.get_token(); }
    platform::Channel<SegmentationChunk>& windows() { return windows_; }

    // Stores the error before requesting the stop: the other worker may answer the stop with a
    // cancellation error of its own, which must arrive second so that results() reports the cause.
    // The lock is released first because request_stop runs registered callbacks on this thread.
    void fail(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!firstError_) firstError_ = error;
        }
        stop_.request_stop();
        windows_.fail(std::move(error));
    }

    // The type held by the variant picks the keep() overload, which relies on the lock taken here.
    void deliver(OfflinePreparationWorkerResult result) {
        std::lock_guard lock(mutex_);
        std::visit([this](auto&& value) { keep(std::move(value)); }, std::move(result.value));
    }

    // After both workers have ended: the first error, else both results.
    std::pair<OfflinePreparationWorkerResult::Segmentation, OfflinePreparationWorkerResult::Embeddings> results() {
        std::lock_guard lock(mutex_);
        // An error wins even when the other worker delivered its result.
        if (firstError_) std::rethrow_exception(firstError_);
        if (!segmentation_ || !embeddings_) {
            throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
        }
        // Moves the stored values out, so this is good for one call.
        return {std::move(*segmentation_), std::move(*embeddings_)};
    }

private:
    void keep(OfflinePreparationWorkerResult::Segmentation value) { segmentation_ = std::move(value); }
    void keep(OfflinePreparationWorkerResult::Embeddings value) { embeddings_ = std::move(value); }

    // Declared before forwardCallerStop_, whose callback uses it: it must exist when the callback
    // is registered and outlive its removal.
    std::stop_source stop_;
    std::stop_callback<std::function<void()>> forwardCallerStop_;
    platform::Channel<SegmentationChunk> windows_;
    std::mutex mutex_;
    std::exception_ptr firstError_;
    std::optional<OfflinePreparationWorkerResult::Segmentation> segmentation_;
    std::optional<OfflinePreparationWorkerResult::Embeddings> embeddings_;
};

}  // namespace

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds, const ProgressCallback& progressCallback,
                                                    std::stop_token stop) {
    config_.validate();
    if (!audioSource) throw OfflineDiarizationError::processingFailed("No audio source given");
    // It enters the stage timings, whose totals must stay numbers.
    if (!std::isfinite(audioLoadingSeconds) || audioLoadingSeconds < 0.0) {
        throw OfflineDiarizationError::processingFailed("Audio loading time must be a finite number of seconds, not below 0: " +
                                                        NumberText::shortest(audioLoadingSeconds));
    }
    if (!models_) prepareModels();
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");

    // The run's own copies: installing other models later does not disturb it.
    const OfflineDiarizerModels models = *models_;
    const OfflineDiarizerConfig config = config_;
    // Taken after the models are loaded, so the wall time leaves loading out.
    const auto started = Clock::now();
    const auto step = config.samplesPerStep();
    // Rounded up and used for progress only: 100 samples at a step of 30 give (100 + 29) / 30 = 4
    // windows, and an empty source still counts as 1.
    const std::int64_t expectedWindows = std::max<std::int64_t>(1, (audioSource->sampleCount() + step - 1) / step);

    WorkerGroup group(std::move(stop));
    const auto token = group.token();
    // The workers read through this reference; the owning pointer moves into the result only after
    // both are joined.
    const AudioSampleSource& source = *audioSource;

    auto segmentationWork = [&] {
        // Everything is caught here, since an exception that leaves a thread's function ends the
        // process.
        try {
            const OfflineSegmentationProcessor processor;
            const auto workerStarted = Clock::now();
            auto output = processor.process(
                source, *models.segmentationModel, config,
                [&](const SegmentationChunk& chunk) {
                    // Runs while prepare() is blocked joining, so the callback is called on a
                    // thread other than the caller's.
                    if (progressCallback) progressCallback(chunk.chunkIndex + 1, expectedWindows);
                    // When the channel does not take the chunk, the processor is told to stop
                    // instead of segmenting windows that nobody will embed.
                    return group.windows().send(chunk) ? SegmentationChunkContinuation::proceed
                                                       : SegmentationChunkContinuation::stop;
                },
                token);
            // Marks the end of the windows; without it the embedding worker would go on waiting
            // for another one and the join below would not return.
            group.windows().finish();
            group.deliver({OfflinePreparationWorkerResult::Segmentation{std::move(output), secondsSince(workerStarted)}});
        } catch (...) {
            group.fail(std::current_exception());
        }
    };
    auto embeddingWork = [&] {
        try {
            // Built inside the try, so a model that fails to bind becomes the group's error and
            // stops the segmentation too.
            const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
            // The span measured from here includes waiting for windows, so the two workers'
            // seconds overlap and can add up to more than the wall time.
            const auto workerStarted = Clock::now();
            auto embeddings = extractor.extractEmbeddings(source, group.windows(), token);
            group.deliver({OfflinePreparationWorkerResult::Embeddings{std::move(embeddings), secondsSince(workerStarted)}});
        } catch (...) {
            group.fail(std::current_exception());
        }
    };
    {
        // Leaving this block joins both threads, the embedding worker first. That must happen
        // before results() is read and while the locals captured by reference still exist.
        std::jthread segmentationWorker(segmentationWork);
        std::jthread embeddingWorker;
        try {
            embeddingWorker = std::jthread(embeddingWork);
        } catch (...) {
            // The first worker is stopped before it is joined.
            group.fail(std::current_exception());
            // Unwinding joins the segmentation worker, and the caller gets the thread creation
            // error directly, without results().
            throw;
        }
    }
    auto [segmentation, embeddings] = group.results();

    logger_.debug("Segmentation completed in " + NumberText::shortest(segmentation.seconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.embeddings.size()) + " vectors in " +
                  NumberText::shortest(embeddings.seconds) + "s (async)");

    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation.output);
    prepared.timedEmbeddings = std::move(embeddings.embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentation.seconds;
    prepared.embeddingExtractionSeconds = embeddings.seconds;
    prepared.prepareWallSeconds = secondsSince(started);
    return prepared;
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                    std::stop_token stop) {
    // The samples are already in memory, so the loading time is 0.
    return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback,
                   std::move(stop));
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    // The stop request reaches the preparation only; cluster() is called without a token.
    return cluster(prepare(std::move(audio), progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, std::move(stop)));
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile,
                                                  const ProgressCallback& progressCallback, std::stop_token stop) {
    const AudioSourceFactory factory;
    auto converted = factory.makeDiskBackedSource(audioFile, config_.segmentation.sampleRate);
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(converted.source));
    // Declared before the work starts, so the temporary audio is removed once clustering has
    // returned and also when a step throws, whoever else still holds the source.
    const platform::ScopeExit removeTemporary([&] { source->cleanup(); });
    return cluster(prepare(source, converted.loadDuration, progressCallback, std::move(stop)));
}

}  // namespace sonwright
