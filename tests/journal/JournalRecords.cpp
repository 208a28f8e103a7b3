#include "JournalRecords.h"

#include "JournalText.h"
#include "OssCompletion.h"

namespace {

bool isUpload(int i, const QString &kind)
{
    return kind.isEmpty() ? i % 2 == 1 : kind == QLatin1String("upload");
}

} // namespace

namespace JournalRecords {

QString key(int i, const QString &kind)
{
    if (isUpload(i, kind))
        return OssDownload::completionKey(
            "upload", "10001", "7781", QStringLiteral("/home/u/修图/A_ABC_%1.jpg").arg(i));
    return OssDownload::completionKey("download", "10001", QStringLiteral("ABC/%1/original").arg(i),
        QStringLiteral("/home/u/下载/ABC/%1.jpg").arg(i));
}

CompletionRecord record(int i, const QString &kind)
{
    QByteArray digest;
    for (int j = 0; j < 32; ++j)
        digest.append(char((i * 32 + j) % 256));
    if (!isUpload(i, kind))
        return CompletionRecord::download(digest);
    const QString uploadId = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
    CompletionRecord record = CompletionRecord::upload(
        digest, uploadId, QStringLiteral(" retouched/十一月 ;a=b,\"c\\/") + uploadId + QStringLiteral(".jpg "));
    if (i % 3 > 0)
        record.markTransferred();
    if (i % 3 > 1)
        record.markConfirmed();
    return record;
}

QByteArray earlierJournal(int records)
{
    JournalText text;
    for (int i = 0; i < records; ++i)
        text.setRecord(key(i), record(i));
    return text.text();
}

} // namespace JournalRecords
