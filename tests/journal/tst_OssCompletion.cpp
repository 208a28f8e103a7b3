#include "OrdinaryUser.h"
#include "OssCompletion.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class tst_OssCompletion : public QObject
{
    Q_OBJECT

private slots:
    void completionAccount_data();
    void completionAccount();
    void completionKey_data();
    void completionKey();
    void completionKeyNeedsAccountAndId();
    void completionKeySeparatesFiles();
    void fileDigest_data();
    void fileDigest();
    void fileDigestOfUnreadableFileIsEmpty();

private:
    QTemporaryDir m_dir;
};

void tst_OssCompletion::completionAccount_data()
{
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("account");

    QTest::newRow("user id") << "10042"
                             << "13800000000"
                             << "10042";
    QTest::newRow("user id keeps its blanks") << " 10042 "
                                              << "13800000000"
                                              << " 10042 ";
    QTest::newRow("blank user id, phone trimmed") << " \t"
                                                  << " 13800000000 "
                                                  << "mobile:13800000000";
    QTest::newRow("empty user id") << ""
                                   << "13800000000"
                                   << "mobile:13800000000";
    QTest::newRow("both blank") << "  "
                                << "  "
                                << "";
    QTest::newRow("both empty") << ""
                                << ""
                                << "";
}

void tst_OssCompletion::completionAccount()
{
    QFETCH(QString, userId);
    QFETCH(QString, phone);
    QFETCH(QString, account);
    QCOMPARE(OssDownload::completionAccount(userId, phone), account);
}

void tst_OssCompletion::completionKey_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("key");

    // The digits are SHA-256 of the compact JSON array [account, id, path], computed outside the program:
    // records of earlier runs are found only while these stay the same.
    QTest::newRow("download") << "download"
                              << "u1"
                              << "ABC/42/original" << QString::fromUtf8("/data/下载/a.jpg")
                              << "download/8bf5cf1a453b3ccf82ae676b6fe4a1eb3fbec52548fd18612a4cc5d5281d2bca";
    QTest::newRow("upload, escaped characters")
        << "upload"
        << "a\"b"
        << "x\\y"
        << "line\nbreak\ttab\x01"
        << "upload/f0e74062c75e25501515d8ef0c9b4ef08d2f851ee56a59675a21455dfdeb32ae";
    QTest::newRow("empty path") << "download"
                                << "mobile:13800000000"
                                << "ABC/42/live"
                                << ""
                                << "download/7c39058b77adea9c155071184b705c4883741ce15499b0f723c091aa66477de0";
}

void tst_OssCompletion::completionKey()
{
    QFETCH(QString, kind);
    QFETCH(QString, account);
    QFETCH(QString, id);
    QFETCH(QString, path);
    QFETCH(QString, key);
    QCOMPARE(OssDownload::completionKey(kind, account, id, path), key);
}

void tst_OssCompletion::completionKeyNeedsAccountAndId()
{
    QCOMPARE(OssDownload::completionKey("download", "", "ABC/42/original", "/a.jpg"), QString());
    QCOMPARE(OssDownload::completionKey("upload", "u1", "", "/a.jpg"), QString());
    QVERIFY(!OssDownload::completionKey("upload", "u1", "77", "").isEmpty());
}

void tst_OssCompletion::completionKeySeparatesFiles()
{
    const QString original = OssDownload::completionKey("download", "u1", "ABC/42/original", "/d/ABC/42.jpg");
    QVERIFY(QRegularExpression("^download/[0-9a-f]{64}$").match(original).hasMatch());

    QCOMPARE(OssDownload::completionKey("download", "u1", "ABC/42/original", "/d/ABC/42.jpg"), original);
    QVERIFY(OssDownload::completionKey("download", "u1", "ABC/42/live", "/d/ABC/42.jpg") != original);
    QVERIFY(OssDownload::completionKey("download", "u1", "ABC/42/original", "/d/ABC2/42.jpg") != original);
    QVERIFY(
        OssDownload::completionKey("download", "mobile:13800000000", "ABC/42/original", "/d/ABC/42.jpg") != original);

    // The same identity for both kinds only differs by the kind, which names the journal's group.
    const QString upload = OssDownload::completionKey("upload", "u1", "ABC/42/original", "/d/ABC/42.jpg");
    QVERIFY(upload != original);
    QCOMPARE(upload.mid(upload.indexOf('/')), original.mid(original.indexOf('/')));
}

void tst_OssCompletion::fileDigest_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("digest");

    QTest::newRow("known content") << QByteArray(
        "abc") << QByteArray::fromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::newRow("empty file") << QByteArray()
                                << QByteArray::fromHex(
                                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Longer than one read so the digest runs over several pieces of the file.
    QByteArray large(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = char((i * 131) >> 3);
    QTest::newRow("several reads") << large << QCryptographicHash::hash(large, QCryptographicHash::Sha256);
}

void tst_OssCompletion::fileDigest()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, digest);

    const QString path = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();

    QCOMPARE(OssDownload::fileDigest(path).size(), 32);
    QCOMPARE(OssDownload::fileDigest(path), digest);
}

void tst_OssCompletion::fileDigestOfUnreadableFileIsEmpty()
{
    QVERIFY(OssDownload::fileDigest(m_dir.filePath("missing.jpg")).isEmpty());
    QVERIFY(OssDownload::fileDigest(m_dir.path()).isEmpty());

    QTemporaryDir dir;
    const QString path = dir.filePath("locked.jpg");
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("content");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
    QVERIFY(OssDownload::fileDigest(path).isEmpty());
}

QTEST_GUILESS_MAIN(tst_OssCompletion)
#include "tst_OssCompletion.moc"
