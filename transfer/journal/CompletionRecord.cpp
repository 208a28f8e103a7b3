/*
 * Builds, reads and checks the field map that is a journal record's whole state. The factories
 * fill in the fields a kind needs, the two marks add progress later, and the getters look fields
 * up by name, so a missing one reads as empty or false. JournalDatabase writes the map to a row
 * and rebuilds it from one, where fitsKind() decides whether it counts as a record.
 */
#include "CompletionRecord.h"

namespace {

// Field names as they are stored in the journal file; records written by earlier runs use the same ones.
const QString DigestField = QStringLiteral("digest");
// JournalDatabase.cpp spells these names out again to bind and read rows, so both places must
// change together.
const QString UploadIdField = QStringLiteral("uploadId");
const QString ObjectKeyField = QStringLiteral("objectKey");
const QString TransferredField = QStringLiteral("transferred");
const QString ConfirmedField = QStringLiteral("confirmed");
const QString DownloadKind = QStringLiteral("download");
const QString UploadKind = QStringLiteral("upload");

} // namespace

CompletionRecord::CompletionRecord(const QVariantMap &fields)
    : m_fields(fields)
{ }

CompletionRecord CompletionRecord::download(const QByteArray &digest)
{
    return CompletionRecord({ { DigestField, digest } });
}

CompletionRecord CompletionRecord::upload(const QByteArray &digest, const QString &uploadId, const QString &objectKey)
{
    return CompletionRecord({ { DigestField, digest }, { UploadIdField, uploadId }, { ObjectKeyField, objectKey } });
}

QByteArray CompletionRecord::digest() const
{
    return m_fields.value(DigestField).toByteArray();
}

QString CompletionRecord::uploadId() const
{
    return m_fields.value(UploadIdField).toString();
}

QString CompletionRecord::objectKey() const
{
    return m_fields.value(ObjectKeyField).toString();
}

bool CompletionRecord::transferred() const
{
    return m_fields.value(TransferredField).toBool();
}

bool CompletionRecord::confirmed() const
{
    return m_fields.value(ConfirmedField).toBool();
}

bool CompletionRecord::fitsKind(const QString &kind) const
{
    if (kind == DownloadKind)
        return m_fields.size() == 1 && m_fields.contains(DigestField);
    // Extra fields pass here, since marks join an upload record later; a marked download record
    // has two fields and fits no kind.
    if (kind == UploadKind)
        return m_fields.contains(DigestField) && m_fields.contains(UploadIdField) && m_fields.contains(ObjectKeyField);
    return false;
}

void CompletionRecord::markTransferred()
{
    m_fields.insert(TransferredField, true);
}

void CompletionRecord::markConfirmed()
{
    m_fields.insert(ConfirmedField, true);
}
