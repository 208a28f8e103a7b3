/*
 * Drives the main window through folder choices, folder opening, the tip sound switch and the
 * cached tip sound, and checks the settings, labels, log lines and message boxes that result.
 * Hooks set once in initTestCase() stand in for message boxes, the folder dialog and the URL and
 * file openers; they record what they are asked in members that init() clears before each test.
 * Control goes from a click or slot call into the real window, partly on to its worker threads,
 * and back through the event loop, so some checks have to wait. Home, cache and settings all lie
 * in one temporary folder. The settings outlast a single test, so a value stored by one test is
 * still there for the next.
 */
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "DownloadQueueWidget.h"
#include "FileRevealer.h"
#include "FolderChooser.h"
#include "Globals.h"
#include "LogReader.h"
#include "MThread.h"
#include "MainWidget.h"
#include "MainWidgetProbe.h"
#include "MessageBoxReader.h"
#include "MountedRoots.h"
#include "PlistFormat.h"
#include "SettingsStore.h"
#include "UrlOpener.h"
#include "UserFolders.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMediaPlayer>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

namespace {

const QString userId = QStringLiteral("10001");
// The button names what the next click will do, not the present state: while the sound is on, it
// offers to turn it off.
const QString onText = QStringLiteral("关闭来图提示音");
const QString offText = QStringLiteral("开启来图提示音");

// One call of the folder dialog, kept so that a test can check who asked, under which title and
// from which folder.
struct FolderQuestion
{
    QWidget *parent;
    QString caption;
    QString startFolder;
};

// Gives an empty array when the resource can't be opened, so a caller that compares with it should
// first check that it holds something.
QByteArray resourceSound()
{
    QFile resource(QStringLiteral(":/Images/sound02.wav"));
    return resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
}

// A missing file and an empty one both read as an empty array; tests that care about the
// difference ask for existence or size separately.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Qt Test runs the private slots in the order declared here, with init() and cleanup() around each
// data row, so each row gets a window of its own. A slot ending in _data fills the table for the
// test of the same name.
class TestMainWidgetFolders : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void folderButtonStoresChoice_data();
    void folderButtonStoresChoice();
    void choiceNotesAMountPoint_data();
    void choiceNotesAMountPoint();
    void folderChosenAgainWhileItsDriveIsAway_data();
    void folderChosenAgainWhileItsDriveIsAway();
    void cancelledChoiceChangesNothing();
    void folderButtonRefusedWhileRunning();
    void chosenFolderShowsPlainUntilNextLogin();
    void logAndReportFoldersOpen_data();
    void logAndReportFoldersOpen();
    void savedFileIsRevealedWhereverTheDownloadFolderIsNow_data();
    void savedFileIsRevealedWhereverTheDownloadFolderIsNow();

    void tipButtonStateIsStored();
    void tipButtonFollowsStoredState_data();
    void tipButtonFollowsStoredState();

    void cacheFolderFollowsTheEnvironment_data();
    void cacheFolderFollowsTheEnvironment();
    void tipSoundIsCachedFromTheResource();
    void emptyCachedSoundIsReplacedAtLogin();
    void uncreatableCacheFolderIsOnlyLogged();
    void playingUsesTheCachedFile();
    void missingAudioDeviceIsNotFatal();
    void playerErrorIsOnlyLogged();

private:
    // Made afresh for each use, because it is bound to the present window and some tests replace
    // that window halfway.
    MainWidgetProbe probe() { return MainWidgetProbe(*m_window); }
    // Finds a widget by its object name in the present window; gives null when the name or the
    // type doesn't match. The pointer dies with the window.
    template <typename T> T *child(const char *name) { return m_window->findChild<T *>(QLatin1String(name)); }
    // Calls the window's own init(), not the test slot of that name. It may be called twice on one
    // window, which is how a test sees the labels as they are after the next login.
    void login()
    {
        m_window->init(userId, QStringLiteral("测试修图师"), QString(), true, QStringLiteral("13800138000"));
    }
    QString cachedSound() const { return m_cache + QStringLiteral("/Glimtide/sound02.wav"); }
    // Presses a folder button and waits until the worker that looks at the choice has answered, so that a box it
    // asks for has been shown.
    void chooseWith(const QString &button, const QString &folder);

