#pragma once

#include "FileIdentity.h"
#include "OwnedDescriptor.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <iostream>
#include <memory>

class DigestingOutputStream;
class DownloadRoot;

namespace OssDownload {

// One download target. The data goes into a temporary file beside the target, which replaces the target in one
// rename only once the whole object is there; a download that fails or is cut off leaves the target as it was.
//
// The target's folder is opened once, at the first open(), and everything after it (the temporary file, the looks at
// the names there, the rename, the folder's flush) goes through that descriptor: a folder that goes away meanwhile
// makes those steps fail, never lets them land in another folder that took its path.
class StagedFile
{
public:
    // The folder is opened by its path.
    explicit StagedFile(const QString &targetPath);
    // The folder is opened through root (see DownloadRoot::openFolder), which outlives this staged file; a folder
    // that cannot be reached so fails open() with "open_failed" and the system's reason.
    StagedFile(const QString &targetPath, const DownloadRoot &root);
    ~StagedFile();

    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // The stream of a new attempt, on the emptied temporary file; none when it cannot be made ("open_failed").
    // Every attempt starts from zero, so a retried download never appends to an earlier attempt's bytes.
    std::shared_ptr<std::iostream> open();

    // Moves the temporary file over the target when stream is the current one, was written without error and
    // holds exactly expectedBytes (more than 0); false with error set otherwise. The data is on the disk before
    // the rename and the target's folder entry after it, so a committed file survives a power cut: a photo the
    // service is then told about cannot be lost any more. A failed flush is a write failure ("write_failed").
    bool finish(const std::shared_ptr<std::iostream> &stream, long long expectedBytes);

    // The target was chosen beside files that held the photo's name (see DownloadItem), in the target's folder:
    // finish() replaces the first of them that holds the same bytes, and otherwise takes the target only while nothing
    // is there (else the first free name after it, see setJudgedTarget).
    void setSameBytesPaths(const QStringList &paths) { m_sameBytesPaths = paths; }

    // The target was chosen as the photo's place while file stood there (none: the name was free), as one of the
    // names numbered after firstPath ("name.jpg", "name (2).jpg" ...). finish() then replaces only that very file,
    // compared right before the rename; a file of the same bytes (setSameBytesPaths) only while it is still the file
    // that was read. What changed since (a file saved at the name meanwhile, or one put at a free name) stays, and the
    // photo goes under the first name of firstPath's that is free, taken without replacing anything. Without this
    // call, and without files of the same bytes, the target is replaced whatever stands there.
    void setJudgedTarget(const FileIdentity &file, const QString &firstPath);

    // Where finish() committed the file: the target, the file of the same bytes it replaced, or the free name it took
    // beside a target that had changed.
    const QString &committedPath() const { return m_committedPath; }
    // The file committed, as it was right after the rename.
    const FileIdentity &committedFile() const { return m_committedFile; }
    // The target was not the file judged any more when finish() came to replace it: the photo went beside it.
    bool targetChanged() const { return m_targetChanged; }

    // The raw SHA-256 of the committed content, computed while it was written; empty until finish() succeeded.
    QByteArray digest() const { return m_digest; }

    // The reason of the last failure: "open_failed", "write_failed", "size_mismatch", "replace_failed"; or empty.
    const char *error() const { return m_error; }

    // The errno of the step that failed last: creating or opening the temporary file, writing it, flushing its
    // data, closing it, the rename, the folder's flush. A failed write counts also while error() is still empty,
    // since the storage client ends the download on it before finish() is called. 0 when nothing failed, or when
    // what failed was no system call (a size that does not match, a stream that is not the current one).
    int errorNumber() const;

    const QString &targetPath() const { return m_targetPath; }
    const QString &tempPath() const { return m_tempPath; }

    // Removes from folder the temporary files of downloads that a killed run left: files of this kind nobody has
    // written for an hour. A download under way writes every few seconds (one without progress for 10 s is given
    // up), so such a file belongs to no running program, this one's or another's. Returns how many went.
    static int removeStale(const QString &folder);

    // Called at the start of every open() while set; lets a test make the stream factory fail by throwing.
    static void setOpenHookForTesting(std::function<void(const QString &targetPath)> hook);

    // Called before each flush to disk, with the path being flushed: the temporary file's before the rename, then
    // the target folder's after it. A hook that returns false makes that flush fail.
    static void setFlushHookForTesting(std::function<bool(const QString &path)> hook);

    // The steps at which the system can refuse a download's file.
    enum class Step
    {
        CreateTemp, // creating the temporary file, or opening it for an attempt
        Write,
        DataFlush,
        Close,
        Rename,
        FolderFlush
    };
    // Called before each step with the target's path; an errno other than 0 makes the step fail as if the system
    // had refused it so. Stands in for a full, read-only or unplugged disk, which a test cannot make.
    static void setFaultHookForTesting(std::function<int(Step step, const QString &targetPath)> hook);

private:
    void dropStream();
    // Records a failed step: its reason word and its errno.
    void fail(const char *error, int errorNumber);

    // The target's folder, opened once; false with the reason recorded when it cannot be.
    bool openFolder();
    // Where the temporary file is to go, and what may stand there.
    struct Placement
    {
        QString path;
        // The commit replaces only expected there (none: nothing), rather than whatever stands there.
        bool judged = false;
        FileIdentity expected;
    };
    // The target, or a file of the same bytes.
    Placement placement() const;
    // Renames the temporary file tempName to placement, or beside it when what stands there is not what was
    // expected; false with the reason recorded.
    bool commitTo(const Placement &placement, const QByteArray &tempName);
    // Under the first free name of the names numbered after the first path, replacing nothing.
    bool commitBeside(const QByteArray &tempName);
    // The raw SHA-256 of the file name in the target's folder; empty when it cannot be read to its end.
    QByteArray digestOf(const QString &name) const;

    const QString m_targetPath;
    const QString m_folderPath;
    const DownloadRoot *const m_root = nullptr;
    OwnedDescriptor m_folder;
    QStringList m_sameBytesPaths;
    bool m_judged = false;
    FileIdentity m_judgedTarget;
    QString m_firstPath;
    QString m_committedPath;
    FileIdentity m_committedFile;
    bool m_targetChanged = false;
    QString m_tempPath;
    std::shared_ptr<DigestingOutputStream> m_stream;
    const char *m_error = nullptr;
    int m_errno = 0;
    QByteArray m_digest;
};

} // namespace OssDownload
