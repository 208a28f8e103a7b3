#pragma once

#include "FileIdentity.h"
#include "FileLook.h"
#include "OpenWriters.h"

#include <QByteArray>
#include <QString>

#include <istream>
#include <memory>

// One file directly inside the retouched-photo folder, held open from its digest to the last look before its
// acknowledgement. It is opened without following a symbolic link and kept only when it is a regular file; its digest,
// its Content-MD5 and the uploaded body all come through this one descriptor, so a name swapped for a link (or for
// another file) after the file was chosen cannot change what is uploaded.
class UploadFile
{
public:
    // Opens name inside folder; a name that is not one path component (isSinglePathComponent) is never opened.
    UploadFile(const QString &folder, const QString &name);
    ~UploadFile();

    UploadFile(const UploadFile &) = delete;
    UploadFile &operator=(const UploadFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    QString name() const { return m_name; }
    // The file held open, whatever its name leads to by now.
    FileIdentity identity() const { return FileIdentity::ofDescriptor(m_fd); }
    // What the file tells of its last writes, now, in a look its volume's caches cannot answer where it has caches
    // (FileLook::fresh): a share's client may otherwise show, for as long as its caches live, a file its server holds
    // longer by now, and read it only up to the size it shows.
    FileLook look() const;
    // The same, after the look earlier taken through this object.
    FileLook lookAgain(const FileLook &earlier) const;
    // Whether any process holds the file open for writing, now.
    OpenWriters::Answer writers() const { return OpenWriters::of(m_fd); }
    // Why the file could not be opened, or read to its end the last time (an errno); 0 while it could, and for a
    // name that is no regular file.
    int error() const { return m_error; }
    // The last reading ended elsewhere than at the size the last look saw: the file was cut or grew meanwhile, or its
    // volume held part of it back. Its digests are empty then.
    bool readNotWhole() const { return m_readNotWhole; }
    FileLook lastLook() const { return m_lastLook; }

    // The raw SHA-256 of the whole content as it is now; empty when the file cannot be read to its end, or, after a
    // look, when its end is not at the size the look saw.
    QByteArray sha256() const;
    // Both from one reading of the file; both empty when either would be.
    void sha256AndMd5(QByteArray &sha256, QByteArray &md5) const;

    // A seekable stream over the whole content, read through the same descriptor with its own position. It
    // borrows the descriptor: it must not outlive this object.
    std::shared_ptr<std::istream> contentStream() const;

private:
    const QString m_name;
    // The name inside its folder, for the looks that open it anew.
    QByteArray m_path;
    int m_fd = -1;
    mutable int m_error = 0;
    mutable bool m_readNotWhole = false;
    mutable FileLook m_lastLook;
};
