#include "UploadFile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestUploadFile : public QObject
{
    Q_OBJECT

private slots:
    void digestsOfTheWholeContent_data();
    void digestsOfTheWholeContent();
    void onlyOnePathComponentIsOpened_data();
    void onlyOnePathComponentIsOpened();
    void aSecondLookSeesAWriteBetween();
    void aReadingEndsWhereTheLookSaw_data();
    void aReadingEndsWhereTheLookSaw();
};

void TestUploadFile::digestsOfTheWholeContent_data()
{
    QTest::addColumn<int>("size");

    // Around the size the file is read in, so that a piece lost or fed twice between reads shows.
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    QTest::newRow("one read") << (1 << 20);
    QTest::newRow("one read and a byte") << (1 << 20) + 1;
    QTest::newRow("several reads") << (7 << 19) + 3;
}

void TestUploadFile::digestsOfTheWholeContent()
{
    QFETCH(int, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char((i * 131 + i / 4093) & 0xff);
    QFile file(dir.filePath(QStringLiteral("A_ABC_1.jpg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(size));
    file.close();

    const UploadFile upload(dir.path(), QStringLiteral("A_ABC_1.jpg"));
    QVERIFY(upload.isOpen());
    const QByteArray sha256 = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    const QByteArray md5 = QCryptographicHash::hash(content, QCryptographicHash::Md5);
    QCOMPARE(upload.sha256(), sha256);
    QByteArray both256;
    QByteArray bothMd5;
    upload.sha256AndMd5(both256, bothMd5);
    QCOMPARE(both256, sha256);
    QCOMPARE(bothMd5, md5);
}

void TestUploadFile::onlyOnePathComponentIsOpened_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opened");

    // The archive move refuses these names too: a file it could never archive is not uploaded either.
    QTest::newRow("ordinary name") << QStringLiteral("A_ABC_1.jpg") << true;
    QTest::newRow("backslash") << QStringLiteral("A\\B_ABC_1.jpg") << false;
    QTest::newRow("line feed") << QStringLiteral("A\nB_ABC_1.jpg") << false;
    QTest::newRow("tab") << QStringLiteral("A\tB_ABC_1.jpg") << false;
    QTest::newRow("delete") << QStringLiteral("A\177B_ABC_1.jpg") << false;
}

void TestUploadFile::onlyOnePathComponentIsOpened()
{
    QFETCH(QString, name);
    QFETCH(bool, opened);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.path() + QLatin1Char('/') + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write("content"), qint64(7));
    file.close();

    const UploadFile upload(dir.path(), name);
    QCOMPARE(upload.isOpen(), opened);
    QCOMPARE(upload.sha256().isEmpty(), !opened);
}

// The look after the reading tells whether the file was written meanwhile, and gives the identity the file is later
// archived by: it must see what a fresh look sees.
void TestUploadFile::aSecondLookSeesAWriteBetween()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("A_ABC_1.jpg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(QByteArray(5000, 'x')), qint64(5000));
    file.close();

    const UploadFile upload(dir.path(), QStringLiteral("A_ABC_1.jpg"));
    QVERIFY(upload.isOpen());
    const FileLook first = upload.look();
    QVERIFY(first.identity == upload.identity());
    QCOMPARE(upload.lookAgain(first), first);

    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write("more"), qint64(4));
    file.close();
    const FileLook again = upload.lookAgain(first);
    const FileLook fresh = upload.look();
    QVERIFY(again != first);
    QCOMPARE(again, fresh);
    QCOMPARE(again.size, qint64(5004));
    QCOMPARE(again.changeTimeKept, fresh.changeTimeKept);
    QVERIFY(again.identity != first.identity);
    QVERIFY(again.identity == upload.identity());
}

// What is read after a look is the file the look saw, to its end: a file cut or grown between them is not whole as
// read (a share's client, too, reads a file only as far as its cached size).
void TestUploadFile::aReadingEndsWhereTheLookSaw_data()
{
    QTest::addColumn<qint64>("sizeAfterLook");

    QTest::newRow("unchanged") << qint64(5000);
    QTest::newRow("grown") << qint64(5004);
    QTest::newRow("cut") << qint64(2500);
}

void TestUploadFile::aReadingEndsWhereTheLookSaw()
{
    QFETCH(qint64, sizeAfterLook);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("A_ABC_1.jpg")));
    QVERIFY(file.open(QIODevice::ReadWrite));
    QCOMPARE(file.write(QByteArray(5000, 'x')), qint64(5000));
    QVERIFY(file.flush());

    const UploadFile upload(dir.path(), QStringLiteral("A_ABC_1.jpg"));
    QCOMPARE(upload.look().size, qint64(5000));
    QVERIFY(file.resize(sizeAfterLook));
    file.close();
    const bool whole = sizeAfterLook == 5000;
    const QByteArray content = QByteArray(5000, 'x').leftJustified(int(sizeAfterLook), '\0', true);
    QByteArray sha256;
    QByteArray md5;
    upload.sha256AndMd5(sha256, md5);
    QCOMPARE(upload.readNotWhole(), !whole);
    QCOMPARE(sha256, whole ? QCryptographicHash::hash(content, QCryptographicHash::Sha256) : QByteArray());
    QCOMPARE(md5.isEmpty(), !whole);
    QCOMPARE(upload.sha256().isEmpty(), !whole);
    QCOMPARE(upload.readNotWhole(), !whole);
    QCOMPARE(upload.error(), 0);
}

QTEST_GUILESS_MAIN(TestUploadFile)
#include "tst_UploadFile.moc"
