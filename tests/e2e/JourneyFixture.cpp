#include "JourneyFixture.h"

#include "AppJourney.h"
#include "AppRestarter.h"
#include "AppStartup.h"
#include "CompletionJournal.h"
#include "CredentialStore.h"
#include "CustomMsgBox.h"
#include "FolderChooser.h"
#include "MThread.h"
#include "MainWidget.h"
#include "PostJsonRequest.h"
#include "Timing.h"
#include "UrlOpener.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>

#ifndef GLIMTIDE_JOURNEY_DRIVER
#error "GLIMTIDE_JOURNEY_DRIVER must name the journey driver executable"
#endif

namespace {

// Covers downloads and uploads together, since waitForDelivery waits for both in one go.
constexpr int deliveryTimeoutMs = 60000;
// Bounds the wait for the driver's first output, which comes after the separate wait for the
// process to start.
constexpr int driverStartTimeoutMs = 60000;

// A file that cannot be opened yields the same empty bytes as an empty file, so callers that need
// content must check for it.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QJsonObject> eventsOf(const QByteArray &log)
{
    QList<QJsonObject> events;
    for (const QByteArray &line : log.split('\n')) {
        // The JSON starts two bytes after the bracket. In "[I] {..." the bracket is at 2, so the
        // object is read from 4. Lines without this pattern are skipped, while broken JSON after
        // it still adds an empty object.
        const int brace = line.indexOf("] {");
        if (brace >= 0)
            events << QJsonDocument::fromJson(line.mid(brace + 2)).object();
    }
    return events;
}

} // namespace

JourneyFixture::JourneyFixture() = default;

JourneyFixture::~JourneyFixture()
{
    // The peers are missing when setUp was not called or failed before creating them.
    if (m_peers)
        m_peers->stop();
}

void JourneyFixture::setUp()
{
    QVERIFY(m_home.isValid());
    QVERIFY(m_work.isValid());
    // The program and its child instances keep their settings, journal, log and cache in this home.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Where the XDG layout is followed, these variables take precedence over HOME, so values
    // inherited from the tester's session would lead out of the temporary home.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/data")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/cache")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.path() + QStringLiteral("/config")));
    CredentialStore::setBackendForTesting(CredentialStore::Backend::Memory);
    // Poll 300 ms, upload pause 200 ms, pause after a batch 20 ms.
    Timing::setDivisorForTesting(100);

    // The peers must be running before the next lines, which pass their address and certificate
    // file to the program.
    m_peers = std::make_unique<StandIns>(m_work.path());
    QVERIFY(m_peers->start());
    // What the build settings give the product: the service's address and the extra certificate authority, which
    // the start-up hands to the service client as well as to the storage clients.
    PostJsonRequest::setServiceBaseUrlForTesting(m_peers->service().origin());
    MThread::setStorageCaFileForTesting(m_peers->caFile());

    // The seams below keep a pointer to this fixture and write to its members, so it has to
    // outlive the program runs. Each box is recorded as "title|text" and gets Yes if it offers
    // that button, which confirms the logout, and otherwise Ok.
    CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
        boxes << box.windowTitle() + QLatin1Char('|') + box.text();
        return box.standardButtons().testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    });
    // The members are read when the chooser is called, not now, so prepare can set or change the
    // folders after setUp. An unknown caption gets an empty path.
    FolderChooser::setChooserForTesting([this](QWidget *, const QString &caption, const QString &) {
        if (caption == QStringLiteral("选择照片下载后保存的文件夹"))
            return m_downloadRoot;
        return caption == QStringLiteral("选择修图后照片所在的文件夹") ? m_retouched : QString();
    });
    // The restart is counted and reported as successful, but no process is started.
    AppRestarter::setStarterForTesting([this](const QString &, const QString &) {
        ++restarts;
        return true;
    });
    UrlOpener::setOpenerForTesting([](const QUrl &) { return true; });
    MainWidget::setTipSoundSinkForTesting([this](const QUrl &) { ++sounds; });
}

