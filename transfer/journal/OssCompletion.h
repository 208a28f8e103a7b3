#pragma once

#include "CompletionRecord.h"

#include <QByteArray>
#include <QString>

class CompletionJournal;

// What every user of the completion journal goes through: the account that keys it, the key of a record, the
// content digest a record keeps, and writing or removing one record.
namespace OssDownload {

// The user id as passed when it is not blank, else "mobile:" + the trimmed phone number when that is not blank,
// else empty.
QString completionAccount(const QString &userId, const QString &phoneNumber);

// kind + "/" + 64 lower-case hex digits of SHA-256 over the compact JSON array [account, id, path]; empty when
// account or id is empty.
QString completionKey(const QString &kind, const QString &account, const QString &id, const QString &path);

// Raw SHA-256 (32 bytes) of the file's whole content; empty when the file cannot be read to its end.
QByteArray fileDigest(const QString &path);

// Stores the record under key (an empty record removes key; file names the file an upload record is about) and writes
// the journal at once; true exactly when the change reached the file. An empty key is never written.
bool saveCompletion(
    CompletionJournal &journal, const QString &key, const CompletionRecord &record, const QString &file = QString());

} // namespace OssDownload
