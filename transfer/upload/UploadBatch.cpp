#include "UploadBatch.h"

#include "ArchiveMove.h"
#include "CUnify.h"
#include "ComSig.h"
#include "CredentialState.h"
#include "Diagnostics.h"
#include "FolderFault.h"
#include "Globals.h"
#include "MThread.h"
#include "MountPoint.h"
#include "MountedRoots.h"
#include "OssClient.h"
#include "OssCompletion.h"
#include "OssConfigData.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "Timing.h"
#include "UploadFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace {

const QString UploadCompletedPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
constexpr int AckTimeoutMs = 10000;
// Progress signals go out at most this often, plus the final one.
constexpr qint64 ProgressIntervalMs = 250;
constexpr int MaxAttempts = 2;

const QString StatusDone = QStringLiteral("已完成");
const QString StatusArchiveFailed = QStringLiteral("归档失败");
const QString StatusUploadFailed = QStringLiteral("上传失败");
const QString StatusAwaitingCredentials = QStringLiteral("等待上传凭证");
const QString StatusUnconfirmed = QStringLiteral("上报未确认");
const QString StatusRefused = QStringLiteral("上报被拒绝");

// The storage refused the credential itself; a newer one may succeed. A scoped key refused access to the object
// ("AccessDenied") is one of these: the credentials the service hands out are limited to their root path.
bool isCredentialRejection(const std::string &code)
{
    return code == OssDownload::credentialsExpiredCode || code == "InvalidAccessKeyId" || code == "AccessDenied";
}

// Runs on the transfer thread before each attempt; a test makes it throw.
std::function<void(const QString &fileName)> transferHookForTesting;

// Bytes per second, rounded half away from zero; -1 when no time was measured. Computed in long double so that
// a large file cannot overflow the product.
qint64 averageBytesPerSecond(qint64 bytes, qint64 elapsedNs)
{
    if (elapsedNs <= 0)
        return -1;
    const long double speed = std::round(static_cast<long double>(bytes) * 1e9L / static_cast<long double>(elapsedNs));
    if (speed >= static_cast<long double>(std::numeric_limits<qint64>::max()))
        return std::numeric_limits<qint64>::max();
    return static_cast<qint64>(speed);
}

// The text after the last "." of the name; empty when there is none.
QString suffixOf(const QString &fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1);
}

// Objects go up under the root path of the credential that stores them, the only place its scope may reach.
QString objectKeyFor(const QString &rootPath, const QString &uploadId, const QString &fileName)
{
    return rootPath + uploadId + QLatin1Char('.') + suffixOf(fileName);
}

} // namespace

void UploadBatch::setTransferHookForTesting(std::function<void(const QString &fileName)> hook)
{
    transferHookForTesting = std::move(hook);
}

UploadBatch::UploadBatch(MThread &worker)
    : m_worker(worker)
{
    m_transferThread.setMaxThreadCount(1);
}

UploadBatch::~UploadBatch() = default;

bool UploadBatch::run()
{
    if (!begin())
        return false;
    // A folder that was its drive's mount point and is not one now is the empty folder the drive left behind: it is
    // missing, and nothing is made in it.
    if (MountedRoots::awayAtStart(m_worker.uploadDir)) {
        tellFolderFault(m_worker.uploadDir, ENOENT);
        return false;
    }
    // The archive folder, made inside the retouched-photo folder when that is there; the folder itself is the user's
    // and is never made (a drive not plugged in would get an empty one on the system disk).
    if (QFileInfo(m_worker.uploadDir).isDir())
        QDir(m_worker.uploadDir).mkdir(ArchiveMove::archiveFolderName());
    int folderError = 0;
    m_names = m_selection->filesIn(m_worker.uploadDir, &folderError);
    if (m_worker.stop.load())
        return false;
    // A folder that is gone (an unplugged drive, a share that went away) is not an empty one: the user learns why
    // nothing is uploaded, once per batch.
    if (folderError != 0) {
        tellFolderFault(m_worker.uploadDir, folderError);
        return false;
    }
    // Only once the folder is known to be there: an empty folder a drive left behind holds none of its files.
    dropVanishedRecords();
    forgetFilesGone();
    const bool walked = work();
    // Every file whose acknowledgement is on its way is handled in full before the batch ends, a stopped one too.
    waitFor([this]() { return m_acksInFlight == 0; });
    handleAnswers();
    return walked && !m_ended && !m_worker.stop.load();
}

