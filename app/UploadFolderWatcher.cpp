#include "UploadFolderWatcher.h"

#include "FolderWatch.h"
#include "SettleJudgment.h"
#include "Timing.h"

#include <QDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace {
// The least pause between the end of a batch and the next batch the watcher starts.
constexpr int batchGapMs = 1000;
// How long changes are gathered before they are looked at: an export or a batch's archive moves change many files
// within it, and each file is looked at once. A change counts from its look, so a wake may come this much later than
// due, never earlier.
constexpr int lookIntervalMs = 50;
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
            m_watch = FolderWatch::create(this);
            m_timer = new QTimer(this);
            m_timer->setSingleShot(true);
            m_timer->setTimerType(Qt::PreciseTimer);
            m_lookTimer = new QTimer(this);
            m_lookTimer->setSingleShot(true);
            m_lookTimer->setInterval(Timing::ms(lookIntervalMs));
            connect(m_watch, &FolderWatch::changesWaiting, this, [this]() {
                if (!m_lookTimer->isActive())
                    m_lookTimer->start();
            });
            connect(m_timer, &QTimer::timeout, this, &UploadFolderWatcher::timeUp);
            connect(m_lookTimer, &QTimer::timeout, this, &UploadFolderWatcher::lookAtChanges);
        },
        Qt::BlockingQueuedConnection);
}

UploadFolderWatcher::~UploadFolderWatcher()
{
    QMetaObject::invokeMethod(
        this,
        [this]() {
            delete m_watch;
            delete m_timer;
            delete m_lookTimer;
            m_watch = nullptr;
            m_timer = nullptr;
            m_lookTimer = nullptr;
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
        // What the old folder's watch still has to tell is not about this one.
        m_watch->unwatch();
        m_folder = folder;
        m_prefix = QDir::cleanPath(folder);
        if (!m_prefix.endsWith(QLatin1Char('/')))
            m_prefix += QLatin1Char('/');
        m_folderIdentity = FileIdentity();
        m_known.clear();
        m_pending.clear();
        m_lookAgain.clear();
    }
    // The batch takes what is settled by now, judged by every change so far; a file changed later waits for its own
    // wake.
    lookAtChanges();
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
    lookAtChanges();
    // A file the batch left in the folder may have had only its first look; the second is due a settle interval on.
    // A file changed meanwhile is pending already, for a wake of its own.
    for (auto it = m_taken.cbegin(); it != m_taken.cend(); ++it) {
        if (!it.value() && !m_pending.contains(it.key()) && FileIdentity::ofRegularFile(it.key()).exists()) {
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
    m_lookTimer->stop();
    m_watch->unwatch();
    m_folder.clear();
    m_prefix.clear();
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
    if (folder.sameFile(m_folderIdentity) && m_watch->watching())
        return;
    m_watch->unwatch();
    m_folderIdentity = FileIdentity();
    if (!folder.exists() || !m_watch->watch(m_folder))
        return;
    m_folderIdentity = folder;
    // The batch starting now takes the files of a folder watched for the first time; one watched again (gone and
    // back) may hold files written while it was not, and a batch ending now may have found them still being written.
    // The watch is on before the listing, so that no change falls between the two.
    m_known.clear();
    listFolder(!m_batchRunning);
}

void UploadFolderWatcher::lookAtChanges()
{
    m_lookTimer->stop();
    const FolderWatch::Changes changes = m_watch->takeChanges();
    if (m_folder.isEmpty())
        return;
    if (changes.unnamed) {
        listFolder(true);
        return;
    }
    if (changes.names.isEmpty())
        return;
    const qint64 now = Timing::monotonicMs();
    for (const QString &name : changes.names) {
        // Hidden files are never taken: an editor's temporary file before its rename, for one.
        if (name.startsWith(QLatin1Char('.')))
            continue;
        const QString path = m_prefix + name;
        const FileIdentity identity = FileIdentity::ofRegularFile(path);
        if (!identity.exists()) {
            forget(path);
            continue;
        }
        m_known.insert(path, identity);
        m_pending.insert(path, now);
        m_lookAgain.remove(path);
    }
    schedule();
}

void UploadFolderWatcher::listFolder(bool changesArePending)
{
    const qint64 now = Timing::monotonicMs();
    const QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
    QHash<QString, FileIdentity> seen;
    seen.reserve(names.size());
    for (const QString &name : names) {
        const QString path = m_prefix + name;
        const FileIdentity identity = FileIdentity::ofRegularFile(path);
        if (!identity.exists())
            continue;
        if (changesArePending && identity != m_known.value(path)) {
            m_pending.insert(path, now);
            m_lookAgain.remove(path);
        }
        seen.insert(path, identity);
    }
    for (auto it = m_known.cbegin(); it != m_known.cend(); ++it) {
        if (!seen.contains(it.key())) {
            m_pending.remove(it.key());
            m_lookAgain.remove(it.key());
        }
    }
    m_known = std::move(seen);
    schedule();
}

void UploadFolderWatcher::forget(const QString &path)
{
    m_known.remove(path);
    m_pending.remove(path);
    m_lookAgain.remove(path);
}

qint64 UploadFolderWatcher::dueMs() const
{
    if (m_pending.isEmpty())
        return -1;
    qint64 lastChange = std::numeric_limits<qint64>::max();
    for (const qint64 changedAt : m_pending)
        lastChange = std::min(lastChange, changedAt);
    return std::max(lastChange + SettleJudgment::intervalMs(), m_lastBatchEndMs + Timing::ms(batchGapMs));
}

// The next batch is due once the changed file that has been quiet longest has been quiet for the settle interval.
void UploadFolderWatcher::schedule()
{
    if (!m_active || m_batchRunning)
        return;
    const qint64 due = dueMs();
    if (due < 0) {
        m_timer->stop();
        return;
    }
    m_timer->start(int(std::max<qint64>(0, due - Timing::monotonicMs())));
}

void UploadFolderWatcher::timeUp()
{
    if (!m_active || m_batchRunning)
        return;
    // A change not looked at yet may put the wake off.
    lookAtChanges();
    const qint64 due = dueMs();
    if (due < 0 || due > Timing::monotonicMs()) {
        schedule();
        return;
    }
    m_timer->stop();
    emit wake();
}
