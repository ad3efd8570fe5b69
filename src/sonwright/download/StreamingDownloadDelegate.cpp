/*
 * Streams one HTTP body into a file while watching for stalls, write errors and oversized bodies.
 * attach stores the transfer, didReceiveResponse opens and positions the file, didReceiveData
 * appends blocks, and complete closes the file and reports the outcome. The steps on the way
 * record their failure in the shared state and return false or cancel the transfer; complete then
 * turns that record into one exception.
 */
#include "sonwright/download/StreamingDownloadDelegate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "sonwright/download/DownloadError.hpp"
#include "sonwright/download/FileDownloader.hpp"

namespace sonwright {
namespace {

// Reads errno, so it must run before another system call can overwrite it.
std::exception_ptr systemError(const std::string& what) {
    return std::make_exception_ptr(std::system_error(errno, std::generic_category(), what));
}

std::optional<std::int64_t> totalFromContentRange(const std::string& value) {
    // "bytes 0-99/1000": the last non-empty piece after "/".
    std::string_view text(value);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    const auto last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    std::int64_t total = 0;
    const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), total);
    if (last.empty() || error != std::errc() || end != last.data() + last.size()) return std::nullopt;
    return total;
}

}  // namespace

// Touches no file; the destination is opened once a 2xx answer has arrived and passed the hook.
StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     std::int64_t expectedSize, std::string path,
                                                     std::int64_t minStallBytes, double stallWindow,
                                                     ByteProgressCallback onProgress, ResponseHook onResponse)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      expectedSize_(expectedSize),
      path_(std::move(path)),
      minStallBytes_(minStallBytes),
      stallWindow_(stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)) {}

// Covers a delegate dropped without complete, which otherwise has already cleared both fields. The
// last reference may be the one held by a tick, so this can run on the watchdog thread; that works
// because ticks run with the timer queue unlocked.
StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    if (state_.watchdog) StallWatchdog::shared().cancel(*state_.watchdog);
    if (state_.handle >= 0) ::close(state_.handle);
}

bool StreamingDownloadDelegate::attach(std::shared_ptr<platform::HttpTransfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        if (state_.cancelled) {
            state_.finished = true;
            return false;
        }
        state_.transfer = std::move(transfer);
    }
    // A stall check needs at least one byte and a positive window; the negated comparison also
    // turns it off for NaN.
    if (minStallBytes_ < 1 || !(stallWindow_ > 0)) return true;
    // A weak pointer keeps the timer from prolonging the delegate's life. The object must be owned
    // by a shared_ptr, or the pointer is empty and ticks do nothing.
    std::weak_ptr<StreamingDownloadDelegate> weak = weak_from_this();
    const auto id = StallWatchdog::shared().schedule(std::chrono::duration<double>(stallWindow_), [weak] {
        if (auto self = weak.lock()) self->checkStall();
    });
    std::lock_guard lock(mutex_);
    // The transfer may have completed while the mutex was free. complete then found no timer id to
    // cancel, so the new timer is removed here.
    if (state_.finished) {
        StallWatchdog::shared().cancel(id);
    } else {
        state_.watchdog = id;
    }
    return true;
}

void StreamingDownloadDelegate::cancelFromCaller() {
    std::shared_ptr<platform::HttpTransfer> transfer;
    {
        std::lock_guard lock(mutex_);
        // Set even when no transfer is stored yet, so that a later attach refuses to start.
        state_.cancelled = true;
        transfer = state_.finished ? nullptr : state_.transfer;
    }
    if (transfer) transfer->cancel();
}

// Compares the bytes gained since the previous tick with the minimum: with a minimum of 1000,
// growing from 4500 to 5000 is a stall, growing to 5500 is not. The baseline moves on each check
// that gets this far.
void StreamingDownloadDelegate::checkStall() {
    std::shared_ptr<platform::HttpTransfer> transfer;
    {
        std::lock_guard lock(mutex_);
        if (state_.finished || state_.stalled || !state_.transfer) return;
        const std::int64_t progress = state_.bytesWritten - state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = state_.bytesWritten;
        if (progress >= minStallBytes_) return;
        // Recorded before cancelling, so complete reports the stall rather than the transport
        // error the cancellation may cause.
        state_.stalled = true;
        transfer = state_.transfer;
    }
    FileDownloader::logger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) +
                                     " bytes in " + std::to_string(static_cast<long long>(std::trunc(stallWindow_))) +
                                     "s); cancelling for retry.");
    transfer->cancel();
}

