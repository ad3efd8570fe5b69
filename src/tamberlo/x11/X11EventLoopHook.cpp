/*
 * Wraps a Qt socket notifier so that incoming data on a socket calls a handler from the event
 * loop, until stop() or destruction ends it.
 */
#include "tamberlo/x11/X11EventLoopHook.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

namespace tamberlo {

std::unique_ptr<X11EventLoopHook> X11EventLoopHook::create(int socket, std::function<void()> handler) {
    if (!QCoreApplication::instance()) return nullptr;
    return std::unique_ptr<X11EventLoopHook>(new X11EventLoopHook(socket, std::move(handler)));
}

X11EventLoopHook::X11EventLoopHook(int socket, std::function<void()> handler)
    : notifier_(std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [handler = std::move(handler)] { handler(); });
}

// Defined here because unique_ptr needs the complete QSocketNotifier type to delete it.
X11EventLoopHook::~X11EventLoopHook() = default;

void X11EventLoopHook::stop() { notifier_->setEnabled(false); }

}  // namespace tamberlo