void JourneyFixture::prepare(const QString &tag, int albumCount, int photosPerAlbum, const QString &base)
{
    QVERIFY(m_peers->prepare(tag, albumCount, photosPerAlbum));
    // With tag "a" and no base, the folders become "a/照片" and "a/修图" below the work directory. A
    // different tag keeps the files of two preparations apart.
    const QString folder = (base.isEmpty() ? m_work.path() : base) + QLatin1Char('/') + tag;
    m_downloadRoot = folder + QStringLiteral("/照片");
    m_retouched = folder + QStringLiteral("/修图");
    QVERIFY(QDir().mkpath(m_downloadRoot));
    QVERIFY(QDir().mkpath(m_retouched));
    // Has to follow mkpath, as the files are written into that folder.
    QVERIFY(m_peers->writeRetouchedFiles(m_retouched));
}

// The scenario is queued before the program starts and runs from its event loop, when the windows
// exist. It has to end the program itself, for instance with closeLoginWindow; otherwise the limit
// does so with code 97.
int JourneyFixture::runProgram(const std::function<void(AppJourney &journey)> &scenario, int limitMs)
{
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(97); });
    // The captured references stay valid because this method does not return before run does. The
    // limit starts here, so it measures the scenario and not the start-up.
    QTimer::singleShot(0, [&limit, limitMs, &scenario] {
        limit.start(limitMs);
        AppJourney journey;
        scenario(journey);
        // A failed check may have left the scenario before it closed the windows, so the loop is
        // ended here with a code of its own.
        if (QTest::currentTestFailed())
            QCoreApplication::exit(98);
    });
    return AppStartup::run();
}

// Needs a prior prepare with at least two albums, as the first two codes are passed on. The driver
// inherits the home set by setUp, because the environment is read at this point.
void JourneyFixture::startDriver(QProcess &driver)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    driver.setProcessEnvironment(environment);
    // Error output goes straight to the test's own, which leaves standard output to the line
    // protocol: "started" must be the first line.
    driver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QList<StandIns::Album> &albums = m_peers->albums();
    driver.start(QStringLiteral(GLIMTIDE_JOURNEY_DRIVER),
        { QStringLiteral("--service"), m_peers->service().origin(), QStringLiteral("--ca"), m_peers->caFile(),
            QStringLiteral("--phone"), StandIns::phone, QStringLiteral("--password"), StandIns::password,
            QStringLiteral("--albums"), albums.at(0).code + QLatin1Char(',') + albums.at(1).code,
            QStringLiteral("--download"), m_downloadRoot, QStringLiteral("--retouched"), m_retouched });
    QVERIFY(driver.waitForStarted());
    QVERIFY(driver.waitForReadyRead(driverStartTimeoutMs));
    QCOMPARE(driver.readLine().trimmed(), QByteArray("started"));
}

void JourneyFixture::stopDriver(QProcess &driver)
{
    driver.write("stop\n");
    QVERIFY(driver.waitForFinished(30000));
    // The exit code means something only after a normal exit, so the status is checked first.
    QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
    QCOMPARE(driver.exitCode(), 0);
}

// Uploads are looked at only once the downloads are complete; an empty text means that both are.
QString JourneyFixture::deliveryProblem() const
{
    const QString downloads = m_peers->downloadProblem(m_downloadRoot);
    return downloads.isEmpty() ? m_peers->uploadProblem(m_retouched) : downloads;
}

void JourneyFixture::waitForDelivery()
{
    // Keeps the result of the last poll, so a timeout reports what was still missing.
    QString problem;
    const bool done = AppJourney::waitFor(
        [&] {
            problem = deliveryProblem();
            return problem.isEmpty();
        },
        deliveryTimeoutMs);
    QVERIFY2(done, qPrintable(problem));
}

