/*
 * Drives a MainWidget through login, folder links, the avatar, the error list, logout, closing and
 * destruction, and compares its widgets, log events and outgoing requests with what is expected.
 * Two helper processes play the service and the picture server, while replacements for the message
 * box, the link opener and the program starter write what they were asked into lists that the test
 * bodies read back. The surroundings are built once, before the first window; the lists are
 * emptied and a new window is made ahead of each test or data row. The settings store is shared by
 * the whole run, so a test that depends on a stored value sets or removes it itself.
 */
#include "AddRetouchAlbumDialog.h"
#include "AppRestarter.h"
#include "ComSig.h"
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "DownloadQueueWidget.h"
#include "Globals.h"
#include "LogReader.h"
#include "MThread.h"
#include "MainWidget.h"
#include "MainWidgetProbe.h"
#include "PeerProcess.h"
#include "PlistFormat.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "Timing.h"
#include "UrlOpener.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTime>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime; its header does not come with every compiler.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// The bytes the program holds on its heap now; under AddressSanitizer its own count, since freed memory waits in
// its quarantine first.
qint64 allocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // The fields of mallinfo2 are as wide as size_t, so the count does not wrap at two gigabytes
    // as the int fields of mallinfo would.
    return qint64(mallinfo2().uordblks);
#endif
}

const QString noticeTitle = QStringLiteral("提示");
const QString runningExitText = QStringLiteral("Glimtide正在运行，请先停止后再退出！");
const QString sessionEndText = QStringLiteral("登录已失效，请重新登录");
const QString logoutPath = QStringLiteral("/kvs/GtSys/Logout");
// The complete label text expected when no folder is stored: the style rule and an opening link
// with an empty target, with nothing after it.
const QString emptyLinkForm
    = QStringLiteral("<style> a {text-decoration: none; color: #FFFFFF} </style> <a href=\"\">");

// A copy of what a message box showed. The responder fills it while the box exists, because the
// comparisons come after the box has been answered.
struct ShownBox
{
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons;
};

// One request to start the program again. atMs is read from m_clock, so it can be subtracted from
// a time the test took on the same clock.
struct Restart
{
    QString program;
    QString folder;
    qint64 atMs;
};

// Encodes an 8 by 8 picture of a single colour. With one colour the expected pixel is the same
// wherever it is read, even after the picture has been scaled to another size.
QByteArray pngBytes(const QColor &colour)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The image writer needs a device open for writing; the buffer writes straight into bytes,
    // which is therefore complete once save returns.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Finds a local port that refuses connections: the system picks a free one for a listening server,
// which is then closed again. Returns 0 if listening fails.
int closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    // The port is read before close, since a server that no longer listens reports port 0.
    const int port = server.serverPort();
    server.close();
    return port;
}

// Runs the event loop until something quits it (the forced logout's restart does); 99 when nothing did.
int runUntilQuit(int limitMs = 10000)
{
    // The timer is local, so it ends with this call; a limit that was not reached cannot quit an
    // event loop run later by another test.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    limit.start(limitMs);
    return QCoreApplication::exec();
}

} // namespace

// Qt Test runs initTestCase once, then wraps init and cleanup around each test and each of its
// data rows. A slot ending in _data only supplies the rows for the slot of the same name without
// that ending.
class TestMainWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void constructionBuildsIdleWindow();
    void footerKeepsItsWidthWhateverTheSpeed();
    void initStartsSession_data();
    void initStartsSession();
    void eachLoginGetsANewPicker();
    void folderLabelsShowStoredFolderAsLink_data();
    void folderLabelsShowStoredFolderAsLink();
    void folderLinkOpensOnlyFileAddresses();

    void avatarIsFetchedAndScaled();
    void avatarRefusedForOtherSchemes_data();
    void avatarRefusedForOtherSchemes();
    void avatarStaysEmptyWhenUnusable_data();
    void avatarStaysEmptyWhenUnusable();
    void avatarWaitEndsAtItsLimit();

    void errorListShowsNewestFirst();
    void errorListKeepsItsNewestRows();
    void repeatedErrorIsCountedInItsRow();
    void errorTabComesToFrontUnlessPanelShown_data();
    void errorTabComesToFrontUnlessPanelShown();
    void errorFromWorkerThreadIsListed();

    void forcedLogoutWhileIdleLeavesRunControlAlone();
    void forcedLogoutStopsRunningWork();
    void repeatedNoticesAreAbsorbed();
    void noticeWithoutSessionIsIgnored_data();
    void noticeWithoutSessionIsIgnored();
    void atMostOneRestartPerProcess();

    void logoutRefusedWhileRunning();
    void logoutAnsweredNoChangesNothing();
    void logoutConfirmedEndsSession();
    void logoutNotConfirmedByServiceIsLogged();

    void closeEvent_data();
    void closeEvent();

    void destructionJoinsBothWorkers();

private:
    MainWidget &window() { return *m_window; }
    // Made afresh for each call from the current m_window, so it still refers to the right window
    // after a test has replaced it halfway.
    MainWidgetProbe probe() { return MainWidgetProbe(*m_window); }
    // Looks a widget up by object name and type. The result is null when the name is unknown or
    // the widget is of another type, and most callers use it without a check.
    template <typename T> T *child(const char *name) { return m_window->findChild<T *>(QLatin1String(name)); }
    void login(const QString &userId = QStringLiteral("10001"), const QString &headUrl = QString());
    void putPicture(const QString &name, const QByteArray &bytes);

    QTemporaryDir m_home;
    // Declared before the two processes that were given this folder, and members are destroyed in
    // reverse order, so the folder outlives both.
    QTemporaryDir m_certs;
    std::unique_ptr<PeerProcess> m_service;
    std::unique_ptr<PeerProcess> m_pictures;
    std::unique_ptr<MainWidget> m_window;
    QList<ShownBox> m_boxes;
    // Answers for coming message boxes, taken from the front, one per box. When the list is empty
    // the responder falls back to a default button.
    QList<QMessageBox::StandardButton> m_answers;
    // Runs after a box has been recorded and before it is answered, which lets a test make
    // something happen while the user would still be looking at the box.
    std::function<void()> m_whileBoxOpen;
    QList<Restart> m_restarts;
    QList<QUrl> m_opened;
    // Started once and not restarted between tests; only differences between two readings have a
    // meaning.
    QElapsedTimer m_clock;
};

