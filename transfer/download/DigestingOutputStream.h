#pragma once

#include <QByteArray>

#include <functional>
#include <istream>
#include <memory>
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
    // What the file goes through on its way to the disk.
    enum class Operation
    {
        Write,
        DataFlush,
        Close
    };
    // Asked before each operation; an errno other than 0 makes that operation fail as if the system had refused it
    // so. Tests stand in for a full or failing disk with it.
    using FaultForTesting = std::function<int(Operation operation)>;

    // Takes fd, open for writing at its start.
    explicit DigestingOutputStream(int fd, FaultForTesting fault = nullptr);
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

    // The errno of the first write, flush or close that failed: it tells a full disk from a drive that went away,
    // also when the storage client, which writes into this stream, reports the failure only as its own. 0 while
    // nothing failed, or when what failed was no system call (the digest).
    int errorNumber() const { return m_buffer.errorNumber(); }

private:
    class Buffer : public std::streambuf
    {
    public:
        Buffer(int fd, FaultForTesting fault);
        ~Buffer() override;

        // Writes out what is buffered; false when the file did not take it.
        bool drain();
        bool syncToDisk();
        bool closeDescriptor();
        bool isOpen() const { return m_fd >= 0; }
        int errorNumber() const { return m_errno; }
        QByteArray finalDigest();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char *data, std::streamsize count) override;
        int sync() override;

    private:
        bool writeOut(const char *data, std::size_t count);
        // The errno a test wants operation to fail with, or 0.
        int injectedFault(Operation operation) const;
        // Marks the stream failed; the first errno is the one kept.
        void markFailed(int error);

        int m_fd;
        bool m_failed = false;
        int m_errno = 0;
        FaultForTesting m_fault;
        std::vector<char> m_bytes;
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_digest;
    };

    Buffer m_buffer;
    QByteArray m_sha256;
};