// The batch start: false when there is nothing the batch may do.
bool UploadBatch::begin()
{
    if (m_worker.uploadDir.isEmpty())
        return false;
    if (m_worker.uploadAccount.isEmpty()) {
        Diagnostics::event("upload.scan.skipped",
            QJsonObject { { QStringLiteral("reason"), QStringLiteral("missing_account") } }, true);
        emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("缺少传输账号信息，无法上传，请重新登录"));
        return false;
    }
    // The work was stopped since the last batch: the refusals are told anew in this run.
    if (m_worker.uploadRunEnded.exchange(false)) {
        m_worker.uploadRefusalsTold.clear();
        m_worker.uploadEmptyFilesTold.clear();
    }
    // A refresh that is due stores the newest selection settings before they are read below.
    m_worker.uploadSource("before_scan");
    if (m_worker.stop.load())
        return false;

    m_selection = std::make_unique<UploadSelection>(UploadSelection::fromSettings());
    if (!m_selection->hasNameFilters())
        return false;
    readAlbumSettings();

    m_journal = std::make_unique<CompletionJournal>(CompletionJournal::defaultFileName());
    const bool journalOpened = m_journal->open();
    m_journal->reportKeptCopy("upload.completion.journal_damaged", QJsonObject());
    if (!journalOpened) {
        Diagnostics::event("upload.completion.journal_error", QJsonObject(), true);
        return false;
    }
    return true;
}

// The ids and folder names of every listed album, from one reading of the settings file: a file the rules refuse
// then costs its folder entry and a test of its name, however many of them the folder holds.
void UploadBatch::readAlbumSettings()
{
    const QStringList &codes = m_selection->albumCodes();
    QStringList keys;
    for (const QString &code : codes)
        keys << SettingsStore::albumKey(code, "ID") << SettingsStore::albumKey(code, "foldername");
    const QVector<QVariant> values = mSettings->values(keys);
    for (int i = 0; i < codes.size(); ++i)
        m_albums.insert(codes.at(i), AlbumSettings { values.at(2 * i).toString(), values.at(2 * i + 1).toString() });
}

namespace {

// Whether a name is surely free: the system said there is no such file. A drive or share that answers with another
// error (gone, asleep, cutting off) tells nothing about the names under it, however its folder may still be listed.
bool surelyAbsent(const QString &path)
{
    struct stat entry
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &entry) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Whether the file name in folder holds the content of the given digest.
bool holdsContent(const QString &folder, const QString &name, const QByteArray &digest)
{
    const UploadFile file(folder, name);
    return file.isOpen() && !digest.isEmpty() && file.sha256() == digest;
}

} // namespace

// A record whose file is neither in its folder nor archived beside it is never visited again: it goes at the next
// batch. So does the record of a file that was confirmed and archived, when the program ended before the record's
// removal.
void UploadBatch::dropVanishedRecords()
{
    // Each folder is looked at once. One that was its drive's mount point and is not one now is the empty folder the
    // drive left behind: it tells nothing of the files on the drive.
    QHash<QString, bool> folderThere;
    const auto gone = [this, &folderThere](const QString &file, const CompletionRecord &record) {
        const QFileInfo info(file);
        const QString folderPath = info.path();
        auto there = folderThere.constFind(folderPath);
        if (there == folderThere.cend()) {
            struct stat folder
            {
            };
            const bool isFolder
                = ::stat(QFile::encodeName(folderPath).constData(), &folder) == 0 && S_ISDIR(folder.st_mode);
            there = folderThere.insert(
                folderPath, isFolder && !(MountedRoots::noted(folderPath) && !MountPoint::is(folderPath)));
        }
        if (!*there || !surelyAbsent(file))
            return false;
        const QString name = info.fileName();
        const QString code = UploadSelection::albumCodeOf(name);
        const auto album = m_albums.constFind(code);
        const QString folderName = album != m_albums.cend()
            ? album->folderName
            : mSettings->value(SettingsStore::albumKey(code, "foldername")).toString();
        const QString archive = ArchiveMove::archiveFolder(folderPath, folderName);
        const QString renamed = record.uploadId() + QLatin1Char('-') + name;
        if (surelyAbsent(archive + QLatin1Char('/') + name) && surelyAbsent(archive + QLatin1Char('/') + renamed))
            return true;
        // Another photo archived under the name, or this one put there by hand before its acknowledgement was
        // confirmed, keeps the record.
        return record.confirmed()
            && (holdsContent(archive, name, record.digest()) || holdsContent(archive, renamed, record.digest()));
    };
    const QStringList dropped = m_journal->dropUploadRecords(gone);
    if (dropped.isEmpty())
        return;
    const bool written = m_journal->sync();
    for (const QString &key : dropped) {
        Diagnostics::event("upload.completion.dropped",
            QJsonObject { { QStringLiteral("key"), key }, { QStringLiteral("written"), written } }, !written);
    }
}

