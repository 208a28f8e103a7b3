#include "DigestingOutputStream.h"

#include "DiskSync.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The storage client hands over a few KiB at a time; gathering them keeps the system calls per photo few.
constexpr std::size_t BufferBytes = 256 * 1024;

} // namespace

DigestingOutputStream::DigestingOutputStream(int fd, FaultForTesting fault)
    : std::iostream(nullptr)
    , m_buffer(fd, std::move(fault))
{
    rdbuf(&m_buffer);
    if (!m_buffer.isOpen())
        setstate(std::ios_base::badbit);
}

DigestingOutputStream::~DigestingOutputStream() = default;

bool DigestingOutputStream::isOpen() const
{
    return m_buffer.isOpen();
}

bool DigestingOutputStream::commit()
{
    const bool written = m_buffer.isOpen() && m_buffer.drain() && m_buffer.syncToDisk();
    // A close that fails may have lost data the disk had not taken yet, so it fails the commit too.
    const bool closed = m_buffer.closeDescriptor();
    if (!written || !closed || fail()) {
        setstate(std::ios_base::badbit);
        return false;
    }
    m_sha256 = m_buffer.finalDigest();
    if (m_sha256.isEmpty()) {
        setstate(std::ios_base::badbit);
        return false;
    }
    return true;
}

void DigestingOutputStream::close()
{
    m_buffer.closeDescriptor();
}

DigestingOutputStream::Buffer::Buffer(int fd, FaultForTesting fault)
    : m_fd(fd)
    , m_fault(std::move(fault))
    , m_bytes(BufferBytes)
    , m_digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
{
    if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1)
        markFailed(0);
    setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
}

DigestingOutputStream::Buffer::~Buffer()
{
    closeDescriptor();
}

int DigestingOutputStream::Buffer::injectedFault(Operation operation) const
{
    return m_fault ? m_fault(operation) : 0;
}

void DigestingOutputStream::Buffer::markFailed(int error)
{
    m_failed = true;
    // Later steps fail because the first one did; only the first one's errno says why.
    if (m_errno == 0)
        m_errno = error;
}

bool DigestingOutputStream::Buffer::writeOut(const char *data, std::size_t count)
{
    if (m_failed || m_fd < 0)
        return false;
    // The digest sees exactly the bytes the file is given, in the same order.
    if (EVP_DigestUpdate(m_digest.get(), data, count) != 1) {
        markFailed(0);
        return false;
    }
    while (count > 0) {
        const int fault = injectedFault(Operation::Write);
        const ssize_t written = fault != 0 ? -1 : ::write(m_fd, data, count);
        if (written < 0) {
            const int error = fault != 0 ? fault : errno;
            if (error == EINTR)
                continue;
            markFailed(error);
            return false;
        }
        data += written;
        count -= std::size_t(written);
    }
    return true;
}

bool DigestingOutputStream::Buffer::drain()
{
    const std::size_t pending = std::size_t(pptr() - pbase());
    setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
    return writeOut(m_bytes.data(), pending);
}

bool DigestingOutputStream::Buffer::syncToDisk()
{
    if (m_failed || m_fd < 0)
        return false;
    const int fault = injectedFault(Operation::DataFlush);
    if (fault != 0)
        markFailed(fault);
    else if (!DiskSync::fileData(m_fd))
        markFailed(errno);
    return !m_failed;
}

bool DigestingOutputStream::Buffer::closeDescriptor()
{
    if (m_fd < 0)
        return !m_failed;
    int error = injectedFault(Operation::Close);
    // Never retried on EINTR: the descriptor is released either way, and its number may already be reused.
    if (::close(m_fd) != 0)
        error = errno;
    m_fd = -1;
    if (error != 0)
        markFailed(error);
    return !m_failed;
}

QByteArray DigestingOutputStream::Buffer::finalDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (m_failed || EVP_DigestFinal_ex(m_digest.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

DigestingOutputStream::Buffer::int_type DigestingOutputStream::Buffer::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize DigestingOutputStream::Buffer::xsputn(const char *data, std::streamsize count)
{
    const std::size_t size = std::size_t(count);
    const std::size_t room = std::size_t(epptr() - pptr());
    if (size <= room) {
        std::memcpy(pptr(), data, size);
        pbump(int(size));
        return count;
    }
    if (!drain())
        return 0;
    // More than the buffer holds goes straight to the file.
    if (size >= m_bytes.size())
        return writeOut(data, size) ? count : 0;
    std::memcpy(pptr(), data, size);
    pbump(int(size));
    return count;
}

int DigestingOutputStream::Buffer::sync()
{
    return drain() ? 0 : -1;
}
