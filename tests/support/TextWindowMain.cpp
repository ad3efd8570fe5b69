// A small window with one focused line edit, run as a separate program by the x11 tests:
// a real target for synthetic keys and pastes. Takes Qt's own arguments (-platform,
// -display) and "--password" for a password field. Prints "ready" once the field has the
// keyboard focus, then "text:" and the field's text after every change.

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    bool password = false;
    for (int i = 1; i < argc; ++i) password = password || std::strcmp(argv[i], "--password") == 0;

    QLineEdit field;
    field.setAccessibleName(password ? "Lösenord" : "Text");
    if (password) field.setEchoMode(QLineEdit::Password);
    field.resize(300, 40);
    QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    bool announced = false;
    auto announce = [&] {
        if (announced || !field.hasFocus() || !field.isActiveWindow()) return;
        announced = true;
        std::printf("ready\n");
        std::fflush(stdout);
    };
    QObject::connect(&application, &QApplication::focusChanged, announce);
    QObject::connect(&application, &QGuiApplication::focusWindowChanged, announce);
    field.show();
    field.activateWindow();
    field.setFocus();
    announce();
    // A window manager that is still starting may pass over the first request.
    QTimer activation;
    QObject::connect(&activation, &QTimer::timeout, [&] {
        if (announced) return activation.stop();
        field.activateWindow();
        field.setFocus();
    });
    activation.start(100);
    return application.exec();
}