bool UploadBatch::work()
{
    std::unique_ptr<Item> next = nextItem();
    Transfer nextPrepared = prepare(next.get());
    while (next) {
        std::unique_ptr<Item> item = std::move(next);
        const Transfer prepared = nextPrepared;
        bool nextSelected = false;
        // The next file's digests are read, and its upload prepared, while this one's object goes up.
        const auto selectNext = [&]() {
            next = nextItem();
            nextPrepared = prepare(next.get());
            nextSelected = true;
        };
        if (item->ackOnly) {
            item->fields.insert(QStringLiteral("uploadId"), item->uploadId);
            item->fields.insert(QStringLiteral("ackOnly"), true);
        } else {
            const Transfer transfer = prepared == Transfer::Ready ? upload(*item, selectNext) : prepared;
            if (transfer == Transfer::EndBatch || m_ended)
                return false;
            if (transfer == Transfer::Skipped) {
                if (!nextSelected)
                    selectNext();
                continue;
            }
        }
        if (acknowledge(std::move(item)) == Step::EndBatch || m_ended)
            return false;
        if (!nextSelected)
            selectNext();
    }
    return m_nextName >= m_names.size() && !m_ended && !m_worker.stop.load();
}

std::unique_ptr<UploadBatch::Item> UploadBatch::nextItem()
{
    while (m_nextName < m_names.size()) {
        handleAnswers();
        if (m_worker.stop.load() || m_ended)
            return nullptr;
        auto item = std::make_unique<Item>();
        if (select(*item, m_names.at(m_nextName++)))
            return item;
    }
    return nullptr;
}