    // Declared before the window, so it is destroyed after it and the folder is still there while
    // the window goes away.
    QTemporaryDir m_home;
    QString m_cache;
    std::unique_ptr<MainWidget> m_window;
    QList<QString> m_boxTexts;
    QList<FolderQuestion> m_questions;
    QString m_folderAnswer;
    QList<QUrl> m_opened;
    QList<QUrl> m_played;
    QStringList m_revealed;
};

void TestMainWidgetFolders::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Comes before the log, the settings and the first window are set up, so that paths they
    // derive from the home folder fall inside the temporary one.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    m_cache = m_home.path() + QStringLiteral("/cache");
    QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
    Diagnostics::install();
    mSettings = new SettingsStore(m_home.path() + QStringLiteral("/config.plist"), PlistFormat::format());

    // Answers at once instead of showing a box, which would otherwise wait for a user and stall
    // the test. The hooks capture this object, which lives for the whole run.
    CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
        m_boxTexts.append(box.text());
        return QMessageBox::Ok;
    });
    FolderChooser::setChooserForTesting([this](QWidget *parent, const QString &caption, const QString &start) {
        m_questions.append({ parent, caption, start });
        return m_folderAnswer;
    });
    UrlOpener::setOpenerForTesting([this](const QUrl &url) {
        m_opened.append(url);
        return true;
    });
    FileRevealer::setRevealerForTesting([this](const QString &path) {
        m_revealed.append(path);
        return true;
    });
}

// The order matters at the end: the cache path and the sound sink are in place before the window
// is built. The cache variable is set anew each time because some tests change or unset it.
void TestMainWidgetFolders::init()
{
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cache));
    QDir(m_cache).removeRecursively();
    m_boxTexts.clear();
    m_questions.clear();
    m_folderAnswer.clear();
    m_opened.clear();
    m_played.clear();
    m_revealed.clear();
    // With a sink set, a played sound ends up as a URL in m_played and needs no audio device. The
    // tests of the real player take the sink away again.
    MainWidget::setTipSoundSinkForTesting([this](const QUrl &file) { m_played.append(file); });
    m_window = std::make_unique<MainWidget>();
}

// The window goes first, so the recording sink stays in place for as long as the window lives.
void TestMainWidgetFolders::cleanup()
{
    m_window.reset();
    MainWidget::setTipSoundSinkForTesting(nullptr);
}

// Leaves the answer in m_folderAnswer for the caller to compare with. A failed check in here
// returns only from this helper, and the calling test runs on.
void TestMainWidgetFolders::chooseWith(const QString &button, const QString &folder)
{
    m_folderAnswer = folder;
    QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);
    // Each button has its own worker: the download button uses the download worker, the other one
    // the upload worker. Waiting on the wrong one would prove nothing about the look that was
    // queued.
    MThread *worker = button == QLatin1String("downloadPathButton") ? probe().downloadWorker() : probe().uploadWorker();
    // Runs after the look the click queued; the answer it posted back is then waiting here.
    QVERIFY(QMetaObject::invokeMethod(
        worker, [] {}, Qt::BlockingQueuedConnection));
    // Delivers what the worker posted back to this thread; without it the note and the box would
    // not be there yet.
    QCoreApplication::processEvents();
}

void TestMainWidgetFolders::folderButtonStoresChoice_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("caption");

    // The key ends in the user id, here "/user/downloadSavaPath/10001", so each user has folders
    // of their own.
    QTest::newRow("download") << "downloadPathButton"
                              << "label_downloadPath"
                              << "/user/downloadSavaPath/" + userId << "选择照片下载后保存的文件夹";
    QTest::newRow("retouched") << "retouchSavePathButton"
                               << "label_savaPath"
                               << "/user/retouchSavaPath/" + userId << "选择修图后照片所在的文件夹";
}

