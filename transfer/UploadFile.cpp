#include "UploadFile.h"

#include "DescriptorStream.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Large enough that the digest, not the system calls, sets the pace on big photo files.
constexpr std::size_t ReadChunkBytes = 1024 * 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool isOneComponent(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

} // namespace

UploadFile::UploadFile(const QString &folder, const QString &name)
{
    if (!isOneComponent(name))
        return;
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + name);
    // O_NOFOLLOW refuses a link in the name's place; O_NONBLOCK keeps a fifo put there from blocking the open.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_size = static_cast<qint64>(status.st_size);
}

UploadFile::~UploadFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray UploadFile::sha256() const
{
    return digest(Digest::Sha256);
}

QByteArray UploadFile::md5() const
{
    return digest(Digest::Md5);
}

std::shared_ptr<std::istream> UploadFile::contentStream() const
{
    return std::make_shared<DescriptorStream>(m_fd);
}

QByteArray UploadFile::digest(Digest kind) const
{
    if (m_fd < 0)
        return QByteArray();
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), kind == Digest::Sha256 ? EVP_sha256() : EVP_md5(), nullptr) != 1)
        return QByteArray();

    std::vector<char> buffer(ReadChunkBytes);
    off_t offset = 0;
    for (;;) {
        const ssize_t count = ::pread(m_fd, buffer.data(), buffer.size(), offset);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return QByteArray();
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), size_t(count)) != 1)
            return QByteArray();
        offset += count;
    }

    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), value, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(value), int(length));
}