// Whether the file is taken, and where it resumes: fills item from the name, the settings, the file and its
// journal record.
bool UploadBatch::select(Item &item, const QString &name)
{
    item.name = name;
    item.albumCode = UploadSelection::albumCodeOf(name);
    if (item.albumCode.isEmpty() || !m_selection->nameMatches(name))
        return refuse(name, QStringLiteral("未上传：%1 的文件名不符合上传规则").arg(name));
    // Only the listed albums are read: an album not listed has no id.
    const AlbumSettings album = m_albums.value(item.albumCode);
    item.albumId = album.id;
    if (item.albumId.isEmpty())
        return refuse(name, QStringLiteral("未上传：%1 的相册编号 %2 不在修图中的相册里").arg(name, item.albumCode));

    const QString path = pathOf(name);
    item.key = OssDownload::completionKey(QStringLiteral("upload"), m_worker.uploadAccount, item.albumId, path);
    item.record = m_journal->record(item.key);
    // A file already told of, without a record and still outside the size window, is refused again from its folder
    // entry, without opening it. One not told of yet is opened and judged settled first: a file still being written
    // is not refused for the size it has so far.
    struct stat entry;
    if (item.record.isEmpty() && m_worker.uploadRefusalsTold.contains(path)
        && ::lstat(QFile::encodeName(path).constData(), &entry) == 0 && S_ISREG(entry.st_mode)
        && !m_selection->sizeFits(qint64(entry.st_size)))
        return false;

    // From here on the file is read only through this descriptor, up to the end of its upload.
    item.file = std::make_unique<UploadFile>(m_worker.uploadDir, name);
    if (!item.file->isOpen())
        return unreadable(*item.file);
    // Whole files only: one still being written is left for a later batch, before its size is judged.
    const FileLook look = item.file->look();
    if (!m_worker.uploadSettle.settled(path, look))
        return unsettled(name, look);
    // An editor that pauses in the middle of a save (a large export, a slow drive) leaves its file quiet for longer
    // than the settle interval, while it still holds it open to write the rest.
    if (item.file->writers() == OpenWriters::Answer::Some)
        return unsettled(name, look);
    item.bytes = look.size;
    if (item.record.isEmpty() && !m_selection->sizeFits(item.bytes))
        return refuse(name, QStringLiteral("未上传：%1 的大小不在允许范围内").arg(name));
    // A file that still has to be uploaded needs its Content-MD5 as well: both come from one reading.
    if (item.record.transferred() && !item.record.objectKey().isEmpty())
        item.digest = item.file->sha256();
    else
        item.file->sha256AndMd5(item.digest, item.md5);
    if (item.digest.isEmpty())
        return unreadable(*item.file);
    // Changed since it was prepared: it starts over as a new file, size test included.
    if (!item.record.isEmpty() && item.record.digest() != item.digest) {
        item.record = CompletionRecord();
        if (!m_selection->sizeFits(item.bytes))
            return refuse(name, QStringLiteral("未上传：%1 的大小不在允许范围内").arg(name));
        // Read once more for both: a digest and a Content-MD5 of two readings could describe two contents, and the
        // record would then name bytes other than those stored.
        if (item.md5.isEmpty()) {
            item.file->sha256AndMd5(item.digest, item.md5);
            if (item.digest.isEmpty())
                return unreadable(*item.file);
        }
    }
    // Written to while it was read: the digests may describe a content the file never had as a whole.
    const FileLook afterRead = item.file->lookAgain(look);
    item.readIdentity = afterRead.identity;
    if (afterRead != look)
        return unsettled(name, afterRead);

    item.folderName = album.folderName;
    item.uploadId = item.record.uploadId();
    item.objectKey = item.record.objectKey();
    item.fields = QJsonObject { { QStringLiteral("albumCode"), item.albumCode }, { QStringLiteral("fileName"), name },
        { QStringLiteral("fileBytes"), item.bytes } };
    item.confirmed = item.record.confirmed() && !item.objectKey.isEmpty();
    item.ackOnly = item.record.transferred() && !item.objectKey.isEmpty();
    return true;
}

// One row per file and run: a refused file stays refused at every batch, and a row each time would push the other
// rows out of the list.
bool UploadBatch::refuse(const QString &name, const QString &text)
{
    const QString path = pathOf(name);
    if (!m_worker.uploadRefusalsTold.contains(path)) {
        m_worker.uploadRefusalsTold.insert(path);
        emit ComSig::getInstance()->sigErrorMsg(text);
    }
    return false;
}

bool UploadBatch::unsettled(const QString &name, const FileLook &look)
{
    // An empty file often stays so (a placeholder, an export that failed): it is noted once per file and run, and
    // again only once it changed.
    if (look.size == 0) {
        const QString path = pathOf(name);
        const auto told = m_worker.uploadEmptyFilesTold.constFind(path);
        if (told != m_worker.uploadEmptyFilesTold.cend() && *told == look.identity)
            return false;
        m_worker.uploadEmptyFilesTold.insert(path, look.identity);
    }
    Diagnostics::event("upload.file.unsettled",
        QJsonObject { { QStringLiteral("fileName"), name }, { QStringLiteral("fileBytes"), look.size } });
    return false;
}

void UploadBatch::forgetFilesGone()
{
    QSet<QString> paths;
    for (const QString &name : qAsConst(m_names))
        paths.insert(pathOf(name));
    m_worker.uploadSettle.keepOnly(paths);
    // A file that leaves the folder and comes back is told of again.
    m_worker.uploadRefusalsTold.intersect(paths);
    for (auto it = m_worker.uploadEmptyFilesTold.begin(); it != m_worker.uploadEmptyFilesTold.end();)
        it = paths.contains(it.key()) ? std::next(it) : m_worker.uploadEmptyFilesTold.erase(it);
}

QString UploadBatch::pathOf(const QString &name) const
{
    return QDir::cleanPath(QDir(m_worker.uploadDir).absoluteFilePath(name));
}

