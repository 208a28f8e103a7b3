#include "FileRevealer.h"
#include "UrlOpener.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QTest>
#include <QUrl>

#include <memory>

// Stands in for the desktop's file manager on the session bus: it records what it was asked to show and answers
// with an error when told to, as a file manager that cannot show the item does.
class FakeFileManager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    bool refuse = false;
    QList<QStringList> shown;

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown.append(uris);
        if (refuse)
            sendErrorReply(QDBusError::Failed, QStringLiteral("cannot show the item"));
    }
};

// ctest runs this test in a private session bus (dbus-run-session), where no file manager is registered unless
// the test registers its own.
class TestFileRevealer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void revealFallsBackToTheFolder_data();
    void revealFallsBackToTheFolder();

private:
    void registerFileManager(bool refuse);

    std::unique_ptr<FakeFileManager> m_fileManager;
    QList<QUrl> m_opened;
    bool m_openerWorks = true;
};

namespace {

const QString serviceName = QStringLiteral("org.freedesktop.FileManager1");
const QString connectionName = QStringLiteral("fake-file-manager");

} // namespace

void TestFileRevealer::init()
{
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    m_opened.clear();
    UrlOpener::setOpenerForTesting([this](const QUrl &url) {
        m_opened.append(url);
        return m_openerWorks;
    });
}

void TestFileRevealer::cleanup()
{
    UrlOpener::setOpenerForTesting(nullptr);
    if (m_fileManager) {
        QDBusConnection bus(connectionName);
        bus.unregisterService(serviceName);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        QDBusConnection::disconnectFromBus(connectionName);
        m_fileManager.reset();
    }
}

void TestFileRevealer::registerFileManager(bool refuse)
{
    m_fileManager = std::make_unique<FakeFileManager>();
    m_fileManager->refuse = refuse;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    QVERIFY(bus.isConnected());
    QVERIFY(bus.registerObject(
        QStringLiteral("/org/freedesktop/FileManager1"), m_fileManager.get(), QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(serviceName));
}

void TestFileRevealer::revealFallsBackToTheFolder_data()
{
    QTest::addColumn<bool>("fileManager");
    QTest::addColumn<bool>("fileManagerRefuses");
    QTest::addColumn<bool>("openerWorks");
    QTest::addColumn<bool>("folderOpened");
    QTest::addColumn<bool>("failed");

    QTest::newRow("file manager shows it") << true << false << true << false << false;
    QTest::newRow("file manager refuses, folder opens") << true << true << true << true << false;
    QTest::newRow("file manager refuses, folder does not open") << true << true << false << true << true;
    QTest::newRow("no file manager, folder opens") << false << false << true << true << false;
    QTest::newRow("no file manager, folder does not open") << false << false << false << true << true;
}

void TestFileRevealer::revealFallsBackToTheFolder()
{
    QFETCH(bool, fileManager);
    QFETCH(bool, fileManagerRefuses);
    QFETCH(bool, openerWorks);
    QFETCH(bool, folderOpened);
    QFETCH(bool, failed);

    if (fileManager)
        registerFileManager(fileManagerRefuses);
    m_openerWorks = openerWorks;
    const QString file = QStringLiteral("/data/照片/Alb/p 1.jpg");
    QObject context;
    int failures = 0;
    FileRevealer::reveal(file, &context, [&failures]() { ++failures; });

    // The file manager's answer is awaited without blocking; it has been handled once nothing waits for it.
    QTRY_VERIFY(context.findChildren<QDBusPendingCallWatcher *>().isEmpty());
    if (fileManager) {
        QCOMPARE(m_fileManager->shown.size(), 1);
        QCOMPARE(m_fileManager->shown.first(), QStringList { QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded) });
    }
    QCOMPARE(
        m_opened, folderOpened ? QList<QUrl> { QUrl::fromLocalFile(QStringLiteral("/data/照片/Alb")) } : QList<QUrl>());
    QCOMPARE(failures, failed ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestFileRevealer)
#include "tst_FileRevealer.moc"
