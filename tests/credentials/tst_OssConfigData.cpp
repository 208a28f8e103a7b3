#include "LogCapture.h"
#include "OssConfigData.h"

#include <QJsonArray>
#include <QTest>

namespace {

const QString secret = QStringLiteral("secret-value-never-logged");

QJsonObject uploadData()
{
    return QJsonObject { { QStringLiteral("AccessKeyID"), QStringLiteral(" key-id ") },
        { QStringLiteral("AccessKeySecret"), secret },
        { QStringLiteral("Endpoint"), QStringLiteral("oss-cn-hangzhou.aliyuncs.com") },
        { QStringLiteral("Bucket"), QStringLiteral("bucket") },
        { QStringLiteral("SecurityToken"), QStringLiteral("token") }, { QStringLiteral("Expire"), 60 },
        { QStringLiteral("RootPath"), QStringLiteral("retouched/") } };
}

QJsonObject without(QJsonObject data, const QString &field)
{
    data.remove(field);
    return data;
}

QJsonObject with(QJsonObject data, const QString &field, const QJsonValue &value)
{
    data.insert(field, value);
    return data;
}

QJsonObject answer(const QJsonValue &data)
{
    return QJsonObject { { QStringLiteral("Code"), 0 }, { QStringLiteral("Msg"), QString() },
        { QStringLiteral("Data"), data } };
}

} // namespace

class TestOssConfigData : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void checksEachField_data();
    void checksEachField();
};

void TestOssConfigData::initTestCase()
{
    LogCapture::install();
}

void TestOssConfigData::init()
{
    LogCapture::clear();
}

