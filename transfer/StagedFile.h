#pragma once

#include <QString>

#include <fstream>
#include <functional>
#include <memory>

namespace OssDownload {

// One download target. The data goes into a temporary file beside the target, which replaces the target in one
// rename only once the whole object is there; a download that fails or is cut off leaves the target as it was.
class StagedFile
{
public:
    explicit StagedFile(const QString &targetPath);
    ~StagedFile();

    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // The stream of a new attempt, on the emptied temporary file; none when it cannot be made ("open_failed").
    // Every attempt starts from zero, so a retried download never appends to an earlier attempt's bytes.
    std::shared_ptr<std::iostream> open();

    // Moves the temporary file over the target when stream is the current one, was written without error and
    // holds exactly expectedBytes (more than 0); false with error set otherwise.
    bool finish(const std::shared_ptr<std::iostream> &stream, long long expectedBytes);

    // The reason of the last failure: "open_failed", "write_failed", "size_mismatch", "replace_failed"; or empty.
    const char *error() const { return m_error; }

    const QString &targetPath() const { return m_targetPath; }
    const QString &tempPath() const { return m_tempPath; }

    // Called at the start of every open() while set; lets a test make the stream factory fail by throwing.
    static void setOpenHookForTesting(std::function<void(const QString &targetPath)> hook);

private:
    void dropStream();

    const QString m_targetPath;
    QString m_tempPath;
    std::shared_ptr<std::fstream> m_stream;
    const char *m_error = nullptr;
};

} // namespace OssDownload
