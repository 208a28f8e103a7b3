#pragma once

#include <QByteArray>

#include <memory>
#include <istream>
#include <streambuf>
#include <vector>

#include <openssl/evp.h>

// An output stream into a file descriptor that it owns. Every byte passes through SHA-256 on its way to the file,
// so the digest of a downloaded photo costs no second reading of the file, and the bytes reach the disk itself
// before the file is committed.
//
// It is an iostream only because the storage client writes answers into one; nothing reads from it.
class DigestingOutputStream : public std::iostream
{
public:
    // Takes fd, open for writing at its start.
    explicit DigestingOutputStream(int fd);
    ~DigestingOutputStream() override;

    DigestingOutputStream(const DigestingOutputStream &) = delete;
    DigestingOutputStream &operator=(const DigestingOutputStream &) = delete;

    bool isOpen() const;

    // Writes what is buffered, waits until the file's data is on the disk and closes the descriptor. On any
    // failure the stream is marked failed and false is returned.
    bool commit();

    // Closes the descriptor without waiting for the disk; for an attempt that is given up.
    void close();

    // The raw SHA-256 of everything written, once commit() has succeeded; empty before.
    QByteArray sha256() const { return m_sha256; }

private:
    class Buffer : public std::streambuf
    {
    public:
        explicit Buffer(int fd);
        ~Buffer() override;

        // Writes out what is buffered; false when the file did not take it.
        bool drain();
        bool syncToDisk();
        bool closeDescriptor();
        bool isOpen() const { return m_fd >= 0; }
        QByteArray finalDigest();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char *data, std::streamsize count) override;
        int sync() override;

    private:
        bool writeOut(const char *data, std::size_t count);

        int m_fd;
        bool m_failed = false;
        std::vector<char> m_bytes;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_digest;
    };

    Buffer m_buffer;
    QByteArray m_sha256;
};