void TestOssConfigData::checksEachField_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("requireRootPath");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("warning");

    const QJsonObject full = uploadData();
    const QString down = QStringLiteral("Download config");
    const QString up = QStringLiteral("Upload config");
    const QString invalid = QStringLiteral("\"%1\" response has invalid field: %2");

    QTest::newRow("upload answer") << answer(full) << up << true << true << QString();
    QTest::newRow("download answer without RootPath")
        << answer(without(full, QStringLiteral("RootPath"))) << down << false << true << QString();
    QTest::newRow("upload answer without RootPath") << answer(without(full, QStringLiteral("RootPath"))) << up << true
                                                    << false << invalid.arg(up, QStringLiteral("RootPath"));
    QTest::newRow("blank RootPath") << answer(with(full, QStringLiteral("RootPath"), QStringLiteral(" \t"))) << up
                                    << true << false << invalid.arg(up, QStringLiteral("RootPath"));
    QTest::newRow("Data missing") << QJsonObject { { QStringLiteral("Code"), 0 } } << down << false << false
                                  << QStringLiteral("\"Download config\" response is missing Data object");
    QTest::newRow("Data an array") << answer(QJsonArray { full }) << QStringLiteral("Original download config") << false
                                   << false
                                   << QStringLiteral("\"Original download config\" response is missing Data object");
    QTest::newRow("Data a text") << answer(QStringLiteral("{}")) << down << false << false
                                 << QStringLiteral("\"Download config\" response is missing Data object");

    for (const char *field : { "AccessKeyID", "AccessKeySecret", "Endpoint", "Bucket", "SecurityToken" }) {
        const QString name = QLatin1String(field);
        QTest::addRow("%s missing", field)
            << answer(without(full, name)) << down << false << false << invalid.arg(down, name);
        QTest::addRow("%s blank", field) << answer(with(full, name, QStringLiteral("  "))) << down << false << false
                                         << invalid.arg(down, name);
        QTest::addRow("%s a number", field)
            << answer(with(full, name, 42)) << down << false << false << invalid.arg(down, name);
    }
    // The key id and the token go into request headers: a line break would add a header line of the sender's choosing.
    for (const char *field : { "AccessKeyID", "SecurityToken" }) {
        const QString name = QLatin1String(field);
        const QString value = full.value(name).toString();
        QTest::addRow("%s with CR LF", field) << answer(with(full, name, value + QStringLiteral("\r\nX-Other: 1")))
                                              << up << true << false << invalid.arg(up, name);
        QTest::addRow("%s ending in a line feed", field)
            << answer(with(full, name, value + QStringLiteral("\n"))) << down << false << false << invalid.arg(down, name);
        QTest::addRow("%s with NUL", field) << answer(with(full, name, value + QChar(0) + QStringLiteral("x"))) << down
                                            << false << false << invalid.arg(down, name);
        QTest::addRow("%s with DEL", field)
            << answer(with(full, name, value + QChar(0x7f))) << down << false << false << invalid.arg(down, name);
    }
    // An upload answer's selection settings are stored: given back cut at the NUL, or with "?", they would select
    // other files. A download answer's are not used.
    for (const char *field : { "FileExts", "FileNameRegex" }) {
        const QString name = QLatin1String(field);
        const QString value = full.value(name).toString();
        QTest::addRow("%s with NUL", field) << answer(with(full, name, value + QChar(0) + QStringLiteral("x"))) << up
                                            << true << false << invalid.arg(up, name);
        QTest::addRow("%s with half a surrogate pair", field)
            << answer(with(full, name, value + QChar(0xD83D))) << up << true << false << invalid.arg(up, name);
        QTest::addRow("%s with NUL in a download answer", field)
            << answer(with(full, name, value + QChar(0))) << down << false << true << QString();
        QTest::addRow("%s with control characters", field)
            << answer(with(full, name, value + QStringLiteral("\r\x01"))) << up << true << true << QString();
    }
    // The secret goes into no header, only into the signature.
    QTest::newRow("secret with a line feed") << answer(with(full, QStringLiteral("AccessKeySecret"), QStringLiteral("s\ns")))
                                             << down << false << true << QString();
    QTest::newRow("first invalid field is named")
        << answer(without(without(full, QStringLiteral("Bucket")), QStringLiteral("AccessKeySecret"))) << down << false
        << false << invalid.arg(down, QStringLiteral("AccessKeySecret"));

    const QString expire = QStringLiteral("Expire");
    QTest::newRow("Expire 0") << answer(with(full, expire, 0)) << down << false << true << QString();
    QTest::newRow("Expire largest") << answer(with(full, expire, 2147483647)) << down << false << true << QString();
    QTest::newRow("Expire missing") << answer(without(full, expire)) << down << false << false
                                    << invalid.arg(down, expire);
    QTest::newRow("Expire as text") << answer(with(full, expire, QStringLiteral("30"))) << down << false << false
                                    << invalid.arg(down, expire);
    QTest::newRow("Expire -1") << answer(with(full, expire, -1)) << down << false << false << invalid.arg(down, expire);
    QTest::newRow("Expire fractional") << answer(with(full, expire, 1.5)) << down << false << false
                                       << invalid.arg(down, expire);
    QTest::newRow("Expire beyond 32 bits")
        << answer(with(full, expire, 4294967296.0)) << down << false << false << invalid.arg(down, expire);
    QTest::newRow("Expire null") << answer(with(full, expire, QJsonValue::Null)) << down << false << false
                                 << invalid.arg(down, expire);
}

void TestOssConfigData::checksEachField()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QString, label);
    QFETCH(bool, requireRootPath);
    QFETCH(bool, valid);
    QFETCH(QString, warning);

    QJsonObject data { { QStringLiteral("stale"), true } };
    QCOMPARE(OssDownload::validateOssConfigData(reply, label, requireRootPath, data), valid);

    // Data is handed back whenever it is an object, checked or not, with its texts as sent.
    const QJsonValue sent = reply.value(QStringLiteral("Data"));
    const QJsonObject expected = sent.isObject() ? sent.toObject() : QJsonObject { { QStringLiteral("stale"), true } };
    QCOMPARE(data, expected);

    const QVector<LogCapture::Line> lines = LogCapture::lines();
    if (valid) {
        QVERIFY(lines.isEmpty());
    } else {
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().type, QtWarningMsg);
        QCOMPARE(lines.first().text, warning);
    }
    for (const LogCapture::Line &line : lines)
        QVERIFY(!line.text.contains(secret));
}

QTEST_GUILESS_MAIN(TestOssConfigData)
#include "tst_OssConfigData.moc"
