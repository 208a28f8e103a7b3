/*
 * Drives the download worker round by round and prints what happens as JSON lines. run() gathers
 * pages through search() and passes them to runBatch(), which emits the start signal and sits in a
 * local event loop until the worker answers. The run ID and round number travel with the batch and
 * come back with its end, which ties the answer to the question. The counters rise in slots of
 * this object, so they move only while its thread processes events.
 */
#include "DownloadRunner.h"

#include "CUnify.h"
#include "ComSig.h"
#include "Globals.h"
#include "MThread.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "WorkerTrace.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>

namespace {

constexpr int searchTimeoutMs = 10000;
const QString searchPath = QStringLiteral("/kvs/GtPho/SearchPhoto");

// One JSON line on standard output, at once: the killing test waits for these lines. One write per line, since
// the worker's thread reports too.
void report(const QJsonObject &line)
{
    std::fputs((QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n').constData(), stdout);
    // Standard output is fully buffered on a pipe: without the flush a line would wait for a full
    // buffer and be lost in a kill.
    std::fflush(stdout);
}

} // namespace

DownloadRunner::DownloadRunner(const Options &options)
    : m_options(options)
    , m_runId(QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    m_worker = new MThread(false);
    if (options.trace)
        WorkerTrace::install(m_worker);
    connect(this, &DownloadRunner::sig_startedDownload, m_worker, &MThread::startDownloadWork);
    // With this as the context object, the lambda runs in the runner's thread even when the
    // worker's thread emits, so the counter needs no lock. A success without a saved path is not
    // counted.
    connect(m_worker, &MThread::downloadTransferEnded, this,
        [this](bool success, bool, qlonglong, const QDateTime &, const QPoint &, bool, const QString &savedPath, bool) {
            if (success && !savedPath.isEmpty())
                ++m_filesSaved;
        });
    connect(m_worker, &MThread::downloadPhotoFinished, this, [this]() { ++m_photosFinished; });
    // Reported on the worker's thread as it is raised, so that a batch's messages come before its end line.
    connect(
        ComSig::getInstance(), &ComSig::sigErrorMsg, m_worker,
        [](const QString &text) {
            report(QJsonObject {
                { QStringLiteral("event"), QStringLiteral("error_message") }, { QStringLiteral("text"), text } });
        },
        Qt::DirectConnection);
}

DownloadRunner::~DownloadRunner()
{
    // The thread is closed before its object is deleted.
    m_worker->closeThread();
    delete m_worker;
}

bool DownloadRunner::run()
{
    // runBatch() advances m_round, so a search that finds nothing is not counted. After the last
    // permitted batch the result is false without another search, even if that batch finished
    // everything.
    while (m_round < m_options.maxRounds) {
        QVariantList albums;
        for (const QString &albumId : m_options.albumIds) {
            if (!search(albumId, albums))
                return false;
        }
        if (albums.isEmpty())
            return true;
        // False only for a rejected start. A batch that ended with unfinished photos lets the loop
        // go on, and the next search decides what remains.
        if (!runBatch(albums))
            return false;
    }
    return false;
}

bool DownloadRunner::search(const QString &albumId, QVariantList &albums)
{
    const QString album = QStringLiteral("/album/") + albumId;
    PostJsonRequest *request = gUnifyGetPhoto->getRequest();
    request->addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
    request->addPostParameter(QStringLiteral("cv"), appVersionId);
    request->addPostParameter(QStringLiteral("tt"), m_options.token);
    request->addPostParameter(QStringLiteral("AlbumID"), albumId);
    request->addPostParameter(QStringLiteral("PhotographerIds"), QString());
    request->addPostParameter(QStringLiteral("IsOnlySign"), false);
    request->addPostParameter(QStringLiteral("IsHasRetouch"), false);
    request->addPostParameter(QStringLiteral("IsHasDisplay"), false);
    request->addPostParameter(
        QStringLiteral("PhotoStyle"), mSettings->value(album + QStringLiteral("/photostyle")).toString());
    const QJsonObject reply = request->getPostObject(searchPath, searchTimeoutMs);
    // A missing or non-numeric code becomes -1, so an empty reply counts as a failure and not as
    // an album without photos.
    if (reply.value(QStringLiteral("Code")).toInt(-1) != 0 || !reply.value(QStringLiteral("Data")).isArray()) {
        report(QJsonObject {
            { QStringLiteral("event"), QStringLiteral("search_failed") }, { QStringLiteral("albumId"), albumId } });
        return false;
    }
    const QJsonArray page = reply.value(QStringLiteral("Data")).toArray();
    // Empty pages are left out, so an empty list tells run() that no album has anything pending.
    // The QVariant keeps a page as one entry per album.
    if (!page.isEmpty())
        albums.append(QVariant(page));
    return true;
}

bool DownloadRunner::runBatch(const QVariantList &albums)
{
    // Raised before the connections are made, because the end handler compares against the new
    // number.
    ++m_round;
    int photos = 0;
    for (const QVariant &page : albums)
        photos += page.toList().size();

    bool ended = false;
    bool allFinished = false;
    QEventLoop loop;
    const QMetaObject::Connection finished
        = connect(m_worker, &MThread::downloadFinished, &loop, [&](bool result, const QString &runId, int roundId) {
              // An end that belongs to another run or round must not stop this wait.
              if (runId != m_runId || roundId != m_round)
                  return;
              ended = true;
              allFinished = result;
              loop.quit();
          });
    const QMetaObject::Connection rejected
        = connect(m_worker, &MThread::downloadStartRejected, &loop, [&]() { loop.quit(); });

    // Reported before the start: a batch that fails at once reports its messages before this thread gets on again.
    report(QJsonObject { { QStringLiteral("event"), QStringLiteral("batch_started") },
        { QStringLiteral("round"), m_round }, { QStringLiteral("photos"), photos } });
    m_worker->setIsStop(false);
    emit sig_startedDownload(
        albums, m_options.root, m_runId, m_round, m_options.concurrency, m_options.token, m_options.account);
    // An answer emitted on the worker's thread before this call waits in the event queue, so it is
    // not missed. Transfer signals that thread emitted earlier are delivered first, which brings
    // m_filesSaved up to date before the end line.
    loop.exec();
    disconnect(finished);
    disconnect(rejected);

    // filesSaved is the total over all rounds so far, not this batch's share: 3 files in round 1
    // and 2 in round 2 give 5.
    report(QJsonObject {
        { QStringLiteral("event"), ended ? QStringLiteral("batch_finished") : QStringLiteral("rejected") },
        { QStringLiteral("round"), m_round }, { QStringLiteral("allFinished"), allFinished },
        { QStringLiteral("filesSaved"), m_filesSaved } });
    return ended;
}