// Prepares what the whole run shares. The order matters: folders first, then the log and settings
// that live in them, then the helper processes, and last the replacements that refer to this
// object.
void TestMainWidget::initTestCase()
{
    // The log folder follows the home folder and is fixed by the first line, so HOME moves first.
    QVERIFY(m_home.isValid());
    QVERIFY(m_certs.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/cache")));
    QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
    Diagnostics::install();
    // The settings file lies in the temporary home, so folder keys written by the tests do not
    // touch the settings of the person running them.
    mSettings = new SettingsStore(m_home.path() + QStringLiteral("/config.plist"), PlistFormat::format());

    m_service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), m_certs.path());
    QVERIFY(m_service->start());
    m_pictures = std::make_unique<PeerProcess>(QStringLiteral("pictures.py"), m_certs.path());
    QVERIFY(m_pictures->start());
    // The CA has to be known before the first encrypted request. Only the service's CA file is
    // registered; the picture server was started with the same certificate folder.
    QVERIFY(PeerProcess::trustCaForQtNetwork(m_service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(m_service->origin());

    // Stands in for the user at every message box. It records the box, runs the hook, and only
    // then takes an answer, so a box opened from within the hook would be recorded second but
    // would take the first answer.
    CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
        m_boxes.append({ box.windowTitle(), box.text(), box.standardButtons() });
        if (m_whileBoxOpen)
            m_whileBoxOpen();
        if (!m_answers.isEmpty())
            return m_answers.takeFirst();
        // Without a prepared answer a box that offers Ok gets Ok, and any other gets No. A
        // confirmation the test did not foresee is thus declined and cannot end the session by
        // accident.
        return box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
    });
    // Records the address and reports success, so no file manager or browser is started by the
    // run.
    UrlOpener::setOpenerForTesting([this](const QUrl &url) {
        m_opened.append(url);
        return true;
    });
    m_clock.start();
}

void TestMainWidget::init()
{
    QVERIFY(m_service->control(QStringLiteral("reset")).isObject());
    // The picture server lives through the whole run, and avatarWaitEndsAtItsLimit slows it down
    // to 4000 ms; without this the tests after it would wait as well.
    QVERIFY(m_pictures->control(QStringLiteral("delay"), { { QStringLiteral("ms"), 0 } }).isObject());
    m_boxes.clear();
    m_answers.clear();
    m_whileBoxOpen = nullptr;
    m_restarts.clear();
    m_opened.clear();
    // Installed ahead of each test. Several tests expect one restart of their own, while
    // atMostOneRestartPerProcess expects the second one inside a single test to be withheld.
    AppRestarter::setStarterForTesting([this](const QString &program, const QString &folder) {
        m_restarts.append({ program, folder, m_clock.elapsed() });
        return true;
    });
    // The window comes last, after the lists are empty, so anything it might show or open while
    // being built is counted for the coming test.
    m_window = std::make_unique<MainWidget>();
}

// Runs after failed tests too. The window goes first, then the time limits return to their full
// length, so a shortened limit does not leak into the next test.
void TestMainWidget::cleanup()
{
    m_window.reset();
    Timing::setDivisorForTesting(1);
}

// Starts a session with a fixed name and phone number. Because init fetches the picture before it
// returns, callers may look at the avatar label straight away.
void TestMainWidget::login(const QString &userId, const QString &headUrl)
{
    window().init(userId, QStringLiteral("测试修图师"), headUrl, true, QStringLiteral("13800138000"));
}

void TestMainWidget::putPicture(const QString &name, const QByteArray &bytes)
{
    // The control request carries JSON, which cannot hold raw bytes, so the picture travels as
    // base64 text.
    const QJsonObject body { { QStringLiteral("name"), name },
        { QStringLiteral("base64"), QString::fromLatin1(bytes.toBase64()) } };
    QVERIFY(m_pictures->control(QStringLiteral("put"), body).isObject());
}