// A file that cannot be read is passed over. When the drive or share it lies on failed (a share still listing its
// folder from a cache while every read fails), the user learns why nothing is uploaded, once per batch.
bool UploadBatch::unreadable(const UploadFile &file)
{
    // Read to another end than the size its look saw: written meanwhile, or its volume showed less than it holds. It
    // is taken again once it is settled.
    if (file.readNotWhole())
        return unsettled(file.name(), file.lastLook());
    if (FolderFault::concernsVolume(file.error()))
        tellFolderFault(m_worker.uploadDir, file.error());
    return false;
}

// One row per folder and batch, whichever step found the fault: the retouched-photo folder cannot be read, or an
// archive folder cannot take the files.
void UploadBatch::tellFolderFault(const QString &folder, int error)
{
    const QString clean = QDir::cleanPath(folder);
    // The archive folders lie inside the retouched-photo folder: a drive or share that fails them all is told once.
    const bool wholeDrive = FolderFault::concernsVolume(error);
    if (m_toldFolders.contains(clean) || (wholeDrive && m_driveFaultTold))
        return;
    m_toldFolders.insert(clean);
    m_driveFaultTold = m_driveFaultTold || wholeDrive;
    const QString text = clean == QDir::cleanPath(m_worker.uploadDir)
        ? QStringLiteral("修图目录暂时无法读取：%1（%2），稍后自动重试")
        : QStringLiteral("已上传的照片暂时无法归档：%1（%2），稍后自动重试");
    emit ComSig::getInstance()->sigErrorMsg(text.arg(QDir::toNativeSeparators(clean), FolderFault::reason(error)));
}

UploadBatch::Transfer UploadBatch::prepare(Item *item)
{
    if (!item || item->ackOnly)
        return Transfer::Ready;
    item->source = m_worker.uploadSource("before_dispatch");
    if (!item->source || m_worker.stop.load())
        return Transfer::Skipped;

    // A file prepared by an earlier batch keeps its upload id and object key, so a repeated upload overwrites
    // the same object instead of leaving a second one behind.
    if (item->objectKey.isEmpty()) {
        item->uploadId = MThread::generateGuid32();
        item->objectKey = objectKeyFor(item->source->rootPath, item->uploadId, item->name);
        item->record = CompletionRecord::upload(item->digest, item->uploadId, item->objectKey);
        if (!saveUploadCompletion(*item))
            return Transfer::EndBatch;
    }
    item->fields.insert(QStringLiteral("uploadId"), item->uploadId);

    // Read at the selection together with the digest the record holds.
    if (item->md5.isEmpty() || m_worker.stop.load())
        return Transfer::Skipped;
    return Transfer::Ready;
}

