#pragma once
// Another program's window that pastes: it holds the keyboard focus and, for each Ctrl+V it
// receives, fetches the clipboard's text as a toolkit does, on a connection and thread of its
// own: the target list first, then UTF8_STRING, each request stamped with the time of the key
// (as GTK, Qt and xterm do) or with CurrentTime (as Chromium and xclip do). It can be frozen
// as a busy program is: keys wait in its queue until thaw() and are then handled in order.
// One that ignores Ctrl+V (a field that takes no pastes) fetches nothing. Not managed by a
// window manager. The test drives it from one thread.

#include <X11/Xlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class PastingWindow {
public:
    enum class Stamp { keyTime, currentTime };
    struct Options {
        std::string instanceName = "gedit";
        std::string className = "Gedit";
        Stamp stamp = Stamp::keyTime;
        bool ignoresPaste = false;
    };

    // Maps the window and gives it the focus. Throws std::runtime_error when it cannot.
    PastingWindow(const std::string& displayName, Options options);
    explicit PastingWindow(const std::string& displayName) : PastingWindow(displayName, Options{}) {}
    ~PastingWindow();
    PastingWindow(const PastingWindow&) = delete;
    PastingWindow& operator=(const PastingWindow&) = delete;

    Window id() const { return window_; }

    // What each Ctrl+V handled so far pasted, in order: the text, or nullopt when the clipboard
    // refused it or nobody answered within 5 s. Empty for a window that ignores Ctrl+V.
    std::vector<std::optional<std::string>> pastes();
    // The Ctrl+V presses handled so far (fetched or not).
    std::size_t handledPastes();

    // Serves the caller's Qt event loop (the clipboard's owner may be on it) until `count`
    // Ctrl+V have been handled; false when that did not happen within `timeout`.
    bool awaitHandled(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

    // From now on nothing is handled until thaw(), as when the program is busy; returns once the
    // window's thread has stopped handling.
    void freeze();
    void thaw();

private:
    void run();
    std::optional<std::string> fetch(Time time);
    bool awaitSelection(XEvent& event, std::chrono::steady_clock::time_point deadline);

    Options options_;
    Display* display_ = nullptr;
    Window window_ = 0;
    int wakeFd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool frozen_ = false;
    bool idle_ = false;  // the thread waits while frozen
    bool stopping_ = false;
    std::size_t handled_ = 0;
    std::vector<std::optional<std::string>> pastes_;
    std::thread thread_;
};

}  // namespace testsupport