// Looks at the window as init() built it, with no login: hidden, of fixed size, both timers at
// rest, both workers stopped and no picker yet.
void TestMainWidget::constructionBuildsIdleWindow()
{
    QVERIFY(!window().isVisible());
    QCOMPARE(window().size(), QSize(900, 429));
    // Equal smallest and largest sizes are what keeps the user from resizing the window.
    QCOMPARE(window().minimumSize(), window().maximumSize());
    QVERIFY(window().windowTitle().isEmpty());
    QVERIFY(!(window().windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window().windowFlags() & Qt::WindowMinimizeButtonHint);

    auto *tabs = child<QTabWidget>("erroraTabWidget");
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(0), QStringLiteral("修图中的相册"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("错误信息"));
    QCOMPARE(tabs->tabText(2), QStringLiteral("传输信息"));
    QCOMPARE(tabs->widget(2), static_cast<QWidget *>(probe().transferPanel()));
    QCOMPARE(tabs->currentIndex(), 0);

    auto *albums = child<QTableWidget>("retouchingAlbumTableWidget");
    QCOMPARE(albums->columnCount(), 8);
    const QStringList headers { QStringLiteral("名称/编号"), QStringLiteral("日期/地点"),
        QStringLiteral("下载筛选条件"), QString(), QStringLiteral("待下载"), QStringLiteral("已下载"),
        QStringLiteral("已上传"), QStringLiteral("操作") };
    // Seven widths for eight columns: the last column is left out because it stretches over
    // whatever space remains.
    const QList<int> widths { 250, 95, 258, 80, 44, 44, 44 };
    for (int column = 0; column < 8; ++column)
        QCOMPARE(albums->horizontalHeaderItem(column)->text(), headers.at(column));
    for (int column = 0; column < widths.size(); ++column)
        QCOMPARE(albums->columnWidth(column), widths.at(column));
    QCOMPARE(albums->horizontalHeader()->sectionResizeMode(1), QHeaderView::Fixed);
    QCOMPARE(albums->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    QCOMPARE(albums->horizontalHeader()->sectionResizeMode(7), QHeaderView::Stretch);
    QCOMPARE(albums->editTriggers(), QAbstractItemView::NoEditTriggers);

    auto *errors = child<QTableWidget>("errorTableWidget");
    QCOMPARE(errors->columnCount(), 1);
    QCOMPARE(errors->columnWidth(0), errors->width() - 17);
    QCOMPARE(errors->editTriggers(), QAbstractItemView::NoEditTriggers);

    QCOMPARE(probe().stateMovie()->fileName(), QStringLiteral(":/Images/stop.png"));
    QCOMPARE(probe().stateMovie()->state(), QMovie::Running);
    QVERIFY(probe().stateMovie()->isValid());
    QCOMPARE(child<QLabel>("stateImgLabel")->geometry(), QRect(800, 20, 48, 48));
    QVERIFY(!probe().pollTimer()->isActive() && !probe().pollTimer()->isSingleShot());
    QVERIFY(!probe().uploadTimer()->isActive() && !probe().uploadTimer()->isSingleShot());
    QVERIFY(probe().downloadWorker()->getStopState());
    QVERIFY(probe().uploadWorker()->getStopState());
    QVERIFY(probe().picker() == nullptr);
    QCOMPARE(child<QPushButton>("runningButton")->text(), QStringLiteral("启动"));
    QCOMPARE(child<QPushButton>("exitButton")->cursor().shape(), Qt::PointingHandCursor);
    // Every form slot found its widget; a renamed widget would leave its button without effect.
    QVERIFY(!LogReader::contains(QStringLiteral("connectSlotsByName")));
}

// The rate label has to be wide enough for a long speed from the start. If it grew with its text,
// the upload label beside it would jump each time the speed changed.
void TestMainWidget::footerKeepsItsWidthWhateverTheSpeed()
{
    auto *download = child<QLabel>("footerDownloadRate");
    auto *upload = child<QLabel>("footerUploadRate");
    QVERIFY(download && upload);
    QCOMPARE(download->text(), QStringLiteral("下载  0 B/s"));
    QCOMPARE(upload->text(), QStringLiteral("上传  0 B/s"));
    QCOMPARE(download->textFormat(), Qt::PlainText);

    // The window is shown without a login only so that the layout runs and geometry() gives real
    // positions to compare.
    window().show();
    const QRect before = upload->geometry();
    emit probe().transferPanel()->globalDownloadSpeedChanged(QStringLiteral("9,999.9 MB/s"));
    emit probe().transferPanel()->globalUploadSpeedChanged(QStringLiteral("12 KB/s"));
    QCOMPARE(download->text(), QStringLiteral("下载  9,999.9 MB/s"));
    QCOMPARE(upload->text(), QStringLiteral("上传  12 KB/s"));
    // Equal limits mean a fixed width; the next check makes sure that this width also holds the
    // long text without cutting it.
    QCOMPARE(download->minimumWidth(), download->maximumWidth());
    QVERIFY(download->fontMetrics().horizontalAdvance(download->text()) <= download->width());
    // A changed text may ask for a new layout, which runs from the event loop. Without this call
    // the geometry would be compared before any shift could take place.
    QCoreApplication::processEvents();
    QCOMPARE(upload->geometry(), before);
}

void TestMainWidget::initStartsSession_data()
{
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("source");
    // Besides what init is given, each row names the derived account, the source written to the
    // log, and the raw value from which the logged pseudonym is made.
    QTest::addColumn<QString>("pseudonymOf");

    QTest::newRow("user id") << "10001"
                             << "13800138000"
                             << "10001"
                             << "user_id"
                             << "10001";
    // A user id of blanks counts as none, so the phone number steps in: " 139 0000 " loses its
    // outer blanks, keeps the inner one and becomes "mobile:139 0000". The pseudonym is still made
    // from the three blanks as given, not from the phone number.
    QTest::newRow("blank user id") << "   "
                                   << " 139 0000 "
                                   << "mobile:139 0000"
                                   << "login_mobile"
                                   << "   ";
    QTest::newRow("neither") << ""
                             << ""
                             << ""
                             << "missing"
                             << "";
}

void TestMainWidget::initStartsSession()
{
    QFETCH(QString, userId);
    QFETCH(QString, phone);
    QFETCH(QString, account);
    QFETCH(QString, source);
    QFETCH(QString, pseudonymOf);

    // Earlier tests have written login events to the same log, so the check is for exactly one
    // more than before instead of a fixed number.
    const int loginsBefore = LogReader::events(QStringLiteral("account.login")).size();
    window().init(userId, QStringLiteral("测试修图师"), QString(), false, phone);

    QCOMPARE(probe().userId(), userId);
    QCOMPARE(probe().account(), account);
    QCOMPARE(probe().accountPid(), Diagnostics::privateId(pseudonymOf));
    const QList<QJsonObject> logins = LogReader::events(QStringLiteral("account.login"));
    QCOMPARE(logins.size(), loginsBefore + 1);
    QCOMPARE(logins.last().value(QStringLiteral("transferAccountSource")).toString(), source);
    QCOMPARE(logins.last().value(QStringLiteral("accountId")).toString(), probe().accountPid());
    // The full phone number must not reach the log, although it was passed to init and is shown in
    // the window.
    QVERIFY(!LogReader::contains(QStringLiteral("13800138000")));

    QVERIFY(window().isVisible());
    QCOMPARE(window().windowTitle(), QStringLiteral("KorvessaGlimtide v3.7"));
    QCOMPARE(child<QLabel>("userNameLabel")->text(), QStringLiteral("测试修图师"));
    QCOMPARE(child<QLabel>("phoneNumberLabel")->text(), phone);
    QVERIFY(probe().albums().isEmpty());
}

// A second login replaces the album picker. The QPointer turns null by itself when the first
// picker is deleted, which may happen later from the event loop, hence the waiting check at the
// end.
void TestMainWidget::eachLoginGetsANewPicker()
{
    login();
    QPointer<AddRetouchAlbumDialog> first = probe().picker();
    QVERIFY(first);
    QCOMPARE(first->parent(), &window());

    login(QStringLiteral("10002"));
    QVERIFY(probe().picker() != first.data());
    QCOMPARE(probe().picker()->parent(), &window());
    // The old picker no longer reaches the window: it is gone, or at least disconnected from it.
    QTRY_VERIFY(first.isNull());
}

void TestMainWidget::folderLabelsShowStoredFolderAsLink_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("none stored") << QString();
    QTest::newRow("plain") << QStringLiteral("/data/photos");
    // Holds a tag, an ampersand, quotes, a blank and characters outside ASCII. An unescaped quote
    // would end the link target early, and an unescaped tag would vanish from the shown text.
    QTest::newRow("markup and blanks") << QStringLiteral("/data/照片 <b>&\"x\"");
}

void TestMainWidget::folderLabelsShowStoredFolderAsLink()
{
    QFETCH(QString, folder);
    const QString otherFolder = QStringLiteral("/data/other user");
    // Settings outlast a data row, so the row without a folder has to remove the key; otherwise it
    // would see the folder of an earlier row or run.
    if (!folder.isEmpty())
        mSettings->setValue(QStringLiteral("/user/downloadSavaPath/20001"), folder);
    else
        mSettings->remove(QStringLiteral("/user/downloadSavaPath/20001"));
    mSettings->setValue(QStringLiteral("/user/retouchSavaPath/20001"), folder + QStringLiteral("/done"));
    mSettings->setValue(QStringLiteral("/user/downloadSavaPath/20002"), otherFolder);

    login(QStringLiteral("20001"));
    auto *download = child<QLabel>("label_downloadPath");
    auto *retouched = child<QLabel>("label_savaPath");
    QCOMPARE(download->textFormat(), Qt::RichText);
    // With this off, a click arrives as linkActivated instead of being opened by the label, so the
    // window can decide what it opens.
    QVERIFY(!download->openExternalLinks());
    QVERIFY(download->textInteractionFlags() & Qt::LinksAccessibleByMouse);
    QVERIFY(download->textInteractionFlags() & Qt::TextSelectableByMouse);

    // The label may cut a long folder off; its tool tip names the whole folder, as plain text.
    QTextDocument downloadTip;
    // Reading the tool tip through a document undoes the escaping, so the comparison is with the
    // folder the user would see and not with its markup.
    downloadTip.setHtml(download->toolTip());
    QCOMPARE(downloadTip.toPlainText(), folder);
    QTextDocument retouchedTip;
    retouchedTip.setHtml(retouched->toolTip());
    QCOMPARE(retouchedTip.toPlainText(), folder + QStringLiteral("/done"));

    if (folder.isEmpty()) {
        QCOMPARE(download->text(), emptyLinkForm);
        QVERIFY(download->toolTip().isEmpty());
    } else {
        QVERIFY(download->text().startsWith(QStringLiteral("<style> a {text-decoration: none; color: #FFFFFF} "
                                                           "</style> <a href=\"file:///")));
        // The link reaches the slot as its target; it must lead back to exactly the stored folder.
        QTextDocument document;
        document.setHtml(download->text());
        const QString shown = document.toPlainText();
        QVERIFY2(shown.endsWith(folder), qPrintable(shown));
        const int start = download->text().indexOf(QStringLiteral("href=\"")) + 6;
        const int end = download->text().indexOf(QLatin1Char('"'), start);
        QTextDocument attribute;
        // The target is still escaped as markup, so a document resolves that first; toLocalFile
        // then undoes the percent encoding. Only after both steps can it equal the stored folder.
        attribute.setHtml(download->text().mid(start, end - start));
        QCOMPARE(QUrl(attribute.toPlainText()).toLocalFile(), folder);
    }
    QTextDocument retouchedDocument;
    retouchedDocument.setHtml(retouched->text());
    QVERIFY(retouchedDocument.toPlainText().endsWith(folder + QStringLiteral("/done")));

    // Another user of the machine sees their own folders.
    login(QStringLiteral("20002"));
    // The label is the same object as before the second login; only its text must have changed to
    // the folder of user 20002.
    QTextDocument otherDocument;
    otherDocument.setHtml(download->text());
    QVERIFY(otherDocument.toPlainText().endsWith(otherFolder));
}

// Emits linkActivated as a click would. A file address reaches the opener and decodes to the
// stored folder, while a web address and a script address leave the count of opened links at one.
void TestMainWidget::folderLinkOpensOnlyFileAddresses()
{
    const QString folder = QStringLiteral("/data/照片 <b>&");
    mSettings->setValue(QStringLiteral("/user/downloadSavaPath/10001"), folder);
    login();
    auto *download = child<QLabel>("label_downloadPath");
    const QString link = QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
    emit download->linkActivated(link);
    QCOMPARE(m_opened.size(), 1);
    QCOMPARE(m_opened.first().toLocalFile(), folder);

    emit download->linkActivated(QStringLiteral("https://example.com/"));
    emit child<QLabel>("label_savaPath")->linkActivated(QStringLiteral("javascript:alert(1)"));
    QCOMPARE(m_opened.size(), 1);
}

void TestMainWidget::avatarIsFetchedAndScaled()
{
    putPicture(QStringLiteral("face.png"), pngBytes(Qt::red));
    login(QStringLiteral("10001"), m_pictures->origin() + QStringLiteral("/face.png"));

    auto *avatar = child<QLabel>("avatarLabel");
    QVERIFY(!avatar->pixmap(Qt::ReturnByValue).isNull());
    // The source is 8 by 8 pixels, so a picture as large as the label proves the scaling. Pixel
    // (10, 10) read next lies outside the source and exists only in the scaled picture.
    QCOMPARE(avatar->pixmap(Qt::ReturnByValue).size(), avatar->size());
    QCOMPARE(avatar->pixmap(Qt::ReturnByValue).toImage().pixelColor(10, 10), QColor(Qt::red));

    // The next session without a picture does not keep the previous user's.
    login(QStringLiteral("10002"), QString());
    // The label outlives the session, so a login without a picture address has to clear it
    // actively.
    QVERIFY(avatar->pixmap(Qt::ReturnByValue).isNull());
}

void TestMainWidget::avatarRefusedForOtherSchemes_data()
{
    QTest::addColumn<QString>("address");
    const QString file = m_home.path() + QStringLiteral("/face.png");
    // A real, readable picture is written first. An empty avatar then shows that the address was
    // refused, and not merely that there was nothing to load.
    QFile picture(file);
    picture.open(QIODevice::WriteOnly);
    picture.write(pngBytes(Qt::blue));
    picture.close();
    QTest::newRow("file") << QUrl::fromLocalFile(file).toString();
    QTest::newRow("resource") << QStringLiteral("qrc:/Images/stop.png");
    QTest::newRow("data") << QStringLiteral("data:image/png;base64,")
            + QString::fromLatin1(pngBytes(Qt::blue).toBase64());
    QTest::newRow("no scheme") << file;
}

void TestMainWidget::avatarRefusedForOtherSchemes()
{
    QFETCH(QString, address);
    login(QStringLiteral("10001"), address);
    QVERIFY(child<QLabel>("avatarLabel")->pixmap(Qt::ReturnByValue).isNull());
    // A refused picture must not hold up the login: the window still appears.
    QVERIFY(window().isVisible());
    QVERIFY(LogReader::contains(QStringLiteral("Avatar address refused")));
}

void TestMainWidget::avatarStaysEmptyWhenUnusable_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("not a picture") << QStringLiteral("PICTURES/notes.png");
    QTest::newRow("missing") << QStringLiteral("PICTURES/none.png");
    // This row does not contain the word PICTURES, which the test replaces with the picture
    // server's origin, so it keeps its own address on a port where nothing listens.
    QTest::newRow("unreachable") << QStringLiteral("https://127.0.0.1:%1/face.png").arg(closedPort());
}

