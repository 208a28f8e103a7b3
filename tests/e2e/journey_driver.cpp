// The program's own start-up in a process of its own, driven through its windows like tst_Journeys drives it in
// the test process, for journeys that kill the program. It logs in, adds the albums, chooses the folders and
// starts the work, prints "started", and works until a line "stop" arrives on standard input (or the input
// closes); then it stops the work, logs out and closes the program, whose exit code it returns.
//
//   glimtide_journey_driver --service URL --ca FILE --phone P --password W --albums CODE,CODE
//                           --download DIR --retouched DIR
#include "AppJourney.h"
#include "AppRestarter.h"
#include "AppStartup.h"
#include "CredentialStore.h"
#include "CustomMsgBox.h"
#include "FolderChooser.h"
#include "MThread.h"
#include "MainWidget.h"
#include "PostJsonRequest.h"
#include "Timing.h"
#include "UrlOpener.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

bool stopRequested = false;

void say(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    AppStartup::prepareProcess();
    QApplication application(argc, argv);

    QCommandLineParser parser;
    for (const char *option : { "service", "ca", "phone", "password", "albums", "download", "retouched" })
        parser.addOption(QCommandLineOption(QLatin1String(option), QString(), QStringLiteral("value")));
    parser.process(application);
    const QString downloadRoot = parser.value(QStringLiteral("download"));
    const QString retouched = parser.value(QStringLiteral("retouched"));

    PostJsonRequest::setServiceBaseUrlForTesting(parser.value(QStringLiteral("service")));
    MThread::setStorageCaFileForTesting(parser.value(QStringLiteral("ca")));
    CredentialStore::setBackendForTesting(CredentialStore::Backend::Memory);
    Timing::setDivisorForTesting(100);
    CustomMsgBox::setResponderForTesting([](CustomMsgBox &box) {
        return box.standardButtons().testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
    FolderChooser::setChooserForTesting([downloadRoot, retouched](QWidget *, const QString &caption, const QString &) {
        return caption.contains(QStringLiteral("下载")) ? downloadRoot : retouched;
    });
    AppRestarter::setStarterForTesting([](const QString &, const QString &) { return true; });
    UrlOpener::setOpenerForTesting([](const QUrl &) { return true; });
    MainWidget::setTipSoundSinkForTesting([](const QUrl &) {});

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0 || QByteArray(buffer, int(got)).contains("stop")) {
            stopRequested = true;
            input.setEnabled(false);
        }
    });

    QTimer::singleShot(0, [&parser] {
        AppJourney journey;
        QString problem
            = journey.logIn(parser.value(QStringLiteral("phone")), parser.value(QStringLiteral("password")));
        if (problem.isEmpty())
            problem = journey.addAlbums(parser.value(QStringLiteral("albums")).split(QLatin1Char(',')));
        if (problem.isEmpty())
            problem = journey.chooseFolders();
        if (problem.isEmpty())
            problem = journey.start();
        if (problem.isEmpty()) {
            say(QStringLiteral("started"));
            AppJourney::waitFor([] { return stopRequested; }, 10 * 60 * 1000);
            problem = journey.stop();
        }
        if (problem.isEmpty())
            problem = journey.logOut();
        if (!problem.isEmpty()) {
            say(QStringLiteral("error: ") + problem);
            QCoreApplication::exit(3);
            return;
        }
        journey.closeLoginWindow();
    });
    return AppStartup::run();
}
