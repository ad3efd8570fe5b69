#pragma once
// The X11 clipboard as another program sees it, for tests of code that uses the clipboard.
//
// ClipboardOwner takes the CLIPBOARD selection on a connection and thread of its own and
// serves the given targets until another client takes it or the object ends.
// readClipboard() asks the current owner for every target it offers, on its own
// connection; it blocks, so a test whose own main thread owns the clipboard runs it with
// std::async and serves its event loop meanwhile.

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace testsupport {

// Target name ("UTF8_STRING", "image/png") to data.
using ClipboardTargets = std::map<std::string, std::string>;

class ClipboardOwner {
public:
    // Returns once the selection is ours. Throws std::runtime_error when it cannot be taken.
    // Data longer than `incrementalChunk` (when not 0) is sent incrementally (INCR), in
    // pieces of that size, as owners do with large images.
    ClipboardOwner(const std::string& displayName, ClipboardTargets targets, size_t incrementalChunk = 0);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Another client has taken the clipboard.
    bool lost() const { return lost_; }

private:
    void serve();

    std::string displayName_;
    ClipboardTargets targets_;
    size_t incrementalChunk_ = 0;
    std::atomic<bool> lost_{false};
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    std::thread thread_;
    struct Connection;
    Connection* connection_ = nullptr;
};

// The clipboard's targets and data, or nullopt when nobody owns it. Target lists and
// bookkeeping targets (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS) are left out.
std::optional<ClipboardTargets> readClipboard(const std::string& displayName,
                                              std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// readClipboard() from another thread while this one serves its Qt event loop, for a test whose
// own main thread may own the clipboard.
std::optional<ClipboardTargets> readClipboardWhileServing(const std::string& displayName);

// The clipboard's UTF-8 text read that way; nullopt when the clipboard is empty or has none.
std::optional<std::string> clipboardTextWhileServing(const std::string& displayName);

}  // namespace testsupport
