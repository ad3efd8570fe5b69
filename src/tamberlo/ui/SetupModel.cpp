/*
 * Keeps the state of the setup steps and runs the work that changes it, reaching the system only
 * through the functions in system_. Installing and the button's microphone check run on threads
 * that use copies of those functions and leave the fields alone; their results come back through
 * post(), and the setters then store them and emit changed(). A download goes from downloadModel()
 * through the installer thread to finishInstall() and on to the engine load. downloading_ stays
 * true along that whole path and keeps a second download from starting.
 */
#include "tamberlo/ui/SetupModel.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <exception>

#include "tamberlo/core/PulseAudioInput.hpp"
#include "tamberlo/core/SpeechEngine.hpp"
#include "tamberlo/x11/X11Session.hpp"

namespace tamberlo {
namespace {

// Runs `work` on the main loop of `context`'s thread; dropped when `context` is gone by then.
void post(QObject* context, std::function<void()> work) {
    // The queued connection defers `work` to the event loop even when the caller is already on
    // that thread, so it never runs inside post().
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

}  // namespace

SetupModel::System SetupModel::System::live() {
    System system;
    system.modelInstalled = [] { return LentavoModel::isInstalled(); };
    system.microphoneReady = [] { return PulseAudioInput().openDefaultInput() != nullptr; };
    system.accessProblem = []() -> std::optional<std::string> {
        const auto readiness = X11Session::check();
        if (readiness == X11Session::Readiness::ready) return std::nullopt;
        return X11Session::description(readiness);
    };
    system.install = [](const LentavoModel::Progress& progress, std::stop_token stop) {
        LentavoModel::InstallOptions options;
        options.stop = std::move(stop);
        LentavoModel::install(progress, options);
    };
    system.loadEngine = [](std::function<void()> done) {
        auto* application = QCoreApplication::instance();
        // The completion ignores its exception_ptr, so `done` also runs after a failed load and
        // downloading() can end. The application object must exist by now, as it is the context
        // for post().
        SpeechEngine::shared().loadAsync([application](std::function<void()> work) { post(application, std::move(work)); },
                                         [done = std::move(done)](std::exception_ptr) { done(); });
    };
    system.openMicrophoneSettings = [](DesktopCommands::Outcome outcome) {
        DesktopCommands::system().openMicrophoneSettings(std::move(outcome));
    };
    system.openAccessSettings = [](DesktopCommands::Outcome outcome) {
        DesktopCommands::system().openAccessSettings(std::move(outcome));
    };
    system.installUnavailable = []() -> std::optional<std::string> {
        if (LentavoModel::publishedRelease()) return std::nullopt;
        return LentavoModel::unpinnedReleaseText;
    };
    return system;
}

SetupModel::SetupModel(System system, QObject* parent) : QObject(parent), system_(std::move(system)) {
    // Fields are set directly, since nobody can be connected to changed() yet. The first three
    // functions must be set, because calling an empty std::function throws; installUnavailable may
    // be left empty.
    modelReady_ = system_.modelInstalled();
    micReady_ = system_.microphoneReady();
    const auto problem = system_.accessProblem();
    // The presence of a problem decides, not its text: an empty string still means that access is
    // missing.
    accessReady_ = !problem;
    accessProblem_ = problem.value_or("");
    if (system_.installUnavailable) installUnavailable_ = system_.installUnavailable();
}

SetupModel::~SetupModel() = default;

SetupModel& SetupModel::shared() {
    // Lives until the process ends, like the application it belongs to.
    static auto* model = new SetupModel(System::live());
    return *model;
}

void SetupModel::setModelReady(bool value) {
    modelReady_ = value;
    emit changed();
}

void SetupModel::setDownloading(bool value) {
    downloading_ = value;
    emit changed();
}

void SetupModel::setProgress(double value) {
    progress_ = value;
    emit changed();
}

void SetupModel::setDownloadError(std::optional<std::string> value) {
    downloadError_ = std::move(value);
    emit changed();
}

void SetupModel::setMicReady(bool value) {
    micReady_ = value;
    emit changed();
}

void SetupModel::setAccessReady(bool value) {
    accessReady_ = value;
    emit changed();
}

void SetupModel::setCommandProblem(std::optional<std::string> value) {
    commandProblem_ = std::move(value);
    emit changed();
}

void SetupModel::refresh() {
    setModelReady(system_.modelInstalled());
    setMicReady(system_.microphoneReady());
    const auto problem = system_.accessProblem();
    // Stored before setAccessReady(), whose changed() makes listeners read both values; the other
    // way round they would show the previous reason.
    accessProblem_ = problem.value_or("");
    setAccessReady(!problem);
}

void SetupModel::downloadModel() {
    if (downloading_ || installUnavailable_) return;
    setDownloading(true);
    setDownloadError(std::nullopt);
    setProgress(0);
    // Assigning a new thread joins the previous one, which has already ended: it was running
    // only while downloading() was true.
    installer_ = std::jthread([this, install = system_.install](std::stop_token stop) {
        std::optional<std::string> error;
        // Everything is caught here, because an exception that leaves a thread's function ends the
        // process.
        try {
            // Progress is reported on the installing thread, so each value is posted. Queued calls
            // from one thread keep their order, which puts them ahead of the finishInstall()
            // posted below.
            install([this](double fraction) { post(this, [this, fraction] { setProgress(fraction); }); }, stop);
        } catch (const std::exception& failure) {
            error = failure.what();
        } catch (...) {
            error = "Okänt fel.";
        }
        post(this, [this, error = std::move(error)] { finishInstall(error); });
    });
}

void SetupModel::finishInstall(std::optional<std::string> error) {
    if (error) {
        setDownloadError(std::move(error));
        setDownloading(false);
        return;
    }
    setModelReady(true);
    // The load may end after this model is gone, and `done` is not tied to the model's lifetime,
    // hence the guarded pointer.
    const QPointer<SetupModel> self(this);
    system_.loadEngine([self] {
        if (self) self->setDownloading(false);
    });
}

DesktopCommands::Outcome SetupModel::commandOutcome() {
    return [self = QPointer<SetupModel>(this)](std::optional<std::string> problem) {
        if (self && problem) self->setCommandProblem(std::move(problem));
    };
}

void SetupModel::askMic() {
    if (commandProblem_) setCommandProblem(std::nullopt);
    // The check takes no stop token: replacing or destroying micCheck_ waits until a running check
    // returns.
    micCheck_ = std::jthread([this, check = system_.microphoneReady] {
        const bool ready = check();
        post(this, [this, ready] {
            setMicReady(ready);
            // A microphone that has turned up since the last refresh only marks the step as done;
            // no settings open.
            if (!micReady_ && system_.openMicrophoneSettings) system_.openMicrophoneSettings(commandOutcome());
        });
    });
}

void SetupModel::askAccess() {
    if (commandProblem_) setCommandProblem(std::nullopt);
    if (system_.openAccessSettings) system_.openAccessSettings(commandOutcome());
}

}  // namespace tamberlo