void TestMainWidget::avatarStaysEmptyWhenUnusable()
{
    QFETCH(QString, address);
    putPicture(QStringLiteral("notes.png"), QByteArrayLiteral("not a picture at all"));
    address.replace(QStringLiteral("PICTURES"), m_pictures->origin());
    login(QStringLiteral("10001"), address);
    QVERIFY(child<QLabel>("avatarLabel")->pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(window().isVisible());
}

void TestMainWidget::avatarWaitEndsAtItsLimit()
{
    putPicture(QStringLiteral("face.png"), pngBytes(Qt::red));
    // The answer comes after 4000 ms, far beyond the shortened limit of 500 ms. Had the limit no
    // effect, login would take at least those 4 seconds and miss the bound of 3000 ms below.
    QVERIFY(m_pictures->control(QStringLiteral("delay"), { { QStringLiteral("ms"), 4000 } }).isObject());
    Timing::setDivisorForTesting(20); // the limit of 10000 ms becomes 500 ms

    QElapsedTimer elapsed;
    elapsed.start();
    login(QStringLiteral("10001"), m_pictures->origin() + QStringLiteral("/face.png"));
    QVERIFY2(elapsed.elapsed() < 3000, qPrintable(QString::number(elapsed.elapsed())));
    // The lower bound shows that the wait really ran to its limit instead of failing at once; 450
    // rather than 500 leaves room for coarse timers.
    QVERIFY(elapsed.elapsed() >= 450);
    QVERIFY(child<QLabel>("avatarLabel")->pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(window().isVisible());
}

void TestMainWidget::errorListShowsNewestFirst()
{
    login();
    window().slotErrorMsg(QStringLiteral("first"));
    window().slotErrorMsg(QStringLiteral("second <b>markup</b>"));
    auto *errors = child<QTableWidget>("errorTableWidget");
    QCOMPARE(errors->rowCount(), 2);
    // The tags are expected back unchanged: the row keeps the message as it came.
    QCOMPARE(errors->item(0, 0)->text(), QStringLiteral("second <b>markup</b>"));
    QCOMPARE(errors->item(1, 0)->text(), QStringLiteral("first"));
}

// An unplugged drive or a service that keeps refusing may report for a whole night: the list keeps its newest rows
// only, and what the window holds stays the same however many more arrive.
void TestMainWidget::errorListKeepsItsNewestRows()
{
    constexpr int kept = 2000;
    constexpr int messages = 100000;
    // Ten times the number of rows kept, so by the first measurement the list has long been full
    // and has been dropping old rows for a while. Growth after that would be a real leak and not
    // the list filling up.
    constexpr int settledAfter = 20000;
    login();
    auto *errors = child<QTableWidget>("errorTableWidget");
    qint64 settledBytes = 0;
    for (int i = 0; i < messages; ++i) {
        // The number is padded to six digits, so 99999 gives IMG_099999. Each text differs from
        // the one before it, because a repeated text would be counted in its row and add none.
        window().slotErrorMsg(QStringLiteral("无法保存照片：IMG_%1.JPG").arg(i, 6, 10, QLatin1Char('0')));
        if (i + 1 == settledAfter) {
            QCoreApplication::processEvents();
            settledBytes = allocatedBytes();
        }
    }
    // Pending events are handled before both measurements, so that queued work does not weigh on
    // one of them only.
    QCoreApplication::processEvents();
    const qint64 finalBytes = allocatedBytes();

    QCOMPARE(errors->rowCount(), kept);
    QCOMPARE(errors->item(0, 0)->text(), QStringLiteral("无法保存照片：IMG_099999.JPG"));
    // With 100000 messages and 2000 rows kept, the oldest survivor is number 100000 - 2000 =
    // 98000, in the last row.
    QCOMPARE(errors->item(kept - 1, 0)->text(), QStringLiteral("无法保存照片：IMG_098000.JPG"));
    // 80,000 more rows would hold tens of megabytes; a megabyte leaves room for the allocator's own noise.
    QVERIFY2(finalBytes - settledBytes < 1024 * 1024,
        qPrintable(QStringLiteral("grew by %1 bytes").arg(finalBytes - settledBytes)));
}

// A drive away for a night sends the same row every round: it stays one row, counted, and the tab is brought to the
// front once per new text only.
void TestMainWidget::repeatedErrorIsCountedInItsRow()
{
    login();
    auto *errors = child<QTableWidget>("errorTableWidget");
    auto *tabs = child<QTabWidget>("erroraTabWidget");
    int broughtForward = 0;
    // Counts only changes to tab 1, the error tab. The switch back to the albums inside the loop
    // reports index 0 and adds nothing.
    connect(tabs, &QTabWidget::currentChanged, this, [&](int index) { broughtForward += index == 1; });
    const QString away = QStringLiteral("下载目录暂时无法写入：/media/drive/Photos（文件夹不存在），稍后自动重试");
    // The tool tip gives whole seconds. An error at 12:00:00.9 reads 12:00:00, which would lie
    // before an unadjusted start time, so the start is moved back by one second.
    const QTime before = QTime::currentTime().addSecs(-1);
    for (int i = 0; i < 10000; ++i) {
        window().slotErrorMsg(away);
        if (i == 0)
            tabs->setCurrentIndex(0); // the user looks at the albums again
    }
    QCOMPARE(errors->rowCount(), 1);
    QCOMPARE(errors->item(0, 0)->text(), away);
    // One switch for 10000 reports: after the user has gone back to the albums, the 9999 repeats
    // leave the chosen tab alone.
    QCOMPARE(broughtForward, 1);
    QCOMPARE(tabs->currentIndex(), 0);
    // Expects the message, a line break, then the count with the times of the first and the latest
    // report. The three captures are compared one by one below.
    const QRegularExpression counted(QStringLiteral("^(.*)\n共 10000 次，首次 (\\d\\d:\\d\\d:\\d\\d)，最近 (\\d\\d:\\d\\d:\\d\\d)$"));
    const QRegularExpressionMatch tip = counted.match(errors->item(0, 0)->toolTip());
    QVERIFY2(tip.hasMatch(), qPrintable(errors->item(0, 0)->toolTip()));
    QCOMPARE(tip.captured(1), away);
    const QTime first = QTime::fromString(tip.captured(2), QStringLiteral("HH:mm:ss"));
    const QTime last = QTime::fromString(tip.captured(3), QStringLiteral("HH:mm:ss"));
    QVERIFY(first >= before && first <= last && last <= QTime::currentTime());

    // Another text is a new row on top, shown whole as its tool tip, and brings the tab forward again.
    const QString other = QStringLiteral("相册 A1 的照片列表获取失败，保留上次待下载数量");
    window().slotErrorMsg(other);
    QCOMPARE(errors->rowCount(), 2);
    QCOMPARE(errors->item(0, 0)->text(), other);
    QCOMPARE(errors->item(0, 0)->toolTip(), other);
    QCOMPARE(errors->item(1, 0)->text(), away);
    QCOMPARE(broughtForward, 2);
    // The earlier text once more after another one is a new row again: the list keeps what came in which order.
    window().slotErrorMsg(away);
    // The order away, other, away gives three rows. A matching text further down is not counted
    // up; only a repeat of the newest row is.
    QCOMPARE(errors->rowCount(), 3);
}

void TestMainWidget::errorTabComesToFrontUnlessPanelShown_data()
{
    QTest::addColumn<int>("shownTab");
    QTest::addColumn<int>("expectedTab");
    QTest::newRow("albums shown") << 0 << 1;
    QTest::newRow("errors shown") << 1 << 1;
    // Someone watching the transfer panel stays there: the error is still listed, but the tab does
    // not change.
    QTest::newRow("transfer panel shown") << 2 << 2;
}

void TestMainWidget::errorTabComesToFrontUnlessPanelShown()
{
    QFETCH(int, shownTab);
    QFETCH(int, expectedTab);
    login();
    auto *tabs = child<QTabWidget>("erroraTabWidget");
    tabs->setCurrentIndex(shownTab);
    // Sent through the shared signal object rather than the slot, which also checks that the
    // window is connected to it. Both run in this thread, and the result is looked at directly
    // after the emit.
    emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("相册 A1 的照片列表获取失败，保留上次待下载数量"));
    QCOMPARE(tabs->currentIndex(), expectedTab);
    QCOMPARE(child<QTableWidget>("errorTableWidget")->item(0, 0)->text(),
        QStringLiteral("相册 A1 的照片列表获取失败，保留上次待下载数量"));
}

void TestMainWidget::errorFromWorkerThreadIsListed()
{
    login();
    QThread *thread = QThread::create([] { emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("from a worker")); });
    thread->start();
    // The thread must have ended before it is deleted, since destroying a running QThread aborts
    // the program.
    QVERIFY(thread->wait(5000));
    delete thread;
    auto *errors = child<QTableWidget>("errorTableWidget");
    // The signal left another thread, so the window handles it in the main event loop. The waiting
    // comparison runs that loop until the row is there.
    QTRY_COMPARE(errors->rowCount(), 1);
    QCOMPARE(errors->item(0, 0)->text(), QStringLiteral("from a worker"));
}

