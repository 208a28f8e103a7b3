#include "RecordValueReader.h"

#include <QDataStream>
#include <QDate>
#include <QUrl>
#include <QtEndian>
#include <QtTest>

namespace {

// A value as the settings class writes it into the journal.
QByteArray written(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    stream << value;
    return bytes;
}

QByteArray number(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

// A list holding a list, depth levels deep, around one text.
QByteArray nestedLists(int depth)
{
    const QByteArray level = number(9) + number(1);
    QByteArray bytes;
    bytes.reserve(depth * level.size() + 16);
    for (int i = 0; i < depth; ++i)
        bytes += level;
    return bytes + written(QStringLiteral("x"));
}

QVariantMap uploadRecord()
{
    return { { QStringLiteral("digest"), QByteArray(32, '\x5a') }, { QStringLiteral("uploadId"), QString(32, 'f') },
        { QStringLiteral("objectKey"), QStringLiteral("retouched/AB12/婚礼_0001.jpg") },
        { QStringLiteral("transferred"), true }, { QStringLiteral("confirmed"), false } };
}

} // namespace

class tst_RecordValueReader : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatTheSettingsClassWrites_data();
    void readsWhatTheSettingsClassWrites();
    void refusesEverythingElse_data();
    void refusesEverythingElse();
};

void tst_RecordValueReader::readsWhatTheSettingsClassWrites_data()
{
    QTest::addColumn<QVariant>("value");

    QTest::newRow("download record") << QVariant(QVariantMap { { QStringLiteral("digest"), QByteArray(32, '\0') } });
    QTest::newRow("upload record") << QVariant(uploadRecord());
    QTest::newRow("numbers") << QVariant(
        QVariantList { int(-7), uint(4000000000u), qlonglong(-1099511627776), qulonglong(1) << 63, 2.5, true, false });
    QTest::newRow("texts") << QVariant(QVariantList { QString(), QStringLiteral(""), QStringLiteral("a\nb\0c"),
        QStringList { QStringLiteral("AB12"), QStringLiteral("原图") }, QByteArray() });
    QTest::newRow("maps in lists in maps")
        << QVariant(QVariantMap { { QStringLiteral("a"), QVariantList { uploadRecord(), QVariantMap() } } });
    QVariant deepest = QStringLiteral("x");
    for (int i = 0; i < RecordValueReader::maxDepth; ++i)
        deepest = QVariantList { deepest };
    QTest::newRow("nested to the bound") << deepest;
}

void tst_RecordValueReader::readsWhatTheSettingsClassWrites()
{
    QFETCH(QVariant, value);
    QVariant read;
    QVERIFY(RecordValueReader::read(written(value), &read));
    QCOMPARE(read, value);
    QCOMPARE(read.userType(), value.userType());
}

void tst_RecordValueReader::refusesEverythingElse_data()
{
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray record = written(uploadRecord());
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("cut short") << record.left(record.size() - 1);
    QTest::newRow("bytes left over") << record + '\0';
    // Types the stream would build although no record holds them.
    QTest::newRow("a URL") << written(QUrl(QStringLiteral("file:///etc/passwd")));
    QTest::newRow("a date") << written(QDate(2026, 5, 1));
    QTest::newRow("a character") << written(QChar(0x41));
    QTest::newRow("an invalid value") << written(QVariant());
    QTest::newRow("a user type by name") << number(127) + number(5) + QByteArray("QPen", 5);
    // Sizes announced without the bytes behind them: the stream allocated them before reading.
    QTest::newRow("a list of two thousand million texts") << number(11) + number(0x7fffffff);
    QTest::newRow("a map of four thousand million members") << number(8) + number(0xfffffffe);
    QTest::newRow("a text of two gigabytes") << number(10) + number(0x7ffffffe) + QByteArray(16, 'a');
    QTest::newRow("bytes beyond the bound")
        << number(12) + number(RecordValueReader::maxBytes) + QByteArray(RecordValueReader::maxBytes, 'a');
    QTest::newRow("a text of an odd length") << number(10) + number(3) + QByteArray(3, 'a');
    QTest::newRow("a map naming a key twice") << number(8) + number(2) + written(QStringLiteral("k")).mid(4)
            + written(1) + written(QStringLiteral("k")).mid(4) + written(2);
    QTest::newRow("nested beyond the bound") << nestedLists(RecordValueReader::maxDepth + 1);
    QTest::newRow("nested two hundred thousand deep") << nestedLists(200000);
}

void tst_RecordValueReader::refusesEverythingElse()
{
    QFETCH(QByteArray, bytes);
    QVariant read = QStringLiteral("untouched");
    QVERIFY(!RecordValueReader::read(bytes, &read));
    QCOMPARE(read, QVariant(QStringLiteral("untouched")));
}

QTEST_GUILESS_MAIN(tst_RecordValueReader)
#include "tst_RecordValueReader.moc"
