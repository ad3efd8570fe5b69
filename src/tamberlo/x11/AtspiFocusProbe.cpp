#include "tamberlo/x11/AtspiFocusProbe.hpp"

#include <atspi/atspi.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace tamberlo {

namespace {

using Clock = std::chrono::steady_clock;

struct Unref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// The one thread that talks to the accessibility bus. The library keeps process-wide state
// (its connection, its cache of applications) that its message handlers change, so its calls
// and its handlers all run here, with a main loop context of this thread's own; and a busy
// program's answers hold up only this thread, never the main thread with the keys.
class AtspiThread {
public:
    static AtspiThread& shared() {
        static auto* thread = new AtspiThread;  // lives until the process ends
        return *thread;
    }

    FocusProbe::Focus run(std::function<FocusProbe::Focus()> work) {
        std::packaged_task<FocusProbe::Focus()> task(std::move(work));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

    // Whether the bus can be used; called on this thread.
    bool connect() {
        static bool ready = [this] {
            int result = atspi_init();
            if (result != 0 && result != 1) return false;
            atspi_set_main_context(context_);
            atspi_set_timeout(static_cast<gint>(AtspiFocusProbe::callTimeout.count()),
                              static_cast<gint>(AtspiFocusProbe::callTimeout.count()));
            return true;
        }();
        return ready;
    }

private:
    AtspiThread() : context_(g_main_context_new()) {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        for (;;) {
            std::packaged_task<FocusProbe::Focus()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !tasks_.empty(); });
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // What the bus sent since the last walk (cache updates) is handled first.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            task();
        }
    }

    GMainContext* context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<FocusProbe::Focus()>> tasks_;
};

// One walk: counts the calls against the budget and remembers whether any failed.
class Walk {
public:
    bool failed = false;

    bool exhausted() {
        if (Clock::now() > deadline_ || ++visited_ > AtspiFocusProbe::maximumElements) failed = true;
        return failed;
    }

    int childCount(AtspiAccessible* element) {
        GError* error = nullptr;
        int count = atspi_accessible_get_child_count(element, &error);
        return check(error) ? count : 0;
    }

    Accessible child(AtspiAccessible* element, int index) {
        GError* error = nullptr;
        Accessible result(atspi_accessible_get_child_at_index(element, index, &error));
        return check(error) ? std::move(result) : nullptr;
    }

    bool hasState(AtspiAccessible* element, AtspiStateType state) {
        std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(element));
        return states && atspi_state_set_contains(states.get(), state);
    }

    bool check(GError* error) {
        if (!error) return true;
        g_error_free(error);
        failed = true;
        return false;
    }

private:
    Clock::time_point deadline_ = Clock::now() + AtspiFocusProbe::walkBudget;
    int visited_ = 0;
};

// The focused element below `element`, visiting only what is showing.
Accessible findFocused(Walk& walk, AtspiAccessible* element, int depth) {
    if (walk.exhausted() || depth > 64) return nullptr;
    if (walk.hasState(element, ATSPI_STATE_FOCUSED)) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(element)));
    int count = walk.childCount(element);
    for (int i = 0; i < count && !walk.failed; ++i) {
        Accessible child = walk.child(element, i);
        if (!child || !walk.hasState(child.get(), ATSPI_STATE_SHOWING)) continue;
        if (auto found = findFocused(walk, child.get(), depth + 1)) return found;
    }
    return nullptr;
}

FocusProbe::Element describe(AtspiAccessible* element) {
    FocusProbe::Element result;
    GError* error = nullptr;
    if (gchar* role = atspi_accessible_get_role_name(element, &error)) {
        result.role = role;
        g_free(role);
    }
    if (error) g_error_free(error);
    std::unique_ptr<AtspiStateSet, Unref> states(atspi_accessible_get_state_set(element));
    result.editable = states && atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE);
    if (std::unique_ptr<AtspiText, Unref> text{atspi_accessible_get_text_iface(element)}) {
        error = nullptr;
        gint caret = atspi_text_get_caret_offset(text.get(), &error);
        result.hasTextSelection = !error && caret >= 0;
        if (error) g_error_free(error);
    }
    return result;
}

}  // namespace

FocusProbe::Focus AtspiFocusProbe::focusedElement() {
    return AtspiThread::shared().run([] { return focusedElementHere(); });
}

FocusProbe::Focus AtspiFocusProbe::focusedElementHere() {
    if (!AtspiThread::shared().connect()) return {};
    Walk walk;
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    int applications = walk.childCount(desktop.get());
    if (walk.failed) return {};
    for (int a = 0; a < applications && !walk.failed; ++a) {
        // An application that does not answer (or has gone) is passed over; only the
        // walk below the active window decides about failure.
        Walk side;
        Accessible application = side.child(desktop.get(), a);
        if (!application) continue;
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(application.get(), &error);
        if (!side.check(error) || pid == static_cast<guint>(getpid())) continue;
        int windows = side.childCount(application.get());
        for (int w = 0; w < windows && !side.failed; ++w) {
            Accessible window = side.child(application.get(), w);
            if (!window || !side.hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
            Accessible focused = findFocused(walk, window.get(), 0);
            if (walk.failed) return {};
            if (!focused) return {Lookup::nothingFocused, {}};
            return {Lookup::found, describe(focused.get())};
        }
        if (walk.exhausted()) return {};
    }
    if (walk.failed) return {};
    return {Lookup::notInspectable, {}};
}

}  // namespace tamberlo