// A notice that the session has ended, while no work is running, clears the session but must not
// touch the start and stop controls.
void TestMainWidget::forcedLogoutWhileIdleLeavesRunControlAlone()
{
    login();
    probe().listAlbums(5);
    window().slotErrorMsg(QStringLiteral("an earlier error"));
    const QString pidBefore = probe().accountPid();
    // The running timer and the odd button text are markers: stopping the work would halt the one
    // and reset the other. The long interval keeps the timer from firing during the test.
    probe().pollTimer()->start(60000);
    auto *button = child<QPushButton>("runningButton");
    button->setText(QStringLiteral("unchanged"));
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);

    const qint64 noticeAt = m_clock.elapsed();
    emit ComSig::getInstance()->sigErrorTip(sessionEndText);

    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.first().title, noticeTitle);
    QCOMPARE(m_boxes.first().text, sessionEndText);
    QCOMPARE(m_boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(probe().pollTimer()->isActive());
    QCOMPARE(button->text(), QStringLiteral("unchanged"));
    QVERIFY(probe().albums().isEmpty());
    QCOMPARE(child<QTableWidget>("retouchingAlbumTableWidget")->rowCount(), 0);
    // A forced logout empties the error list as well, whereas a logout the user confirms keeps it;
    // logoutConfirmedEndsSession checks the other half.
    QCOMPARE(child<QTableWidget>("errorTableWidget")->rowCount(), 0);
    QVERIFY(!window().isVisible());
    QCOMPARE(logouts.size(), 1);
    QVERIFY(probe().account().isEmpty());
    QCOMPARE(LogReader::events(QStringLiteral("account.logout")).last().value(QStringLiteral("accountId")).toString(),
        pidBefore);
    // When the emit returns, the session is over but nothing has been restarted yet; the restart
    // comes from the event loop that runs next.
    QVERIFY(m_restarts.isEmpty());

    // 0 means the window itself quit the loop; 99 would mean that the time limit did.
    QCOMPARE(runUntilQuit(), 0);
    QCOMPARE(m_restarts.size(), 1);
    QCOMPARE(m_restarts.first().program, QCoreApplication::applicationFilePath());
    QCOMPARE(m_restarts.first().folder, QCoreApplication::applicationDirPath());
    // The restart has to come with a delay after the notice; starting the program again at once
    // would fail here.
    QVERIFY(m_restarts.first().atMs - noticeAt >= 90);
}

