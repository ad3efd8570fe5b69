#pragma once
// The per-transfer state of FileDownloader::streamDownload: writes the body of one HTTP
// answer straight into the partial file (appending on 206, from offset 0 otherwise), reports
// the growing byte count, and cancels the transfer when the stall watchdog sees too little
// progress in a window. A body that grows past the size promised for the file (the listed
// size, or what Content-Length or Content-Range announced) is stopped before the first byte
// beyond it is written. Internal to the file downloader.
//
// Three kinds of threads meet here: the transfer's thread (response, data, completion), the
// watchdog thread (ticks) and whichever thread cancels the caller. All state is behind one
// mutex, which is never held while calling out (callbacks, logger, cancel), but is held
// while a block is written to the file.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/HttpMessage.hpp"
#include "platform/HttpTransfer.hpp"
#include "sonwright/download/DownloadProgress.hpp"
#include "sonwright/download/StallWatchdog.hpp"

namespace sonwright {

class StreamingDownloadDelegate : public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    // Returning false from onResponse refuses the body: the transfer ends with ResumeRejected.
    using ResponseHook = std::function<bool(const platform::HttpResponse&)>;

    // Thrown by complete() when the response hook refused a partial answer.
    struct ResumeRejected {};

    // `expectedSize`: the file's listed size, 0 or less when unknown.
    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::int64_t expectedSize,
                              std::string path, std::int64_t minStallBytes, double stallWindow,
                              ByteProgressCallback onProgress, ResponseHook onResponse);
    ~StreamingDownloadDelegate();

    // Stores the transfer and starts the watchdog; false when the caller was cancelled first.
    // The delegate shares the transfer, so a late watchdog tick can still cancel it safely.
    bool attach(std::shared_ptr<platform::HttpTransfer> transfer);
    // The caller's cancellation: marks the transfer cancelled and cancels it.
    void cancelFromCaller();

    bool didReceiveResponse(const platform::HttpResponse& response);
    bool didReceiveData(const char* data, std::size_t size);
    // Ends the transfer: returns the response, or throws by precedence the stall, the write
    // error, a body longer than promised (DownloadError::sizeMismatch), a refused resume, the
    // transport error, or invalidResponse.
    platform::HttpResponse complete(const std::optional<platform::HttpResponse>& response,
                                    std::exception_ptr transportError);
    // One watchdog tick.
    void checkStall();

private:
    struct State {
        std::shared_ptr<platform::HttpTransfer> transfer;
        int handle = -1;
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool finished = false;
        std::optional<StallWatchdog::TimerId> watchdog;
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        bool resumeRejected = false;
        // Set when the body passed the promised size: the bytes it would have reached.
        std::optional<std::int64_t> overrun;
    };

    // The least of the promised sizes, or nullopt when nothing was promised. Under the lock.
    std::optional<std::int64_t> promisedSize() const;

    void failWrite(std::exception_ptr error);

    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::int64_t expectedSize_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const ByteProgressCallback onProgress_;
    const ResponseHook onResponse_;
    std::mutex mutex_;
    State state_;
};

}  // namespace sonwright
