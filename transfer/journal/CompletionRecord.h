#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>

// One entry of the completion journal: a file that is safely stored but not yet finished with. A download record
// holds only the content digest; an upload record also names the upload id and object key and tells how far the
// upload got. An empty record means "no record": saving it removes the entry.
class CompletionRecord
{
public:
    CompletionRecord() = default;
    explicit CompletionRecord(const QVariantMap &fields);

    static CompletionRecord download(const QByteArray &digest);
    static CompletionRecord upload(const QByteArray &digest, const QString &uploadId, const QString &objectKey);

    bool isEmpty() const { return m_fields.isEmpty(); }
    QByteArray digest() const;
    QString uploadId() const;
    QString objectKey() const;
    bool transferred() const;
    bool confirmed() const;

    // Whether these are the fields of a record of the kind, the group of its key: a "download" record holds its
    // digest only, an "upload" record its upload id and object key as well. No record is of any other kind.
    bool fitsKind(const QString &kind) const;

    void markTransferred();
    void markConfirmed();

    QVariantMap toMap() const { return m_fields; }

private:
    QVariantMap m_fields;
};