void TestMainWidget::forcedLogoutStopsRunningWork()
{
    login();
    // The running state is put together by hand, flag, workers, timers, button and picture, so
    // that each part can be seen to go back without any real transfer.
    probe().running() = true;
    probe().downloadWorker()->setIsStop(false);
    probe().uploadWorker()->setIsStop(false);
    probe().pollTimer()->start(60000);
    probe().uploadTimer()->start(60000);
    child<QPushButton>("runningButton")->setText(QStringLiteral("停止"));
    probe().stateMovie()->setFileName(QStringLiteral(":/Images/start.gif"));
    child<QLabel>("stateImgLabel")->setGeometry(785, 19, 79, 50);

    emit ComSig::getInstance()->sigErrorTip(sessionEndText);

    QVERIFY(!probe().running());
    QVERIFY(probe().downloadWorker()->getStopState());
    QVERIFY(probe().uploadWorker()->getStopState());
    QVERIFY(!probe().pollTimer()->isActive());
    QVERIFY(!probe().uploadTimer()->isActive());
    QCOMPARE(child<QPushButton>("runningButton")->text(), QStringLiteral("启动"));
    QCOMPARE(probe().stateMovie()->fileName(), QStringLiteral(":/Images/stop.png"));
    // Size and geometry are checked along with the file name, because the running picture uses
    // another shape, 79 by 50, which would distort the stop picture if it stayed.
    QCOMPARE(probe().stateMovie()->scaledSize(), QSize(48, 48));
    QCOMPARE(probe().stateMovie()->state(), QMovie::Running);
    QCOMPARE(child<QLabel>("stateImgLabel")->geometry(), QRect(800, 20, 48, 48));
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(runUntilQuit(), 0);
    QCOMPARE(m_restarts.size(), 1);
}

