/*
 * Serves an open descriptor as a seekable input stream through one 256 KiB buffer. Reading past
 * the buffered bytes calls underflow, which refills from offset m_next. Relative seeks are turned
 * into absolute ones for seekpos, which moves m_next and empties the buffer, so nothing is read
 * until the next request.
 */
#include "DescriptorStream.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The storage client asks for the body in pieces of this order; one read per piece keeps the calls few.
constexpr std::size_t BufferBytes = 256 * 1024;

} // namespace

DescriptorStream::DescriptorStream(int fd)
    : std::istream(nullptr)
    , m_buffer(fd)
{
    // The base is built before m_buffer, so it starts without a buffer and in a bad state;
    // attaching the buffer here also clears that state.
    rdbuf(&m_buffer);
}

DescriptorStream::Buffer::Buffer(int fd)
    : m_fd(fd)
    , m_bytes(BufferBytes)
{
    setg(m_bytes.data(), m_bytes.data(), m_bytes.data());
}

DescriptorStream::Buffer::int_type DescriptorStream::Buffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    ssize_t count;
    do {
        count = ::pread(m_fd, m_bytes.data(), m_bytes.size(), static_cast<off_t>(m_next));
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
        // m_next stays put, so a later attempt reads at the same offset.
        setg(m_bytes.data(), m_bytes.data(), m_bytes.data());
        return traits_type::eof();
    }
    m_next += count;
    setg(m_bytes.data(), m_bytes.data(), m_bytes.data() + count);
    return traits_type::to_int_type(*gptr());
}

DescriptorStream::Buffer::pos_type DescriptorStream::Buffer::seekoff(
    off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode)
{
    if (!(mode & std::ios_base::in))
        return pos_type(off_type(-1));
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        // m_next runs ahead of the reader by the unread bytes: 262144 read and 100 consumed give
        // 262144 - 262044 = 100.
        base = m_next - (egptr() - gptr());
    } else if (direction == std::ios_base::end) {
        struct stat status;
        if (::fstat(m_fd, &status) != 0)
            return pos_type(off_type(-1));
        base = static_cast<off_type>(status.st_size);
    }
    return seekpos(pos_type(base + offset), mode);
}

DescriptorStream::Buffer::pos_type DescriptorStream::Buffer::seekpos(pos_type position, std::ios_base::openmode mode)
{
    const off_type target = off_type(position);
    if (!(mode & std::ios_base::in) || target < 0)
        return pos_type(off_type(-1));
    // Drop what is buffered; the next read starts at the new position.
    m_next = target;
    setg(m_bytes.data(), m_bytes.data(), m_bytes.data());
    return position;
}