void TestMainWidgetFolders::folderButtonStoresChoice()
{
    QFETCH(QString, button);
    QFETCH(QString, label);
    QFETCH(QString, key);
    QFETCH(QString, caption);

    login();
    // A space, a tag and an ampersand in the name show whether the path is taken as text or as
    // markup; read as HTML, the "<b>" would vanish from the label.
    m_folderAnswer = QStringLiteral("/data/照片 <b>&");
    // A plain click without chooseWith(): the checks below follow directly, so the setting and the
    // label must be updated by the click itself, not by the worker's later answer.
    QTest::mouseClick(child<QPushButton>(qPrintable(button)), Qt::LeftButton);

    QCOMPARE(m_questions.size(), 1);
    QCOMPARE(m_questions.first().parent, static_cast<QWidget *>(m_window.get()));
    QCOMPARE(m_questions.first().caption, caption);
    // This is the first test to run and each row has its own key, so no folder has been stored yet
    // for the button pressed.
    QCOMPARE(m_questions.first().startFolder, QStringLiteral("/"));
    QCOMPARE(mSettings->value(key).toString(), m_folderAnswer);
    auto *shown = child<QLabel>(qPrintable(label));
    QCOMPARE(shown->text(), m_folderAnswer);
    QCOMPARE(shown->textFormat(), Qt::PlainText);
    // The tip is read as HTML and turned back into text, which gives what the user sees: an
    // escaped "&lt;b&gt;&amp;" comes out as "<b>&" again.
    QTextDocument toolTip;
    toolTip.setHtml(shown->toolTip());
    QCOMPARE(toolTip.toPlainText(), m_folderAnswer);
}

void TestMainWidgetFolders::choiceNotesAMountPoint_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("mountPoint");

    // /proc is a file system of its own on every Linux machine: a folder where something is mounted.
    QTest::newRow("download, a mount point") << "downloadPathButton"
                                             << "/proc" << true;
    QTest::newRow("retouched, a mount point") << "retouchSavePathButton"
                                              << "/proc" << true;
    // The empty folder stands for the temporary home, which the test fills in.
    QTest::newRow("download, a plain folder") << "downloadPathButton" << QString() << false;
}

// A drive mounted at the chosen folder itself is away whenever that folder is no mount point: the choice notes it.
void TestMainWidgetFolders::choiceNotesAMountPoint()
{
    QFETCH(QString, button);
    QFETCH(QString, folder);
    QFETCH(bool, mountPoint);

    login();
    chooseWith(button, folder.isEmpty() ? m_home.path() : folder);
    // Compares with the answer chooseWith() left behind, so the row with an empty folder looks up
    // the home path really chosen.
    QCOMPARE(MountedRoots::noted(m_folderAnswer), mountPoint);
    QCOMPARE(m_boxTexts, QList<QString>());
}

void TestMainWidgetFolders::folderChosenAgainWhileItsDriveIsAway_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("key");
    QTest::newRow("download") << "downloadPathButton"
                              << "/user/downloadSavaPath/" + userId;
    QTest::newRow("retouched") << "retouchSavePathButton"
                               << "/user/retouchSavaPath/" + userId;
}

// The empty place a drive leaves looks like the folder and takes every file: choosing it again while the drive is
// away must not make it the folder. The choice stays, with its note, and the user learns why nothing happens there.
void TestMainWidgetFolders::folderChosenAgainWhileItsDriveIsAway()
{
    QFETCH(QString, button);
    QFETCH(QString, key);

    // A symbolic link stands in for the drive: led to /proc, a file system of its own, the folder is a mount point;
    // led to a plain folder, it is the empty place of a drive that is away.
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    // The tag keeps the rows apart, as in "drive download" and "drive retouched": the temporary
    // folder outlasts a row, and making a link fails where the name is already taken.
    const QString folder = m_home.path() + QStringLiteral("/drive ") + tag;
    const QString emptyPlace = m_home.path() + QStringLiteral("/left behind ") + tag;
    QVERIFY(QDir().mkpath(emptyPlace));
    QVERIFY(QFile::link(QStringLiteral("/proc"), folder));
    login();
    chooseWith(button, folder);
    QVERIFY(MountedRoots::noted(folder));
    QCOMPARE(m_boxTexts, QList<QString>());

    // Removes only the link, not what it leads to. The path stays the same while the place behind
    // it changes, just as when a drive is taken away.
    QVERIFY(QFile::remove(folder));
    QVERIFY(QFile::link(emptyPlace, folder));
    chooseWith(button, folder);
    QVERIFY(MountedRoots::noted(folder));
    QCOMPARE(mSettings->value(key).toString(), folder);
    // Comparing the whole list also proves that the first choice was silent and the second brought
    // exactly one box.
    QCOMPARE(m_boxTexts,
        QList<QString> {
            QStringLiteral("文件夹 %1 所在的磁盘未连接，磁盘接回后在此继续工作；如需改用其他文件夹，请重新选择。")
                .arg(folder) });

    // Another folder is the way on, and tells nothing.
    m_boxTexts.clear();
    chooseWith(button, emptyPlace);
    QCOMPARE(mSettings->value(key).toString(), emptyPlace);
    QVERIFY(!MountedRoots::noted(emptyPlace));
    QCOMPARE(m_boxTexts, QList<QString>());
}