void TestMainWidget::repeatedNoticesAreAbsorbed()
{
    login();
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);
    // Further requests end while the box is open, and again once it is closed.
    m_whileBoxOpen = [] { emit ComSig::getInstance()->sigErrorTip(sessionEndText); };
    emit ComSig::getInstance()->sigErrorTip(sessionEndText);
    m_whileBoxOpen = nullptr;
    emit ComSig::getInstance()->sigErrorTip(QStringLiteral("另一个通知"));
    // Fires while the restart is still pending: the idle test requires at least 90 ms between
    // notice and restart, and this comes after 50. It must neither open a box nor ask for a second
    // restart.
    QTimer::singleShot(50, [] { emit ComSig::getInstance()->sigErrorTip(sessionEndText); });

    QCOMPARE(runUntilQuit(), 0);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(logouts.size(), 1);
    QCOMPARE(m_restarts.size(), 1);
}

void TestMainWidget::noticeWithoutSessionIsIgnored_data()
{
    QTest::addColumn<bool>("loggedOutBefore");
    QTest::newRow("before any login") << false;
    QTest::newRow("after a logout") << true;
}

void TestMainWidget::noticeWithoutSessionIsIgnored()
{
    QFETCH(bool, loggedOutBefore);
    if (loggedOutBefore) {
        login();
        m_answers = { QMessageBox::Yes };
        // Calls the slot by name, as releasing the button would; it runs at once, so its effects
        // can be checked on the next line.
        QMetaObject::invokeMethod(&window(), "on_exitButton_released");
        // The confirmation box of this logout must not count, so the list is emptied before the
        // notice is sent. The signal spy is created afterwards for the same reason.
        m_boxes.clear();
    }
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);
    emit ComSig::getInstance()->sigErrorTip(sessionEndText);
    // A restart would come from the event loop after a delay, so checking immediately would prove
    // nothing. The wait gives it time to appear.
    QTest::qWait(300);
    QVERIFY(m_boxes.isEmpty());
    QVERIFY(logouts.isEmpty());
    QVERIFY(m_restarts.isEmpty());
    QVERIFY(!window().isVisible());
}

void TestMainWidget::atMostOneRestartPerProcess()
{
    login();
    emit ComSig::getInstance()->sigErrorTip(sessionEndText);
    QCOMPARE(runUntilQuit(), 0);
    QCOMPARE(m_restarts.size(), 1);

    // A second session of the same process ends as well, but starts no second instance; the program still quits.
    m_window = std::make_unique<MainWidget>();
    login();
    emit ComSig::getInstance()->sigErrorTip(sessionEndText);
    QCOMPARE(runUntilQuit(), 0);
    // Both sessions told the user, yet only one program start was asked for. Reaching this line
    // with exit code 0 shows that the second session still quits without one.
    QCOMPARE(m_boxes.size(), 2);
    QCOMPARE(m_restarts.size(), 1);
}

// Setting the running flag is enough for the refusal. The user gets a notice without a choice, and
// session, albums and window stay as they were.
void TestMainWidget::logoutRefusedWhileRunning()
{
    login();
    probe().listAlbums(2);
    probe().running() = true;
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);
    QMetaObject::invokeMethod(&window(), "on_exitButton_released");
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.first().title, noticeTitle);
    QCOMPARE(m_boxes.first().text, runningExitText);
    QVERIFY(window().isVisible());
    QCOMPARE(probe().albums().size(), 2);
    QVERIFY(logouts.isEmpty());
    QVERIFY(!probe().account().isEmpty());
}

void TestMainWidget::logoutAnsweredNoChangesNothing()
{
    login();
    probe().listAlbums(2);
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);
    m_answers = { QMessageBox::No };
    QMetaObject::invokeMethod(&window(), "on_exitButton_released");
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.first().title, QStringLiteral("确认提示"));
    QCOMPARE(m_boxes.first().text, QStringLiteral("确定要退出Glimtide？"));
    // The box has no Ok button, so the answer must be one of these two.
    QCOMPARE(m_boxes.first().buttons, QMessageBox::Yes | QMessageBox::No);
    QVERIFY(window().isVisible());
    QCOMPARE(probe().albums().size(), 2);
    QVERIFY(logouts.isEmpty());
}

