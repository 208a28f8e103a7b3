// Screenshots of the program at work, taken from its own start-up against the stand-in service and storage of
// scripts/demo.py and driven through its windows the way a retoucher uses them (tests/e2e/AppJourney):
//
//   login.png     the login window
//   main.png      the album table during the first scan round, with its counters
//   transfer.png  the transfer panel while photos are on their way
//   history.png   the download history once the round is over
//
//   glimtide_screenshots --service ORIGIN --phone NUMBER --password TEXT --albums CODE,... --download DIR
//                        --retouched DIR --output DIR
//
// The origin replaces the built-in service address, since the stand-in service listens on a port of the run; the
// certificate authority the stand-ins are trusted by comes from the build setting GLIMTIDE_EXTRA_CA_FILE, exactly
// as for the program itself. The folder chooser answers with the two folders given. A round must last long enough
// to be seen: the storage should send the photos slowly (demo.py's --photo-rate). No message box belongs in these
// pictures, so one ends the run. Exits 1 when a step fails or does not happen in time.
#include "AppJourney.h"
#include "AppStartup.h"
#include "CustomMsgBox.h"
#include "DownloadQueueWidget.h"
#include "FolderChooser.h"
#include "LoginWidget.h"
#include "MainWidget.h"
#include "PostJsonRequest.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <functional>