void TestMainWidgetFolders::cancelledChoiceChangesNothing()
{
    // Stored before the login, so the window starts with a folder that a wrongly handled cancel
    // could overwrite.
    mSettings->setValue(QStringLiteral("/user/downloadSavaPath/") + userId, QStringLiteral("/data/kept"));
    login();
    const QString before = child<QLabel>("label_downloadPath")->text();
    m_folderAnswer.clear();
    QTest::mouseClick(child<QPushButton>("downloadPathButton"), Qt::LeftButton);
    // Shows that the dialog really was asked; without this, a click that did nothing at all would
    // pass too.
    QCOMPARE(m_questions.size(), 1);
    QCOMPARE(
        mSettings->value(QStringLiteral("/user/downloadSavaPath/") + userId).toString(), QStringLiteral("/data/kept"));
    QCOMPARE(child<QLabel>("label_downloadPath")->text(), before);
}

void TestMainWidgetFolders::folderButtonRefusedWhileRunning()
{
    mSettings->setValue(QStringLiteral("/user/retouchSavaPath/") + userId, QStringLiteral("/data/kept"));
    login();
    // The probe gives a reference to the window's own flag, so the window counts as running
    // without any transfer being started.
    probe().running() = true;
    m_folderAnswer = QStringLiteral("/data/new");
    QTest::mouseClick(child<QPushButton>("retouchSavePathButton"), Qt::LeftButton);
    QCOMPARE(m_boxTexts, QList<QString> { QStringLiteral("Glimtide正在运行，请先停止后再进行设置！") });
    // The refusal comes before the dialog. An answer was ready, so a dialog opened by mistake
    // would have changed the stored folder as well.
    QVERIFY(m_questions.isEmpty());
    QCOMPARE(
        mSettings->value(QStringLiteral("/user/retouchSavaPath/") + userId).toString(), QStringLiteral("/data/kept"));
}

void TestMainWidgetFolders::chosenFolderShowsPlainUntilNextLogin()
{
    login();
    m_folderAnswer = m_home.path() + QStringLiteral("/photos");
    QTest::mouseClick(child<QPushButton>("downloadPathButton"), Qt::LeftButton);
    auto *label = child<QLabel>("label_downloadPath");
    QVERIFY(!label->text().contains(QStringLiteral("<a ")));

    // The same window logs in again, so the label pointer stays valid. Only now does the stored
    // folder turn into a link in rich text.
    login();
    QCOMPARE(label->textFormat(), Qt::RichText);
    QVERIFY(label->text().contains(QStringLiteral("<a href=\"") + QUrl::fromLocalFile(m_folderAnswer).toString()));
}

void TestMainWidgetFolders::logAndReportFoldersOpen_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("folder");
    QTest::newRow("log") << "on_logButton_clicked"
                         << "/Library/Logs/Glimtide";
    QTest::newRow("reports") << "on_openDiagButton_clicked"
                             << "/Library/Logs/DiagnosticReports";
}

