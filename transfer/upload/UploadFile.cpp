#include "UploadFile.h"

#include "DescriptorStream.h"
#include "PathComponent.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

namespace {

// Large enough that the digest, not the system calls, sets the pace on big photo files.
constexpr std::size_t ReadChunkBytes = 1024 * 1024;

// One running digest of the content.
class Digest
{
public:
    explicit Digest(const EVP_MD *type)
        : m_context(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
    {
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), type, nullptr) == 1;
    }

    bool update(const char *data, std::size_t count)
    {
        m_ok = m_ok && EVP_DigestUpdate(m_context.get(), data, count) == 1;
        return m_ok;
    }

    QByteArray result()
    {
        unsigned char value[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context.get(), value, &length) != 1)
            return QByteArray();
        return QByteArray(reinterpret_cast<const char *>(value), int(length));
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_context;
    bool m_ok = false;
};

// Reads the whole content once, by position, feeding every digest; false when it cannot be read to its end, with
// error set when a read failed, or when size is known (0 or more) and the end is not there.
bool readWhole(int fd, std::initializer_list<Digest *> digests, qint64 size, int &error, bool &notWhole)
{
    error = 0;
    notWhole = false;
    if (fd < 0)
        return false;
    std::vector<char> buffer(ReadChunkBytes);
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = errno;
            return false;
        }
        if (count == 0) {
            notWhole = size >= 0 && offset != size;
            return !notWhole;
        }
        for (Digest *digest : digests) {
            if (!digest->update(buffer.data(), std::size_t(count)))
                return false;
        }
        offset += count;
    }
}

} // namespace

UploadFile::UploadFile(const QString &folder, const QString &name)
    : m_name(name)
{
    if (!isSinglePathComponent(name))
        return;
    m_path = QFile::encodeName(folder + QLatin1Char('/') + name);
    // O_NOFOLLOW refuses a link in the name's place; O_NONBLOCK keeps a fifo put there from blocking the open.
    const int fd = ::open(m_path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_error = errno;
        return;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

UploadFile::~UploadFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

FileLook UploadFile::look() const
{
    m_lastLook = FileLook::fresh(m_fd, m_path);
    return m_lastLook;
}

FileLook UploadFile::lookAgain(const FileLook &earlier) const
{
    m_lastLook = earlier.freshAgain(m_fd, m_path);
    return m_lastLook;
}

QByteArray UploadFile::sha256() const
{
    Digest sha(EVP_sha256());
    return readWhole(m_fd, { &sha }, m_lastLook.size, m_error, m_readNotWhole) ? sha.result() : QByteArray();
}

void UploadFile::sha256AndMd5(QByteArray &sha256, QByteArray &md5) const
{
    Digest sha(EVP_sha256());
    Digest md(EVP_md5());
    const bool read = readWhole(m_fd, { &sha, &md }, m_lastLook.size, m_error, m_readNotWhole);
    sha256 = read ? sha.result() : QByteArray();
    md5 = read ? md.result() : QByteArray();
    if (sha256.isEmpty() || md5.isEmpty()) {
        sha256.clear();
        md5.clear();
    }
}

std::shared_ptr<std::istream> UploadFile::contentStream() const
{
    return std::make_shared<DescriptorStream>(m_fd);
}
