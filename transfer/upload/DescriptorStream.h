#pragma once

#include <istream>
#include <streambuf>
#include <vector>

// A seekable input stream over an open file descriptor that it borrows and never closes. It reads by position
// (pread), so it keeps a position of its own and never moves the descriptor's offset; the storage client rewinds
// it for every retry of an upload.
class DescriptorStream : public std::istream
{
public:
    explicit DescriptorStream(int fd);

private:
    class Buffer : public std::streambuf
    {
    public:
        explicit Buffer(int fd);

    protected:
        int_type underflow() override;
        pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
        pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

    private:
        // The file offset of the byte after the buffered ones.
        off_type m_next = 0;
        const int m_fd;
        std::vector<char> m_bytes;
    };

    Buffer m_buffer;
};