void TestMainWidgetFolders::logAndReportFoldersOpen()
{
    QFETCH(QString, slot);
    QFETCH(QString, folder);
    // The help menu reaches these slots by name.
    QVERIFY(QMetaObject::invokeMethod(m_window.get(), qPrintable(slot)));
    QCOMPARE(m_opened.size(), 1);
    QVERIFY(m_opened.first().isLocalFile());
    // Compares the local path and not the URL text, so the encoding of special characters in the
    // URL plays no part.
    QCOMPARE(m_opened.first().toLocalFile(), m_home.path() + folder);
}

// The file lies in "downloads" in both rows. The first row moves on to "elsewhere" after the
// transfer; the second has no stored folder at all and makes no later choice.
void TestMainWidgetFolders::savedFileIsRevealedWhereverTheDownloadFolderIsNow_data()
{
    QTest::addColumn<QString>("folderAtLogin");
    QTest::addColumn<QString>("folderChosenLater");

    QTest::newRow("another folder chosen after the download") << "downloads"
                                                              << "elsewhere";
    QTest::newRow("no folder stored at login") << QString() << QString();
}

// The history names files saved earlier, possibly into a folder the retoucher has left since.
void TestMainWidgetFolders::savedFileIsRevealedWhereverTheDownloadFolderIsNow()
{
    QFETCH(QString, folderAtLogin);
    QFETCH(QString, folderChosenLater);

    // Built from a fixed name and not from the row's folder: the path to reveal must come from the
    // history entry. In the first row "downloads/Alb/p0.jpg" is expected although the setting
    // already says "elsewhere".
    const QString downloads = m_home.path() + QStringLiteral("/downloads");
    const QString saved = downloads + QStringLiteral("/Alb/p0.jpg");
    QVERIFY(QDir().mkpath(QFileInfo(saved).path()));
    QFile file(saved);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("jpeg") == 4);
    file.close();
    // An earlier test may have left a folder under this key, so the row without one has to remove
    // it.
    const QString key = QStringLiteral("/user/downloadSavaPath/") + userId;
    if (folderAtLogin.isEmpty())
        mSettings->remove(key);
    else
        mSettings->setValue(key, m_home.path() + QLatin1Char('/') + folderAtLogin);
    login();

    DownloadQueueWidget *panel = probe().transferPanel();
    // Takes the panel by hand through one finished transfer: album, photo, start, end. The saved
    // path is given with the last call, and that call must come before the later folder choice.
    panel->addAlbum(QStringLiteral("Alb"), QJsonArray { QJsonObject { { QStringLiteral("FileName"), "p0.jpg" } } });
    panel->photoStarted(0, 0);
    panel->transferStarted(false, QPoint(0, 0));
    panel->transferEnded(true, false, 1024, QDateTime::currentDateTime(), QPoint(0, 0), true, saved, false);
    if (!folderChosenLater.isEmpty()) {
        m_folderAnswer = m_home.path() + QLatin1Char('/') + folderChosenLater;
        QVERIFY(QDir().mkpath(m_folderAnswer));
        QTest::mouseClick(child<QPushButton>("downloadPathButton"), Qt::LeftButton);
    }

    auto *menu = panel->findChild<QMenu *>();
    // The menu belongs to the history list, so its parent leads to the tree without knowing the
    // tree's name.
    auto *history = qobject_cast<QTreeWidget *>(menu->parent());
    QVERIFY(history);
    // Sends the signal a right click would cause. The position is the middle of the first entry,
    // so that the handler finds an item there.
    emit history->customContextMenuRequested(history->visualItemRect(history->topLevelItem(0)).center());
    // The menu has to open without blocking: control comes back here while it is visible, and the
    // test can then pick an action.
    QVERIFY(menu->isVisible());
    // In place before the action runs, so that a box reporting a missing file would be noticed.
    MessageBoxReader reader;
    menu->actions().at(0)->trigger();
    menu->close();
    // The file is looked at away from the window's thread; the answer comes back through the event loop.
    QTRY_COMPARE(m_revealed, QStringList { saved });
    QVERIFY2(!reader.seen, qPrintable(reader.text));
}