// Searches the whole home, as the folder depends on the platform. Before the program has written
// its settings the result is empty.
QString JourneyFixture::settingsFile() const
{
    QDirIterator it(m_home.path(), { QStringLiteral("config.plist") }, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QStringList JourneyFixture::journalKeys() const
{
    CompletionJournal journal(CompletionJournal::fileNameFor(settingsFile()));
    // The text in place of keys keeps a journal that cannot be opened from looking like an empty
    // one.
    return journal.open() ? journal.keys() : QStringList { QStringLiteral("journal cannot be opened") };
}

QStringList JourneyFixture::stagedFiles() const
{
    QStringList staged;
    // Hidden files are included because the iterator otherwise skips names that begin with a dot.
    QDirIterator it(
        m_downloadRoot, { QStringLiteral("*.part") }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        staged << it.next();
    return staged;
}

QByteArray JourneyFixture::log() const
{
    QByteArray text;
    // Joins all log files, but the iterator promises no order, so callers can rely on what the
    // text contains and not on its sequence across files.
    QDirIterator it(
        m_home.path() + QStringLiteral("/Library/Logs/Glimtide"), { QStringLiteral("applog_*.log") }, QDir::Files);
    while (it.hasNext())
        text += readAll(it.next());
    return text;
}

QStringList JourneyFixture::journeyEvents()
{
    return { QStringLiteral("app.start"), QStringLiteral("app.ready_to_initialize"), QStringLiteral("app.exit"),
        QStringLiteral("http.start"), QStringLiteral("http.result"), QStringLiteral("account.login"),
        QStringLiteral("account.logout"), QStringLiteral("download.round.start"),
        QStringLiteral("download.scan.result"), QStringLiteral("download.scan.summary"),
        QStringLiteral("download.round.end"), QStringLiteral("download.ui_count"),
        QStringLiteral("download.work.summary"), QStringLiteral("download.transfer.start"),
        QStringLiteral("download.transfer.result"), QStringLiteral("download.file.result"),
        QStringLiteral("download.credentials.refresh"), QStringLiteral("upload.credentials.refresh"),
        QStringLiteral("upload.transfer.start"), QStringLiteral("upload.transfer.result"),
        QStringLiteral("upload.ack.result"), QStringLiteral("upload.archive.result") };
}

// Checks names by presence, not by order or number. An empty accountId skips the comparison with a
// known id but not the check of its form.
void JourneyFixture::auditLog(const QStringList &expectedEvents, const QString &accountId) const
{
    const QByteArray text = log();
    const QList<QJsonObject> events = eventsOf(text);
    QStringList names;
    for (const QJsonObject &event : events)
        names << event.value(QStringLiteral("event")).toString();
    for (const QString &name : expectedEvents)
        QVERIFY2(names.contains(name), qPrintable(name));
    // Nothing failed to be journaled, and every upload batch had an account.
    for (const QString &name : { QStringLiteral("download.completion.journal_error"),
             QStringLiteral("upload.completion.journal_error"), QStringLiteral("upload.scan.skipped") })
        QVERIFY2(!names.contains(name), qPrintable(name));

    // The account, the download root and the paths appear only as pseudonymous ids; the phone number not at all.
    const QRegularExpression pseudonym(QStringLiteral("^[0-9a-f]{16}$"));
    int accountEvents = 0;
    for (const QJsonObject &event : events) {
        const QString name = event.value(QStringLiteral("event")).toString();
        if (event.contains(QStringLiteral("accountId"))) {
            const QString id = event.value(QStringLiteral("accountId")).toString();
            QVERIFY2(pseudonym.match(id).hasMatch(), qPrintable(name + QLatin1Char(' ') + id));
            if (!accountId.isEmpty())
                QCOMPARE(id, accountId);
            ++accountEvents;
        }
        for (const char *field : { "rootId", "pathId" }) {
            const QString id = event.value(QLatin1String(field)).toString();
            // An absent field reads as an empty text and passes, since not every event carries
            // these ids.
            QVERIFY2(id.isEmpty() || pseudonym.match(id).hasMatch(), qPrintable(name + QLatin1Char(' ') + id));
        }
        QVERIFY2(!QJsonDocument(event).toJson().contains(StandIns::phone.toUtf8()), qPrintable(name));
    }
    // Without this, a log with no account events would pass the loop above unchecked.
    QVERIFY(accountEvents > 0);

    // No password, session token (as issued or in the form the program keeps), key id, secret or security token,
    // in the log or in the settings file; the storage's error texts only redacted.
    const QByteArray settings = readAll(settingsFile());
    // An unreadable or missing settings file would contain no secret either, so the search below
    // would prove nothing.
    QVERIFY(!settings.isEmpty());
    for (const QString &secret : m_peers->secrets()) {
        QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
        QVERIFY2(!settings.contains(secret.toUtf8()), qPrintable(secret));
    }
    for (const QString &message : StandIns::storageErrorMessages())
        QVERIFY2(!text.contains(message.toUtf8()), qPrintable(message));
}
