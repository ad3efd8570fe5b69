#pragma once
// The X11 clipboard as another program sees it, for tests of code that uses the clipboard.
//
// ClipboardOwner takes the CLIPBOARD selection (or another) on a connection and thread of its
// own and serves the given targets until another client takes it or the object ends.
// readClipboard() asks the current owner for every target it offers, on its own
// connection; it blocks, so a test whose own main thread owns the clipboard runs it with
// std::async and serves its event loop meanwhile.

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// Target name ("UTF8_STRING", "image/png") to data.
using ClipboardTargets = std::map<std::string, std::string>;

class ClipboardOwner {
public:
    struct Options {
        // Data longer than this (when not 0) is sent incrementally (INCR), in pieces of this
        // size, as owners do with large images.
        size_t incrementalChunk = 0;
        // Each answer (a reply, a piece) waits a random time up to this long first, as a busy
        // program's would; the random sequence is the same in every run.
        std::chrono::microseconds maximumAnswerDelay{0};
        // Each answer waits this long first (before any random wait), as a slow program's would.
        std::chrono::microseconds answerDelay{0};
        // Requests are never answered, as by a program that hangs.
        bool silent = false;
        // Requests for these targets are never answered, as by a program that makes them on
        // request, slowly (Qt's image/xpm of a large picture).
        std::set<std::string> unanswered = {};
        std::string selection = "CLIPBOARD";
    };

    // Returns once the selection is ours. Throws std::runtime_error when it cannot be taken.
    ClipboardOwner(const std::string& displayName, ClipboardTargets targets, Options options);
    ClipboardOwner(const std::string& displayName, ClipboardTargets targets, size_t incrementalChunk = 0)
        : ClipboardOwner(displayName, std::move(targets), Options{.incrementalChunk = incrementalChunk}) {}
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Another client has taken the clipboard. Its loss wakes a spinUntil() on the main thread.
    bool lost() const { return lost_; }

    // Copies again, with the same window: takes the selection anew with `targets`, as a
    // program does when the user copies something else in it. Returns once it is ours.
    void copyAgain(ClipboardTargets targets);

private:
    void serve();

    std::string displayName_;
    ClipboardTargets targets_;
    Options options_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> stopping_{false};
    // A copy asked for by copyAgain(), taken over by the serving thread.
    std::mutex copyMutex_;
    std::condition_variable copied_;
    std::optional<ClipboardTargets> nextCopy_;
    int wakeFd_ = -1;
    std::thread thread_;
    struct Connection;
    Connection* connection_ = nullptr;
};

// The clipboard's targets and data, or nullopt when nobody owns it. Target lists and
// bookkeeping targets (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS) are left out.
std::optional<ClipboardTargets> readClipboard(const std::string& displayName,
                                              std::chrono::milliseconds timeout = std::chrono::milliseconds(2000),
                                              const std::string& selection = "CLIPBOARD");

// readClipboard() from another thread while this one serves its Qt event loop, for a test whose
// own main thread may own the clipboard.
std::optional<ClipboardTargets> readClipboardWhileServing(const std::string& displayName,
                                                          const std::string& selection = "CLIPBOARD");

// The clipboard's UTF-8 text read that way; nullopt when the clipboard is empty or has none.
std::optional<std::string> clipboardTextWhileServing(const std::string& displayName,
                                                     const std::string& selection = "CLIPBOARD");

}  // namespace testsupport