void TestMainWidgetFolders::tipButtonStateIsStored()
{
    // The window built by init() has already read the old value, so after removing the key a new
    // window is needed to see the default, which is on.
    mSettings->remove(QStringLiteral("/user/tipaudio"));
    m_window = std::make_unique<MainWidget>();
    auto *button = child<QPushButton>("checkBox_tipAudio");
    QVERIFY(button->isCheckable());
    button->click();
    QVERIFY(!button->isChecked());
    QCOMPARE(button->text(), offText);
    QCOMPARE(mSettings->value(QStringLiteral("/user/tipaudio")), QVariant(false));

    // The state survives a restart of the program.
    m_window = std::make_unique<MainWidget>();
    // The old button was destroyed with its window, so it must be looked up again.
    button = child<QPushButton>("checkBox_tipAudio");
    QVERIFY(!button->isChecked());
    QCOMPARE(button->text(), offText);

    button->click();
    QCOMPARE(button->text(), onText);
    QCOMPARE(mSettings->value(QStringLiteral("/user/tipaudio")), QVariant(true));
}

// An invalid value stands for a key that isn't stored; in that case the sound counts as on.
void TestMainWidgetFolders::tipButtonFollowsStoredState_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("checked");
    QTest::newRow("missing") << QVariant() << true;
    QTest::newRow("off") << QVariant(false) << false;
    QTest::newRow("on") << QVariant(true) << true;
}

void TestMainWidgetFolders::tipButtonFollowsStoredState()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, checked);
    if (stored.isValid())
        mSettings->setValue(QStringLiteral("/user/tipaudio"), stored);
    else
        mSettings->remove(QStringLiteral("/user/tipaudio"));
    m_window = std::make_unique<MainWidget>();
    auto *button = child<QPushButton>("checkBox_tipAudio");
    QCOMPARE(button->isChecked(), checked);
    QCOMPARE(button->text(), checked ? onText : offText);
    // Building the window only reads the setting. In the "missing" row the key must still be
    // missing, so the default is not written back.
    QCOMPARE(mSettings->value(QStringLiteral("/user/tipaudio")), stored);
}

// HOME in the expected path is replaced by the temporary home in the test. A relative cache path
// such as "cache" is ignored and treated like an unset one.
void TestMainWidgetFolders::cacheFolderFollowsTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("cacheHome");
    QTest::addColumn<QString>("folder");
    QTest::newRow("set") << QByteArray("/var/cache/user") << "/var/cache/user/Glimtide";
    QTest::newRow("unset") << QByteArray() << "HOME/.cache/Glimtide";
    QTest::newRow("relative") << QByteArray("cache") << "HOME/.cache/Glimtide";
}

void TestMainWidgetFolders::cacheFolderFollowsTheEnvironment()
{
    QFETCH(QByteArray, cacheHome);
    QFETCH(QString, folder);
    if (cacheHome.isEmpty())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", cacheHome);
    QCOMPARE(UserFolders::cacheFolder(), folder.replace(QStringLiteral("HOME"), m_home.path()));
}

void TestMainWidgetFolders::tipSoundIsCachedFromTheResource()
{
    const QByteArray sound = resourceSound();
    // A WAV file begins with RIFF. Without this check a resource that can't be read would be
    // empty, and comparing it with an unreadable cached file would pass.
    QVERIFY(sound.startsWith("RIFF"));
    // init() emptied the cache and then built the window, so this also shows that building the
    // window doesn't write the file and the login does.
    QVERIFY(!QFile::exists(cachedSound()));
    login();
    QCOMPARE(readFile(cachedSound()), sound);
    QVERIFY(LogReader::contains(QStringLiteral("提示音缓存已创建:")));
}

void TestMainWidgetFolders::emptyCachedSoundIsReplacedAtLogin()
{
    QVERIFY(QDir().mkpath(m_cache + QStringLiteral("/Glimtide")));
    QFile empty(cachedSound());
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // Makes sure the file exists with no content, so that the login meets an empty file and not a
    // missing one.
    QCOMPARE(QFileInfo(cachedSound()).size(), 0);

    login();
    QCOMPARE(readFile(cachedSound()), resourceSound());
}

