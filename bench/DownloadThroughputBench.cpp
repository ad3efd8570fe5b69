// Loopback download throughput of FileDownloader::ensure (partial file, validator side file,
// validation, move into place) against a bare libcurl transfer of the same file to disk,
// both measured in the same run. The counter "ratio" is bare time / our time (1.0: as fast).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/LogSink.hpp"
#include "sonwright/download/FileDownloader.hpp"
#include "sonwright/download/ModelRegistry.hpp"
#include "support/LoopbackHttpServer.hpp"
#include "support/TemporaryDirectory.hpp"

namespace fs = std::filesystem;

namespace {

// 64 MiB, or 67,108,864 bytes; the download below is told to expect exactly this size, so it must
// match the served body.
constexpr std::size_t fileSize = 64u << 20;

std::shared_ptr<const std::string> payload() {
    // Built on the first call and shared afterwards, so filling the buffer is a one-time cost.
    static const auto bytes = [] {
        auto text = std::make_shared<std::string>(fileSize, '\0');
        // The cast keeps bits 24 to 31 of the product: i = 1 gives 0x9E3779B1 and so byte 0x9E, i
        // = 2 gives 0x3C.
        for (std::size_t i = 0; i < fileSize; ++i) (*text)[i] = static_cast<char>((i * 2654435761u) >> 24);
        return std::shared_ptr<const std::string>(text);
    }();
    return bytes;
}

// libcurl aborts the transfer unless this returns the number of bytes it handed over, so the item
// count from fwrite is multiplied by the item size.
std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

double bareCurl(const std::string& url, const fs::path& target) {
    const auto start = std::chrono::steady_clock::now();
    std::FILE* file = std::fopen(target.c_str(), "wb");
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty string turns proxies off even if the environment sets one, which keeps the transfer
    // on loopback.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
    const auto result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    // Closing before the clock is read counts the flush of buffered data, and closing before the
    // check releases the file when the transfer failed.
    std::fclose(file);
    if (result != CURLE_OK) throw std::runtime_error("bare transfer failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LoopbackDownloadVersusBareCurl(benchmark::State& state) {
    platform::LogSink::exchange(std::make_shared<platform::MemoryLogSink>());
    testsupport::LoopbackHttpServer server;
    // The request is ignored: both sides get the same body and the same ETag on every pass.
    server.setHandler([](const auto&) {
        testsupport::LoopbackHttpServer::Reply reply;
        reply.headers = {{"ETag", "\"bench\""}};
        reply.body = payload();
        return reply;
    });
    testsupport::TemporaryDirectory dir;
    sonwright::ModelRegistry::setBaseURL(server.baseURL());
    const auto url = server.baseURL() + "/Marrowfield/bench/resolve/main/model.bin";
    const sonwright::DownloadConfig config{1800.0, 1'048'576, 120.0, 4};

    double bareSeconds = 0;
    double ourSeconds = 0;
    for (auto _ : state) {
        bareSeconds += bareCurl(url, dir / "bare.bin");
        // Each pass starts without a file at the target; on the first there is nothing to remove,
        // which is not an error. The removal stays outside the timed span.
        fs::remove(dir / "model.bin");
        const auto start = std::chrono::steady_clock::now();
        sonwright::FileDownloader::ensure({"model.bin", static_cast<std::int64_t>(fileSize)}, "Marrowfield/bench",
                                          dir / "model.bin", "main", std::nullopt, config, platform::HttpSessionConfiguration{});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ourSeconds += seconds;
        // Only this span counts as the iteration's time, so the bare transfer doesn't inflate it.
        state.SetIterationTime(seconds);
    }
    state.counters["ratio"] = bareSeconds / ourSeconds;
    // Eight passes move 512 MiB, so a total of 0.5 s would give 1024.
    state.counters["bare_MiBps"] = static_cast<double>(state.iterations()) * fileSize / (1 << 20) / bareSeconds;
    state.counters["ours_MiBps"] = static_cast<double>(state.iterations()) * fileSize / (1 << 20) / ourSeconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fileSize));
}

BENCHMARK(BM_LoopbackDownloadVersusBareCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
