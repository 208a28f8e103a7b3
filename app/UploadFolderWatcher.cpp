#include "UploadFolderWatcher.h"

#include "SettleJudgment.h"
#include "Timing.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
// The least pause between the end of a batch and the next batch the watcher starts.
constexpr int batchGapMs = 1000;
} // namespace

UploadFolderWatcher::UploadFolderWatcher()
{
    m_thread = new QThread(this);
    moveToThread(m_thread);
    m_thread->start();
    // Made on the watcher's thread, where their events are delivered.
    QMetaObject::invokeMethod(
        this,
        [this]() {
            m_watcher = new QFileSystemWatcher(this);
            m_timer = new QTimer(this);
            m_timer->setSingleShot(true);
            m_timer->setTimerType(Qt::PreciseTimer);
            connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this]() { rescan(true); });
            connect(m_watcher, &QFileSystemWatcher::fileChanged, this, &UploadFolderWatcher::fileChanged);
            connect(m_timer, &QTimer::timeout, this, &UploadFolderWatcher::timeUp);
        },
        Qt::BlockingQueuedConnection);
}

UploadFolderWatcher::~UploadFolderWatcher()
{
    QMetaObject::invokeMethod(
        this,
        [this]() {
            delete m_watcher;
            delete m_timer;
            m_watcher = nullptr;
            m_timer = nullptr;
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

void UploadFolderWatcher::batchStarted(const QString &folder)
{
    QMetaObject::invokeMethod(this, [this, folder]() { startBatch(folder); });
}

void UploadFolderWatcher::batchEnded()
{
    QMetaObject::invokeMethod(this, [this]() { endBatch(); });
}

void UploadFolderWatcher::stop()
{
    QMetaObject::invokeMethod(this, [this]() { stopWatching(); });
}

void UploadFolderWatcher::startBatch(const QString &folder)
{
    m_active = true;
    m_batchRunning = true;
    m_timer->stop();
    if (folder != m_folder) {
        m_folder = folder;
        m_folderIdentity = FileIdentity();
        m_known.clear();
        m_pending.clear();
        m_lookAgain.clear();
    }
    // The batch takes what is settled by now; a file changed later waits for its own wake.
    m_taken.clear();
    const qint64 settledBefore = Timing::monotonicMs() - SettleJudgment::intervalMs();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it.value() > settledBefore) {
            ++it;
            continue;
        }
        m_taken.insert(it.key(), m_lookAgain.remove(it.key()));
        it = m_pending.erase(it);
    }
    ensureWatched();
}

void UploadFolderWatcher::endBatch()
{
    m_batchRunning = false;
    m_lastBatchEndMs = Timing::monotonicMs();
    if (!m_active)
        return;
    ensureWatched();
    // A file the batch left in the folder may have had only its first look; the second is due a settle interval on.
    // A file changed meanwhile is pending already, for a wake of its own.
    for (auto it = m_taken.cbegin(); it != m_taken.cend(); ++it) {
        if (!it.value() && !m_pending.contains(it.key()) && FileIdentity::of(it.key()).exists()) {
            m_pending.insert(it.key(), m_lastBatchEndMs);
            m_lookAgain.insert(it.key());
        }
    }
    m_taken.clear();
    schedule();
}

void UploadFolderWatcher::stopWatching()
{
    m_active = false;
    m_timer->stop();
    const QStringList watched = m_watcher->files() + m_watcher->directories();
    if (!watched.isEmpty())
        m_watcher->removePaths(watched);
    m_folder.clear();
    m_folderIdentity = FileIdentity();
    m_known.clear();
    m_pending.clear();
    m_taken.clear();
    m_lookAgain.clear();
}

void UploadFolderWatcher::ensureWatched()
{
    if (m_folder.isEmpty())
        return;
    const FileIdentity folder = FileIdentity::of(m_folder);
    if (folder.sameFile(m_folderIdentity) && m_watcher->directories().contains(m_folder))
        return;
    const QStringList watched = m_watcher->files() + m_watcher->directories();
    if (!watched.isEmpty())
        m_watcher->removePaths(watched);
    m_folderIdentity = FileIdentity();
    if (!folder.exists() || !m_watcher->addPath(m_folder))
        return;
    m_folderIdentity = folder;
    // The batch starting now takes the files of a folder watched for the first time; one watched again (gone and
    // back) may hold files written while it was not, and a batch ending now may have found them still being written.
    const bool changesArePending = !m_batchRunning;
    m_known.clear();
    rescan(changesArePending);
}

void UploadFolderWatcher::rescan(bool changesArePending)
{
    const qint64 now = Timing::monotonicMs();
    const QFileInfoList files = QDir(m_folder).entryInfoList(QDir::Files | QDir::NoSymLinks);
    QHash<QString, FileIdentity> seen;
    for (const QFileInfo &file : files) {
        const QString path = file.absoluteFilePath();
        const FileIdentity identity = FileIdentity::of(path);
        const FileIdentity known = m_known.value(path);
        // A new file, or one replaced by a rename (an editor's atomic save), needs a watch of its own.
        if (!identity.sameFile(known))
            m_watcher->addPath(path);
        if (changesArePending && identity != known) {
            m_pending.insert(path, now);
            m_lookAgain.remove(path);
        }
        seen.insert(path, identity);
    }
    for (auto it = m_known.cbegin(); it != m_known.cend(); ++it) {
        if (!seen.contains(it.key())) {
            m_watcher->removePath(it.key());
            m_pending.remove(it.key());
            m_lookAgain.remove(it.key());
        }
    }
    m_known = seen;
    schedule();
}

void UploadFolderWatcher::fileChanged(const QString &path)
{
    const FileIdentity identity = FileIdentity::of(path);
    if (!identity.exists()) {
        m_known.remove(path);
        m_pending.remove(path);
        m_lookAgain.remove(path);
        return;
    }
    if (!m_watcher->files().contains(path))
        m_watcher->addPath(path);
    m_known.insert(path, identity);
    m_pending.insert(path, Timing::monotonicMs());
    m_lookAgain.remove(path);
    schedule();
}

// The next batch is due once the changed file that has been quiet longest has been quiet for the settle interval.
void UploadFolderWatcher::schedule()
{
    if (!m_active || m_batchRunning)
        return;
    if (m_pending.isEmpty()) {
        m_timer->stop();
        return;
    }
    qint64 lastChange = std::numeric_limits<qint64>::max();
    for (const qint64 changedAt : qAsConst(m_pending))
        lastChange = std::min(lastChange, changedAt);
    const qint64 due = std::max(lastChange + SettleJudgment::intervalMs(), m_lastBatchEndMs + Timing::ms(batchGapMs));
    m_timer->start(int(std::max<qint64>(0, due - Timing::monotonicMs())));
}

void UploadFolderWatcher::timeUp()
{
    if (m_active && !m_batchRunning)
        emit wake();
}