void TestMainWidget::logoutConfirmedEndsSession()
{
    login();
    probe().listAlbums(5);
    window().slotErrorMsg(QStringLiteral("kept"));
    // Leaves the first tab on purpose, so that the return to index 0 after the logout is a visible
    // change.
    child<QTabWidget>("erroraTabWidget")->setCurrentIndex(2);
    // Taken beforehand because the logout clears it, while the log event still has to carry the
    // old value.
    const QString pidBefore = probe().accountPid();
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);
    // Drops the requests the service has recorded so far, so the count below covers the logout
    // alone.
    QVERIFY(m_service->control(QStringLiteral("clear")).isObject());

    m_answers = { QMessageBox::Yes };
    QMetaObject::invokeMethod(&window(), "on_exitButton_released");

    QVERIFY(probe().albums().isEmpty());
    QCOMPARE(child<QTableWidget>("retouchingAlbumTableWidget")->rowCount(), 0);
    QCOMPARE(child<QTableWidget>("errorTableWidget")->rowCount(), 1);
    QVERIFY(!window().isVisible());
    QCOMPARE(logouts.size(), 1);
    QVERIFY(probe().account().isEmpty());
    QVERIFY(probe().accountPid().isEmpty());
    // The user id stays after a logout; the emptied account and its pseudonym are what mark the
    // session as ended.
    QCOMPARE(probe().userId(), QStringLiteral("10001"));
    QCOMPARE(child<QTabWidget>("erroraTabWidget")->currentIndex(), 0);
    QCOMPARE(LogReader::events(QStringLiteral("account.logout")).last().value(QStringLiteral("accountId")).toString(),
        pidBefore);

    const QJsonArray requests = m_service->control(QStringLiteral("requests")).toArray();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().toObject().value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    QCOMPARE(requests.first().toObject().value(QStringLiteral("path")).toString(), logoutPath);
    QVERIFY(!LogReader::contains(QStringLiteral("Server logout was not confirmed")));
}

void TestMainWidget::logoutNotConfirmedByServiceIsLogged()
{
    const QJsonObject refusal { { QStringLiteral("code"), 1 }, { QStringLiteral("msg"), QStringLiteral("no") } };
    // Has the service refuse the logout path with code 1 on every request, so asking again would
    // not succeed either. The script must be in place before the button is pressed.
    QVERIFY(m_service
                ->control(QStringLiteral("script"),
                    { { QStringLiteral("path"), logoutPath }, { QStringLiteral("replies"), QJsonArray { refusal } },
                        { QStringLiteral("repeat"), true } })
                .isObject());
    login();
    QSignalSpy logouts(&window(), &MainWidget::logoutOK);
    m_answers = { QMessageBox::Yes };
    QMetaObject::invokeMethod(&window(), "on_exitButton_released");
    // The refusal is only logged; for the user the session ends just as it does after a confirmed
    // logout.
    QCOMPARE(logouts.size(), 1);
    QVERIFY(!window().isVisible());
    QVERIFY(LogReader::contains(QStringLiteral("Server logout was not confirmed; local logout completed")));
}

void TestMainWidget::closeEvent_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<bool>("closes");

    // Buttons and answers travel through the data table as plain numbers and are turned back into
    // button values in the test.
    const int yesNo = int(QMessageBox::Yes | QMessageBox::No);
    QTest::newRow("running") << true << int(QMessageBox::Ok) << noticeTitle << runningExitText << int(QMessageBox::Ok)
                             << false;
    QTest::newRow("confirmed") << false << int(QMessageBox::Yes) << QStringLiteral("确认关闭")
                               << QStringLiteral("确定要关闭Glimtide？") << yesNo << true;
    QTest::newRow("declined") << false << int(QMessageBox::No) << QStringLiteral("确认关闭")
                              << QStringLiteral("确定要关闭Glimtide？") << yesNo << false;
}

void TestMainWidget::closeEvent()
{
    QFETCH(bool, running);
    QFETCH(int, answer);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, buttons);
    QFETCH(bool, closes);

    login();
    probe().running() = running;
    m_answers = { QMessageBox::StandardButton(answer) };
    // close() sends the close event and returns whether the window accepted it, so a refusal or a
    // No shows up as false and the window stays visible.
    const bool closed = window().close();
    QCOMPARE(closed, closes);
    QCOMPARE(window().isVisible(), !closes);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.first().title, title);
    QCOMPARE(m_boxes.first().text, text);
    QCOMPARE(int(m_boxes.first().buttons), buttons);
}

// Destroying the window has to end and delete both worker threads before the destructor returns,
// even with work just ordered.
void TestMainWidget::destructionJoinsBothWorkers()
{
    // The threads are looked up while the window exists, since the workers cannot be asked
    // afterwards.
    QThread *downloadThread = probe().downloadWorker()->thread();
    QThread *uploadThread = probe().uploadWorker()->thread();
    QVERIFY(downloadThread != QThread::currentThread() && uploadThread != QThread::currentThread());
    QVERIFY(downloadThread->isRunning() && uploadThread->isRunning());
    int finished = 0;
    // A direct connection counts in the ending thread itself. A queued one would need an event
    // loop, and none runs between the destruction and the check.
    connect(
        downloadThread, &QThread::finished, downloadThread, [&finished] { ++finished; }, Qt::DirectConnection);
    connect(
        uploadThread, &QThread::finished, uploadThread, [&finished] { ++finished; }, Qt::DirectConnection);
    // These turn null only when the thread objects are deleted, which shows that they were
    // destroyed and not just stopped.
    QPointer<QThread> downloadGone(downloadThread);
    QPointer<QThread> uploadGone(uploadThread);

    // Start signals still queued when the window goes must not outlive it.
    login();
    probe().downloadWorker()->setIsStop(false);
    emit window().sig_startedDownload(
        QVariantList(), m_home.path(), QStringLiteral("run"), 1, 2, QString(), probe().account());
    probe().uploadWorker()->setIsStop(false);
    emit window().sig_startedUpload(m_home.path(), probe().account(), QString());
    // No event loop runs between the two start signals and this line, so the window goes while the
    // workers may not have picked them up yet.
    m_window.reset();

    QCOMPARE(finished, 2);
    QVERIFY(downloadGone.isNull());
    QVERIFY(uploadGone.isNull());
}

// Provides main with an application object and runs the test slots. The include after it brings in
// the meta-object code, which is needed here because the class is declared in a source file and
// not in a header.
QTEST_MAIN(TestMainWidget)
#include "tst_MainWidget.moc"