void TestMainWidgetFolders::uncreatableCacheFolderIsOnlyLogged()
{
    // A plain file where the cache folder would go.
    const QString blocker = m_home.path() + QStringLiteral("/blocked");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // Changed after the window was built but before the login, which therefore has to look up the
    // cache folder anew. "blocked/Glimtide" can't be created below a plain file.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(blocker));

    login();
    QVERIFY(m_window->isVisible());
    QVERIFY(LogReader::contains(QStringLiteral("创建提示音缓存目录失败:")));
    probe().playTipAudio();
    // With no file to play, the call ends before the sink is reached, and only the log tells of
    // it.
    QVERIFY(m_played.isEmpty());
    QVERIFY(LogReader::contains(QStringLiteral("提示音文件不存在，无法播放:")));
}

void TestMainWidgetFolders::playingUsesTheCachedFile()
{
    // Removed since the login: playing recreates it first.
    probe().playTipAudio();
    // No login ran in this test, so the file compared below comes from the play call itself.
    QCOMPARE(m_played, QList<QUrl> { QUrl::fromLocalFile(cachedSound()) });
    QCOMPARE(readFile(cachedSound()), resourceSound());
}

void TestMainWidgetFolders::missingAudioDeviceIsNotFatal()
{
    // Without the sink the window uses a real media player, which this test and the next one look
    // at.
    MainWidget::setTipSoundSinkForTesting(nullptr);
    // Where the media back-end is GStreamer with PulseAudio, this is a desktop whose sound server is gone.
    qputenv("QT_GSTREAMER_PLAYBIN_AUDIOSINK", "pulsesink");
    // Points at a socket that doesn't exist, so connecting fails. Both variables stay set for the
    // rest of the process and apply to the next test too.
    qputenv("PULSE_SERVER", QFile::encodeName(QStringLiteral("unix:") + m_home.path() + QStringLiteral("/no-sound")));
    login();
    probe().playTipAudio();
    QMediaPlayer *player = probe().tipPlayer();
    QVERIFY(player);
    // The window owns the player, so the player is deleted together with it.
    QCOMPARE(player->parent(), m_window.get());
    QCOMPARE(player->media().request().url(), QUrl::fromLocalFile(cachedSound()));
    QCOMPARE(player->volume(), 100);

    // Whatever this machine has in place of a sound card: the sound plays, ends or fails, and the program goes on.
    QTest::qWait(1500);
    probe().playTipAudio();
    QCOMPARE(probe().tipPlayer(), player);
    QTest::qWait(500);
    QVERIFY(m_window->isVisible());
    // Whether an error occurs depends on the machine, so the log line is required only when there
    // was one.
    if (player->error() != QMediaPlayer::NoError)
        QVERIFY(LogReader::contains(QStringLiteral("提示音播放失败: QMediaPlayer::")));
}

void TestMainWidgetFolders::playerErrorIsOnlyLogged()
{
    MainWidget::setTipSoundSinkForTesting(nullptr);
    // A damaged cached file is not empty, so it is kept and the player itself fails on it.
    QVERIFY(QDir().mkpath(m_cache + QStringLiteral("/Glimtide")));
    QFile damaged(cachedSound());
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    // 4096 bytes with no audio header: a size above zero gets past the check for empty files, and
    // the content can't be decoded.
    damaged.write(QByteArray(4096, 'x'));
    damaged.close();

    login();
    probe().playTipAudio();
    // The player reports failure later, through the event loop, so the test polls for up to ten
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(probe().tipPlayer()->error() != QMediaPlayer::NoError, 10000);
    // Waited for separately, since the error state may be set before the window has handled the
    // report and written its log line.
    QTRY_VERIFY(LogReader::contains(QStringLiteral("提示音播放失败: QMediaPlayer::")));
    QVERIFY(m_window->isVisible());

    // The next play tries again with the same player.
    QMediaPlayer *player = probe().tipPlayer();
    // An error must not make the window give up its player or create a second one.
    probe().playTipAudio();
    QCOMPARE(probe().tipPlayer(), player);
}

// Creates the QApplication that widgets need and runs the slots. The include after it is needed
// because a class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestMainWidgetFolders)
#include "tst_MainWidgetFolders.moc"
