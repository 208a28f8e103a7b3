#include "StagedFile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using OssDownload::StagedFile;

namespace {

const QByteArray oldContent("old photo");

} // namespace

class TestStagedFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void commitReplacesTargetInOneRename();
    void everyOpenStartsFromZero();
    void failedCommitKeepsTarget_data();
    void failedCommitKeepsTarget();
    void missingFolderIsOpenFailed();
    void renameFailureIsReported();

private:
    QString target() const { return dir->filePath(QStringLiteral("IMG_1.jpg")); }
    QStringList files() const;
    QByteArray read(const QString &path) const;
    static void write(const std::shared_ptr<std::iostream> &stream, const QByteArray &data);

    std::unique_ptr<QTemporaryDir> dir;
};

void TestStagedFile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QFile file(target());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(oldContent);
}

QStringList TestStagedFile::files() const
{
    return QDir(dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray TestStagedFile::read(const QString &path) const
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestStagedFile::write(const std::shared_ptr<std::iostream> &stream, const QByteArray &data)
{
    stream->write(data.constData(), data.size());
}

void TestStagedFile::commitReplacesTargetInOneRename()
{
    {
        StagedFile staged(target());
        const std::shared_ptr<std::iostream> stream = staged.open();
        QVERIFY(stream);
        QVERIFY(!staged.error());
        // The data goes beside the target under a name of its own; the target is untouched until the commit.
        const QString temp = staged.tempPath();
        QCOMPARE(QFileInfo(temp).path(), dir->path());
        QVERIFY(QRegularExpression(QStringLiteral("^\\.retouch-download-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                  "[0-9a-f]{4}-[0-9a-f]{12}\\.part$"))
                    .match(QFileInfo(temp).fileName())
                    .hasMatch());
        write(stream, "new photo!");
        QCOMPARE(read(target()), oldContent);

        QVERIFY(staged.finish(stream, 10));
        QVERIFY(!staged.error());
        QVERIFY(staged.tempPath().isEmpty());
        QVERIFY(!QFileInfo::exists(temp));
    }
    QCOMPARE(files(), QStringList { QStringLiteral("IMG_1.jpg") });
    QCOMPARE(read(target()), QByteArray("new photo!"));
}

void TestStagedFile::everyOpenStartsFromZero()
{
    StagedFile staged(target());
    const std::shared_ptr<std::iostream> first = staged.open();
    QVERIFY(first);
    const QString temp = staged.tempPath();
    write(first, "half of a long attempt");
    const std::shared_ptr<std::iostream> second = staged.open();
    QVERIFY(second);
    QCOMPARE(staged.tempPath(), temp);
    write(second, "whole");
    // The first attempt's stream is no longer the one to commit.
    QVERIFY(!staged.finish(first, 5));
    QCOMPARE(QLatin1String(staged.error()), QLatin1String("open_failed"));
    QVERIFY(staged.finish(second, 5));
    QCOMPARE(read(target()), QByteArray("whole"));
}

void TestStagedFile::failedCommitKeepsTarget_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qlonglong>("expected");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("error");

    QTest::newRow("fewer bytes than announced") << QByteArray("abc") << 5LL << true << "size_mismatch";
    QTest::newRow("more bytes than announced") << QByteArray("abcdefg") << 5LL << true << "size_mismatch";
    QTest::newRow("empty object") << QByteArray() << 0LL << true << "size_mismatch";
    QTest::newRow("never opened") << QByteArray() << 5LL << false << "open_failed";
}

void TestStagedFile::failedCommitKeepsTarget()
{
    QFETCH(QByteArray, data);
    QFETCH(qlonglong, expected);
    QFETCH(bool, opened);
    QFETCH(QString, error);

    {
        StagedFile staged(target());
        std::shared_ptr<std::iostream> stream;
        if (opened) {
            stream = staged.open();
            QVERIFY(stream);
            write(stream, data);
        }
        QVERIFY(!staged.finish(stream, expected));
        QCOMPARE(QLatin1String(staged.error()), error);
        QCOMPARE(read(target()), oldContent);
    }
    // The temporary file goes with the staged file.
    QCOMPARE(files(), QStringList { QStringLiteral("IMG_1.jpg") });
}

void TestStagedFile::missingFolderIsOpenFailed()
{
    StagedFile staged(dir->filePath(QStringLiteral("missing/IMG_1.jpg")));
    QVERIFY(!staged.open());
    QCOMPARE(QLatin1String(staged.error()), QLatin1String("open_failed"));
    QVERIFY(staged.tempPath().isEmpty());
    QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("missing"))));
}

void TestStagedFile::renameFailureIsReported()
{
    // A folder that holds something cannot be replaced by a file.
    const QString folderTarget = dir->filePath(QStringLiteral("taken.jpg"));
    QVERIFY(QDir().mkpath(folderTarget + QStringLiteral("/inside")));
    {
        StagedFile staged(folderTarget);
        const std::shared_ptr<std::iostream> stream = staged.open();
        QVERIFY(stream);
        write(stream, "abc");
        QVERIFY(!staged.finish(stream, 3));
        QCOMPARE(QLatin1String(staged.error()), QLatin1String("replace_failed"));
    }
    QVERIFY(QFileInfo(folderTarget + QStringLiteral("/inside")).isDir());
    QCOMPARE(files(), QStringList { QStringLiteral("IMG_1.jpg") });
}

QTEST_GUILESS_MAIN(TestStagedFile)
#include "tst_StagedFile.moc"