UploadBatch::Transfer UploadBatch::upload(Item &item, const std::function<void()> &meanwhile)
{
    // Prepared while the file before went up: a credential the storage rejected meanwhile is not used again.
    std::shared_ptr<const OssDownload::Source> source = item.source;
    if (m_worker.uploadCredentials.available(m_worker.uploadCredentialNow()) != source) {
        source = m_worker.uploadSource("before_dispatch");
        if (!source || m_worker.stop.load())
            return Transfer::Skipped;
    }
    if (m_worker.stop.load())
        return Transfer::Skipped;
    const std::string contentMd5 = item.md5.toBase64().toStdString();

    for (int attempt = 1; attempt <= MaxAttempts; ++attempt) {
        // The key names the credential's root path; it is recorded before anything goes up under it.
        if (!keyUnderRootPath(item, *source))
            return Transfer::EndBatch;
        Diagnostics::event("upload.transfer.start", item.fields);
        emit m_worker.uploadTransferStarted(item.name);

        QElapsedTimer attemptClock;
        attemptClock.start();
        m_progressThrottle.start();
        m_pendingBytes = 0;
        m_progressSeen = false;
        m_transferBytes = item.bytes;
        m_transferDone.store(false);
        m_outcome.reset();
        m_transferThread.start([this, &item, source, contentMd5]() {
            try {
                m_outcome.emplace(uploadObject(item, *source, contentMd5));
            } catch (...) {
                // As with a download: the file fails, the worker and the process go on.
                m_outcome.emplace(oss::Error(0, "TransferException", "The transfer ended with an exception"));
            }
            m_transferDone.store(true);
            // The worker may be waiting in its event loop for this object or for an acknowledgement's answer.
            QMetaObject::invokeMethod(&m_worker, []() {}, Qt::QueuedConnection);
        });
        if (attempt == 1 && meanwhile)
            meanwhile();
        waitFor([this]() { return m_transferDone.load(); });
        const oss::PutObjectOutcome outcome = std::move(*m_outcome);
        if (outcome.isSuccess() && !m_progressSeen)
            creditUnreportedUpload(item.bytes);
        reportPendingBytes();
        item.fields.insert(QStringLiteral("ossElapsedMs"), attemptClock.elapsed());
        item.fields.insert(
            QStringLiteral("ossStatus"), outcome.isSuccess() ? QStringLiteral("ok") : QStringLiteral("failed"));

        if (outcome.isSuccess()) {
            item.averageSpeed = averageBytesPerSecond(item.bytes, attemptClock.nsecsElapsed());
            if (item.averageSpeed >= 0)
                item.fields.insert(QStringLiteral("averageBytesPerSecond"), item.averageSpeed);
            item.fields.remove(QStringLiteral("ossCode"));
            item.fields.insert(QStringLiteral("ossRequestId"), QString::fromStdString(outcome.result().requestId()));
            Diagnostics::event("upload.transfer.result", item.fields);
            item.record.markTransferred();
            if (!saveUploadCompletion(item)) {
                emitUploadRecord(item, StatusUnconfirmed);
                return Transfer::EndBatch;
            }
            return Transfer::Stored;
        }

        const oss::Error &error = outcome.error();
        item.fields.insert(QStringLiteral("ossCode"), QString::fromStdString(error.code()));
        item.fields.insert(QStringLiteral("ossRequestId"), QString::fromStdString(error.requestId()));
        Diagnostics::event("upload.transfer.result", item.fields, true);
        if (!isCredentialRejection(error.code())) {
            emitUploadRecord(item, StatusUploadFailed);
            return Transfer::Skipped;
        }

        m_worker.uploadCredentials.invalidate(source);
        emitUploadRecord(item, StatusAwaitingCredentials);
        if (attempt == MaxAttempts) {
            m_worker.uploadCredentials.backOff(m_worker.uploadCredentialNow());
            emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("新上传凭证仍被 OSS 拒绝，稍后重试"));
            return Transfer::Skipped;
        }
        // One more attempt, only with a credential the service hands out anew.
        if (m_worker.stop.load())
            return Transfer::Skipped;
        source = m_worker.uploadSource("oss_rejected");
        if (!source || m_worker.stop.load())
            return Transfer::Skipped;
    }
    return Transfer::Skipped;
}

// A credential renewed since the file was prepared, or for its second attempt, may be scoped to another root path
// than the key was made under: the key is made anew under the credential that stores the object, keeping the upload
// id. False when its record could not be saved.
bool UploadBatch::keyUnderRootPath(Item &item, const OssDownload::Source &source)
{
    if (item.uploadId.isEmpty())
        item.uploadId = MThread::generateGuid32();
    const QString key = objectKeyFor(source.rootPath, item.uploadId, item.name);
    if (key == item.objectKey)
        return true;
    item.objectKey = key;
    item.record = CompletionRecord::upload(item.digest, item.uploadId, item.objectKey);
    item.fields.insert(QStringLiteral("uploadId"), item.uploadId);
    return saveUploadCompletion(item);
}

