// Screenshots of the login window and of the main window after a login, taken from the program's own start-up.
//
//   glimtide_screenshots --service ORIGIN --phone NUMBER --password TEXT --output DIR
//
// The origin replaces the built-in service address, since the stand-in service listens on a new port each run; the
// certificate authority that service is trusted by comes from the build setting GLIMTIDE_EXTRA_CA_FILE, exactly as
// for the program itself. Writes DIR/login.png and DIR/main.png; exits 1 when a window does not appear in time.
#include "AppStartup.h"
#include "LoginWidget.h"
#include "MainWidget.h"
#include "PostJsonRequest.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>
#include <cstdio>
#include <functional>

namespace {

constexpr int pollMs = 100;
// Long enough for the start-up check or the first requests of the session to finish and the window to repaint.
constexpr int settleMs = 2000;
constexpr qint64 limitMs = 60000;

template <class Window> Window *topLevel()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<Window *>(widget))
            return window;
    }
    return nullptr;
}

void fail(const QString &message)
{
    std::fprintf(stderr, "screenshots: %s\n", qPrintable(message));
    // Leaves every event loop, a message box's included.
    QCoreApplication::exit(1);
}

// Runs next once condition holds and the window has had time to settle; gives up at the overall limit.
void when(const QElapsedTimer &clock, const QString &what, std::function<bool()> condition, std::function<void()> next)
{
    if (condition()) {
        QTimer::singleShot(settleMs, next);
        return;
    }
    if (clock.elapsed() > limitMs) {
        fail(QStringLiteral("%1 did not happen within %2 s").arg(what).arg(limitMs / 1000));
        return;
    }
    QTimer::singleShot(pollMs, [&clock, what, condition, next] { when(clock, what, condition, next); });
}

bool save(QWidget *window, const QString &path)
{
    if (!window->grab().save(path, "PNG")) {
        fail(QStringLiteral("cannot write %1").arg(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    AppStartup::prepareProcess();
    QApplication application(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption service(
        QStringLiteral("service"), QStringLiteral("service origin"), QStringLiteral("url"));
    const QCommandLineOption phone(QStringLiteral("phone"), QStringLiteral("account"), QStringLiteral("number"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("password"), QStringLiteral("text"));
    const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("folder"), QStringLiteral("dir"));
    parser.addOptions({ service, phone, password, output });
    parser.process(application);
    for (const QCommandLineOption &option : { service, phone, password, output }) {
        if (parser.value(option).isEmpty()) {
            std::fprintf(stderr, "screenshots: --%s is required\n", qPrintable(option.names().constFirst()));
            return 2;
        }
    }
    const QDir folder(parser.value(output));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(folder.path()));
        return 2;
    }
    PostJsonRequest::setServiceBaseUrlForTesting(parser.value(service));

    QElapsedTimer clock;
    clock.start();
    const QString number = parser.value(phone);
    const QString secret = parser.value(password);
    QTimer::singleShot(0, [&] {
        when(
            clock, QStringLiteral("the login window"),
            [] { return topLevel<LoginWidget>() && topLevel<LoginWidget>()->isVisible(); },
            [&] {
                auto *login = topLevel<LoginWidget>();
                if (!save(login, folder.filePath(QStringLiteral("login.png"))))
                    return;
                login->findChild<QLineEdit *>(QStringLiteral("phoneLineEdit"))->setText(number);
                login->findChild<QLineEdit *>(QStringLiteral("pwdLineEdit"))->setText(secret);
                login->findChild<QToolButton *>(QStringLiteral("loginButton"))->click();
                when(
                    clock, QStringLiteral("the main window after the login"),
                    [] { return topLevel<MainWidget>() && topLevel<MainWidget>()->isVisible(); },
                    [&] {
                        if (save(topLevel<MainWidget>(), folder.filePath(QStringLiteral("main.png"))))
                            QCoreApplication::exit(0);
                    });
            });
    });
    return AppStartup::run();
}