namespace {

// Long enough for the window to repaint; short enough that photos on their way are still moving.
constexpr int settleMs = 500;
constexpr int windowLimitMs = 60000;
constexpr int roundLimitMs = 180000;

enum AlbumColumn
{
    PendingColumn = 4,
    DownloadedColumn = 5,
    UploadedColumn = 6
};

QString unexpectedBox;

struct Options
{
    QString phone;
    QString password;
    QStringList albums;
    QDir output;
};

QString save(QWidget *window, const QDir &folder, const QString &name)
{
    const QString path = folder.filePath(name);
    if (!window->grab().save(path, "PNG"))
        return QStringLiteral("cannot write ") + path;
    std::printf("%s\n", qPrintable(path));
    return QString();
}

template <typename T> T *named(QWidget *parent, const QString &accessibleName)
{
    for (T *candidate : parent->findChildren<T *>()) {
        if (candidate->accessibleName() == accessibleName)
            return candidate;
    }
    return nullptr;
}

int counter(const QTableWidget *table, int row, int column)
{
    const QTableWidgetItem *item = table->item(row, column);
    return item ? item->text().toInt() : 0;
}

int columnTotal(const QTableWidget *table, int column)
{
    int total = 0;
    for (int row = 0; row < table->rowCount(); ++row)
        total += counter(table, row, column);
    return total;
}

// Photos of the queue whose transfer runs and shows a speed.
int photosOnTheirWay(const QTreeWidget *queue)
{
    int moving = 0;
    for (int i = 0; i < queue->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = queue->topLevelItem(i);
        const QString speed = row->text(3);
        if (row->text(2).startsWith(QStringLiteral("下载")) && !speed.isEmpty() && speed != QLatin1String("0 B/s"))
            ++moving;
    }
    return moving;
}

// Waits until condition holds and still holds once the window has settled, so that the picture shows it; what
// did not happen in time, else the empty text.
QString await(const QString &what, int limitMs, const std::function<bool()> &condition)
{
    QDeadlineTimer deadline(limitMs);
    for (;;) {
        const int left = int(deadline.remainingTime());
        if (left <= 0 || !AppJourney::waitFor([&condition] { return !unexpectedBox.isEmpty() || condition(); }, left))
            return what + QStringLiteral(" did not happen in time");
        if (!unexpectedBox.isEmpty())
            return QStringLiteral("a message box appeared: ") + unexpectedBox;
        QTest::qWait(settleMs);
        if (condition())
            return QString();
    }
}

QString takePictures(const Options &options)
{
    AppJourney journey;
    LoginWidget *login = journey.loginWindow();
    MainWidget *main = journey.mainWindow();
    if (!login || !main)
        return QStringLiteral("the program's windows are not there");
    QString problem = await(QStringLiteral("the login window"), windowLimitMs, [login] { return login->isVisible(); });
    if (problem.isEmpty())
        problem = save(login, options.output, QStringLiteral("login.png"));

    if (problem.isEmpty())
        problem = journey.logIn(options.phone, options.password);
    if (problem.isEmpty())
        problem = journey.addAlbums(options.albums);
    if (problem.isEmpty())
        problem = journey.chooseFolders();
    if (problem.isEmpty())
        problem = journey.start();
    if (!problem.isEmpty())
        return problem;

    auto *tabs = main->findChild<QTabWidget *>(QStringLiteral("erroraTabWidget"));
    auto *table = main->findChild<QTableWidget *>(QStringLiteral("retouchingAlbumTableWidget"));
    auto *panel = main->findChild<DownloadQueueWidget *>();
    auto *queue = panel ? named<QTreeWidget>(panel, QStringLiteral("下载任务列表")) : nullptr;
    auto *lists = panel ? named<QTabBar>(panel, QStringLiteral("传输明细")) : nullptr;
    if (!tabs || !table || !panel || !queue || !lists)
        return QStringLiteral("the main window lacks its album table or transfer panel");

    // Halfway through the round: photos downloaded and still pending, the retouched samples uploaded.
    tabs->setCurrentIndex(0);
    problem = await(QStringLiteral("a round halfway through"), roundLimitMs, [table] {
        return columnTotal(table, DownloadedColumn) >= 2 && columnTotal(table, PendingColumn) >= 2
            && columnTotal(table, UploadedColumn) > 0;
    });
    if (problem.isEmpty())
        problem = save(main, options.output, QStringLiteral("main.png"));

    if (problem.isEmpty()) {
        tabs->setCurrentWidget(panel);
        problem = await(
            QStringLiteral("photos on their way"), roundLimitMs, [queue] { return photosOnTheirWay(queue) >= 2; });
    }
    if (problem.isEmpty())
        problem = save(main, options.output, QStringLiteral("transfer.png"));

    if (problem.isEmpty()) {
        problem = await(QStringLiteral("the end of the round"), roundLimitMs, [table] {
            for (int row = 0; row < table->rowCount(); ++row) {
                if (counter(table, row, PendingColumn) != 0 || counter(table, row, DownloadedColumn) == 0)
                    return false;
            }
            return true;
        });
    }
    if (problem.isEmpty()) {
        lists->setCurrentIndex(1);
        QTest::qWait(settleMs);
        problem = save(main, options.output, QStringLiteral("history.png"));
    }
    return problem;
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
    const QCommandLineOption albums(QStringLiteral("albums"), QStringLiteral("album codes"), QStringLiteral("list"));
    const QCommandLineOption download(
        QStringLiteral("download"), QStringLiteral("download folder"), QStringLiteral("dir"));
    const QCommandLineOption retouched(
        QStringLiteral("retouched"), QStringLiteral("retouched folder"), QStringLiteral("dir"));
    const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("folder"), QStringLiteral("dir"));
    const QList<QCommandLineOption> all { service, phone, password, albums, download, retouched, output };
    parser.addOptions(all);
    parser.process(application);
    for (const QCommandLineOption &option : all) {
        if (parser.value(option).isEmpty()) {
            std::fprintf(stderr, "screenshots: --%s is required\n", qPrintable(option.names().constFirst()));
            return 2;
        }
    }
    Options options { parser.value(phone), parser.value(password),
        parser.value(albums).split(QLatin1Char(','), Qt::SkipEmptyParts), QDir(parser.value(output)) };
    if (!QDir().mkpath(options.output.path())) {
        std::fprintf(stderr, "screenshots: cannot create %s\n", qPrintable(options.output.path()));
        return 2;
    }

    PostJsonRequest::setServiceBaseUrlForTesting(parser.value(service));
    const QString downloadRoot = parser.value(download);
    const QString retouchedFolder = parser.value(retouched);
    FolderChooser::setChooserForTesting(
        [downloadRoot, retouchedFolder](QWidget *, const QString &caption, const QString &) {
            return caption.contains(QStringLiteral("下载")) ? downloadRoot : retouchedFolder;
        });
    CustomMsgBox::setResponderForTesting([](CustomMsgBox &box) {
        unexpectedBox = box.windowTitle() + QStringLiteral(": ") + box.text();
        return box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
    });
    // No tip sound from a run on a virtual screen.
    MainWidget::setTipSoundSinkForTesting([](const QUrl &) {});

    QTimer::singleShot(0, [&options] {
        const QString problem = takePictures(options);
        if (!problem.isEmpty()) {
            std::fprintf(stderr, "screenshots: %s\n", qPrintable(problem));
            QCoreApplication::exit(1);
            return;
        }
        QCoreApplication::exit(0);
    });
    return AppStartup::run();
}