UploadBatch::Step UploadBatch::acknowledge(std::unique_ptr<Item> item)
{
    // A stop after the transfer leaves the file stored but unacknowledged; the journal lets a later batch finish.
    if (m_worker.stop.load())
        return Step::EndBatch;
    if (item->confirmed) {
        letGo(*item);
        archive(*item);
        return Step::NextFile;
    }
    if (item->ackOnly)
        emit m_worker.uploadTransferStarted(item->name);
    // Further acknowledgements would wait inside the service client, their time-out already running.
    waitFor([this]() { return m_acksInFlight < MThread::maxAcksInFlight; });
    if (m_ended)
        return Step::EndBatch;
    // The last look before the service is told: a file written to since its read, or held open for writing now, is
    // not what went up.
    if (changedSinceRead(*item)) {
        dropChanged(*item);
        return Step::NextFile;
    }
    letGo(*item);
    emit m_worker.uploadAwaitingAck();

    PostJsonRequest *request = gUnifyUpload->getRequest();
    request->addCommonFields(m_worker.uploadToken);
    request->addPostParameter(QStringLiteral("AlbumID"), item->albumId);
    request->addPostParameter(QStringLiteral("FilePath"), item->objectKey);
    request->addPostParameter(QStringLiteral("FileName"), item->name);
    std::shared_ptr<Item> sent(std::move(item));
    ++m_acksInFlight;
    // The answer is only noted here: it is handled at the worker's next look, never inside another request's wait.
    request->post(UploadCompletedPath, AckTimeoutMs, [this, sent](const QJsonObject &reply, quint64 httpId) {
        --m_acksInFlight;
        m_answers.append(Answer { sent, reply, httpId });
    });
    return Step::NextFile;
}

bool UploadBatch::changedSinceRead(const Item &item) const
{
    // A name that leads nowhere now (a file removed, a share that dropped) tells of no other content: what went up is
    // the whole file as it was read, and the archive move finds out the rest. The look is one the volume's caches
    // cannot answer: a share's client shows a file grown on its server as it was for as long as its caches live.
    const FileIdentity now = FileLook::freshOfPath(QFile::encodeName(pathOf(item.name))).identity;
    if (now.exists() && now != item.readIdentity)
        return true;
    // A writer that opened the file again since its read, and has not written yet, would add to it after the
    // acknowledgement: the service would hold a file cut off.
    return item.file && item.file->writers() == OpenWriters::Answer::Some;
}

// Its content has gone up: the file is let go, as a network share's file system refuses to remove, or hides, a name
// whose file is still open, and the archive move removes the name.
void UploadBatch::letGo(Item &item)
{
    item.file.reset();
}

// The object stays unused in the storage: the file is taken again as a new one once it is settled.
void UploadBatch::dropChanged(Item &item)
{
    Diagnostics::event("upload.file.changed", item.fields, true);
    item.record = CompletionRecord();
    saveUploadCompletion(item);
}

void UploadBatch::handleAnswers()
{
    while (!m_answers.isEmpty()) {
        const Answer answer = m_answers.takeFirst();
        finishAcknowledgement(*answer.item, answer.reply, answer.httpId);
    }
}

void UploadBatch::finishAcknowledgement(Item &item, const QJsonObject &reply, quint64 httpId)
{
    const int code = OssDownload::wholeNumber(reply.value(QStringLiteral("Code")), -1);
    const QString ackStatus = code == 0 ? QStringLiteral("confirmed")
        : reply.isEmpty()               ? QStringLiteral("unconfirmed")
                                        : QStringLiteral("rejected");
    item.fields.insert(QStringLiteral("httpId"), QString::number(httpId));
    item.fields.insert(QStringLiteral("ackCode"), code);
    item.fields.insert(QStringLiteral("ackStatus"), ackStatus);
    Diagnostics::event("upload.ack.result", item.fields, code != 0);

    if (code != 0) {
        emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("%1 上报未完成，文件保留在原目录").arg(item.name));
        emitUploadRecord(item, reply.isEmpty() ? StatusUnconfirmed : StatusRefused);
        return;
    }
    item.record.markConfirmed();
    if (!saveUploadCompletion(item)) {
        emitUploadRecord(item, StatusArchiveFailed);
        m_ended = true;
        return;
    }
    emit m_worker.finishUpload(item.albumCode);
    archive(item);
}

