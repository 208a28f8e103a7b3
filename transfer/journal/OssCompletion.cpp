/*
 * Builds the key a completion record is stored under, hashes file contents for such records, and
 * hands changes to the journal. completionAccount supplies the account that completionKey needs. A
 * missing account or a failed hash gives an empty key, which saveCompletion refuses, so the
 * failure needs no separate error path.
 */
#include "OssCompletion.h"

#include "CompletionJournal.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <openssl/evp.h>

#include <memory>

namespace {

// Large enough that the digest, not the system calls, sets the pace on big photo files.
constexpr qint64 ReadChunkBytes = 1024 * 1024;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

QByteArray sha256(const QByteArray &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_sha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

} // namespace

namespace OssDownload {

QString completionAccount(const QString &userId, const QString &phoneNumber)
{
    // Trimming only tests for blankness: " 7 " is returned with its spaces and so gives another
    // key than "7".
    if (!userId.trimmed().isEmpty())
        return userId;
    const QString phone = phoneNumber.trimmed();
    // The prefix keeps a phone number apart from a user id with the same digits: 5550 becomes
    // "mobile:5550".
    if (!phone.isEmpty())
        return QStringLiteral("mobile:") + phone;
    return QString();
}

QString completionKey(const QString &kind, const QString &account, const QString &id, const QString &path)
{
    // An empty path is allowed and still takes its place in the array.
    if (account.isEmpty() || id.isEmpty())
        return QString();
    // Records written by earlier runs are found only if these bytes never change: keep the compact JSON form.
    const QByteArray identity = QJsonDocument(QJsonArray { account, id, path }).toJson(QJsonDocument::Compact);
    // JSON quoting keeps the fields' borders in the hash: "ab", "c" and "a", "bc" give different
    // keys.
    const QByteArray digest = sha256(identity);
    if (digest.isEmpty())
        return QString();
    return kind + QLatin1Char('/') + QString::fromLatin1(digest.toHex());
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();

    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return QByteArray();

    QByteArray buffer(int(ReadChunkBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(buffer.data(), ReadChunkBytes);
        if (count < 0)
            return QByteArray();
        if (count == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.constData(), size_t(count)) != 1)
            return QByteArray();
    }
    // A read error can also end the loop, and the digest of a part must not pass for the whole
    // file's.
    if (file.error() != QFileDevice::NoError)
        return QByteArray();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(length));
}

bool saveCompletion(CompletionJournal &journal, const QString &key, const CompletionRecord &record, const QString &file)
{
    if (key.isEmpty())
        return false;
    // Only the result of sync() is reported, as setRecord() alone does not show that the change
    // reached the disk.
    journal.setRecord(key, record, file);
    return journal.sync();
}

} // namespace OssDownload