bool StreamingDownloadDelegate::didReceiveResponse(const platform::HttpResponse& response) {
    // Asked before the file is opened, so a refused answer leaves the partial file as it was.
    if (onResponse_ && !onResponse_(response)) {
        std::lock_guard lock(mutex_);
        state_.resumeRejected = true;
        return false;
    }
    const int status = response.statusCode;
    // No file is opened, so the handle stays -1 and didReceiveData discards the blocks. complete
    // can still return the response with its status.
    if (status < 200 || status > 299) return true;  // the body is dropped

    // Opened without O_TRUNC because a 206 answer must keep the bytes already there; other 2xx
    // answers truncate below.
    const int handle = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (handle < 0) {
        failWrite(systemError("cannot open " + destination_.string()));
        return false;
    }
    std::int64_t start = 0;
    if (status == 206) {
        if (::lseek(handle, 0, SEEK_END) < 0) {
            // The error is built before close, which could change errno.
            failWrite(systemError("cannot seek in " + destination_.string()));
            ::close(handle);
            return false;
        }
        // Counting starts at the resume offset while writing starts at the end of the file, so the
        // offset must equal the file's length for the two to agree.
        start = resumeOffset_;
    } else if (::ftruncate(handle, 0) != 0 || ::lseek(handle, 0, SEEK_SET) < 0) {
        failWrite(systemError("cannot truncate " + destination_.string()));
        ::close(handle);
        return false;
    }

    std::int64_t expected = -1;
    const auto range = response.headers.value("Content-Range");
    if (const auto total = range ? totalFromContentRange(*range) : std::nullopt) {
        expected = *total;
    } else if (response.expectedContentLength >= 0) {
        // Content-Length covers this body alone, so the start is added: resuming at 400 with 600
        // bytes to come gives 1000. Content-Range already names the whole size and is preferred.
        expected = start + response.expectedContentLength;
    }
    std::lock_guard lock(mutex_);
    state_.handle = handle;
    state_.bytesWritten = start;
    state_.expectedTotal = expected;
    return true;
}

// The caller holds mutex_. A listed size of 1000 and an announced 900 give 900. A listed 0 means
// unknown, but an announced 0 is a real promise of an empty file.
std::optional<std::int64_t> StreamingDownloadDelegate::promisedSize() const {
    std::optional<std::int64_t> promised;
    if (expectedSize_ > 0) promised = expectedSize_;
    if (state_.expectedTotal >= 0) promised = std::min(promised.value_or(state_.expectedTotal), state_.expectedTotal);
    return promised;
}

bool StreamingDownloadDelegate::didReceiveData(const char* data, std::size_t size) {
    std::optional<std::pair<std::int64_t, std::int64_t>> counts;
    {
        std::lock_guard lock(mutex_);
        if (state_.handle < 0) return true;  // body of a non-2xx answer
        if (state_.writeError) return false;
        // A body longer than promised cannot be the file: nothing beyond the promise is written.
        const std::int64_t reached = state_.bytesWritten + static_cast<std::int64_t>(size);
        // With 1000 promised and 900 written, a block of 200 would reach 1100: the whole block is
        // dropped and 1100 is kept for the error.
        if (const auto promised = promisedSize(); promised && reached > *promised) {
            state_.overrun = reached;
            state_.cancelled = true;
            return false;
        }
        std::size_t done = 0;
        // write may take just part of a block or be interrupted by a signal, so the loop goes on
        // from the first unwritten byte.
        while (done < size) {
            const auto written = ::write(state_.handle, data + done, size - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                state_.writeError = systemError("cannot write " + destination_.string());
                state_.cancelled = true;
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        // The count moves once per complete block. After a failed write the file may hold more
        // bytes than bytesWritten says.
        if (!state_.writeError) {
            state_.bytesWritten += static_cast<std::int64_t>(size);
            counts.emplace(state_.bytesWritten, state_.expectedTotal);
        }
    }
    if (!counts) return false;  // stops the transfer; complete() reports the write error
    if (onProgress_) onProgress_(counts->first, counts->second);
    return true;
}

// Keeps the first error. It takes the mutex itself, so it must not be called with mutex_ held.
void StreamingDownloadDelegate::failWrite(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (!state_.writeError) state_.writeError = std::move(error);
}

platform::HttpResponse StreamingDownloadDelegate::complete(const std::optional<platform::HttpResponse>& response,
                                                           std::exception_ptr transportError) {
    bool stalled = false;
    bool rejected = false;
    std::exception_ptr writeError;
    std::optional<std::int64_t> overrun;
    std::optional<std::int64_t> promised;
    std::optional<StallWatchdog::TimerId> watchdog;
    {
        std::lock_guard lock(mutex_);
        // Taking the id out leaves nothing for the destructor to cancel again.
        watchdog = std::exchange(state_.watchdog, std::nullopt);
        state_.finished = true;
        state_.transfer = nullptr;
        if (state_.handle >= 0) {
            ::close(state_.handle);
            state_.handle = -1;
        }
        stalled = state_.stalled;
        rejected = state_.resumeRejected;
        writeError = state_.writeError;
        overrun = state_.overrun;
        promised = promisedSize();
    }
    if (watchdog) StallWatchdog::shared().cancel(*watchdog);
    // Causes recorded here come before the transport error, which may be just the echo of this
    // class stopping the transfer.
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (writeError) std::rethrow_exception(writeError);
    if (overrun) throw DownloadError::sizeMismatch(path_, promised.value_or(0), *overrun);
    // A plain struct, so a handler for std::exception does not catch it.
    if (rejected) throw ResumeRejected{};
    if (transportError) std::rethrow_exception(transportError);
    if (response) return *response;
    throw DownloadError::invalidResponse();
}

}  // namespace sonwright