void UploadBatch::archive(Item &item)
{
    // A folder that failed a move of this batch is not tried again, nor are the files for it read once more.
    const QString target = QDir::cleanPath(ArchiveMove::archiveFolder(m_worker.uploadDir, item.folderName));
    ArchiveMove::Result result;
    for (auto it = m_faultedFolders.cbegin(); it != m_faultedFolders.cend(); ++it) {
        if (target == it.key() || target.startsWith(it.key() + QLatin1Char('/'))) {
            result.error = it.value();
            result.failedFolder = it.key();
        }
    }
    if (result.error == 0)
        result = ArchiveMove::move(
            m_worker.uploadDir, item.name, item.folderName, item.uploadId, item.digest, item.readIdentity);
    const bool moved = result.moved();
    item.fields.insert(
        QStringLiteral("archiveStatus"), moved ? QStringLiteral("moved") : QStringLiteral("move_failed"));
    if (result.error != 0)
        item.fields.insert(QStringLiteral("archiveErrno"), result.error);
    Diagnostics::event("upload.archive.result", item.fields, !moved);
    if (moved) {
        // Nothing is left to resume; a record that stays behind names a file no batch will meet again.
        item.record = CompletionRecord();
        saveUploadCompletion(item);
        emitUploadRecord(item, StatusDone);
        return;
    }

    if (!result.failedFolder.isEmpty()) {
        // The folder's fault: one row per folder and batch, and the other albums' files go on.
        const QString folder = QDir::cleanPath(result.failedFolder);
        if (!m_faultedFolders.contains(folder))
            m_faultedFolders.insert(folder, result.error);
        tellFolderFault(folder, result.error);
        // A file confirmed by an earlier batch got its history row when its move first failed; while the folder
        // stays unusable, a row for it every batch would push the other rows out of the history.
        if (item.confirmed)
            return;
    } else if (!result.contentChanged) {
        // The file's own fault (locked, gone meanwhile, a name the volume refuses): it stays where it is.
        emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("已上传的照片无法归档：%1（%2），文件保留在原目录")
                                                    .arg(item.name, FolderFault::reason(result.error)));
    }
    emitUploadRecord(item, StatusArchiveFailed);
}

// One transfer attempt, streamed from the descriptor the file's digest and Content-MD5 were read from.
oss::PutObjectOutcome UploadBatch::uploadObject(
    const Item &item, const OssDownload::Source &source, const std::string &contentMd5)
{
    if (transferHookForTesting)
        transferHookForTesting(item.name);
    if (!item.file || !item.file->isOpen())
        return oss::Error(0, "OpenFileFailed", "Unable to open upload source");
    oss::ObjectMetaData metaData;
    metaData.setContentMd5(contentMd5);
    oss::PutObjectRequest request(
        source.bucket, item.objectKey.toUtf8().toStdString(), item.file->contentStream(), metaData);
    request.setTransferProgress([this](std::int64_t increment, std::int64_t sent, std::int64_t total) {
        emitUploadProgress(increment, sent, total);
    });
    return source.client->PutObject(request);
}

void UploadBatch::waitFor(const std::function<bool()> &done)
{
    for (;;) {
        handleAnswers();
        if (done())
            return;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void UploadBatch::emitUploadProgress(std::int64_t increment, std::int64_t sent, std::int64_t total)
{
    if (increment > 0) {
        m_pendingBytes += increment;
        m_pendingAtMs = Timing::monotonicMs();
        m_progressSeen = true;
    }
    if (m_progressThrottle.elapsed() < ProgressIntervalMs) {
        if (total < 1 || sent < total)
            return;
    } else if (total < 1) {
        total = m_transferBytes;
    }
    emit m_worker.uploadTransferProgress(sent, total);
    reportPendingBytes();
    m_progressThrottle.restart();
}

// A transfer that succeeded without reporting progress still moved the whole file.
void UploadBatch::creditUnreportedUpload(qint64 bytes)
{
    if (bytes < 1)
        return;
    m_pendingBytes += bytes;
    m_pendingAtMs = Timing::monotonicMs();
}

void UploadBatch::reportPendingBytes()
{
    if (m_pendingBytes <= 0)
        return;
    emit m_worker.uploadBytesSent(m_pendingBytes, m_pendingAtMs);
    m_pendingBytes = 0;
}

bool UploadBatch::saveUploadCompletion(Item &item)
{
    const QString path = pathOf(item.name);
    if (OssDownload::saveCompletion(*m_journal, item.key, item.record, path))
        return true;
    Diagnostics::event("upload.completion.journal_error", item.fields, true);
    emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("无法保存上传待确认记录"));
    return false;
}

void UploadBatch::emitUploadRecord(const Item &item, const QString &status)
{
    emit m_worker.uploadRecord(item.name, item.folderName.isEmpty() ? item.albumCode : item.folderName, status,
        item.bytes, item.averageSpeed, QDateTime::currentDateTime());
}
