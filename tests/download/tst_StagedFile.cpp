/*
 * Exercises a staged download, in which bytes go to a temporary file and finish() moves it over
 * the target once the byte count agrees and the data is flushed. Each test starts from a new
 * folder holding one old photo, then compares the target's content, the reported error and the
 * files left behind. The flush and fault hooks are static, so they act on StagedFile as a whole
 * and have to be cleared between tests. Where the folder's listing is checked, the StagedFile sits
 * in an inner block, because its destructor must have run by then.
 */
#include "StagedFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

using OssDownload::StagedFile;

namespace {

// Differs from every payload the tests write, so finding it at the target proves that nothing
// replaced the file.
const QByteArray oldContent("old photo");

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

class TestStagedFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void commitReplacesTargetInOneRename();
    void everyOpenStartsFromZero();
    void failedCommitKeepsTarget_data();
    void failedCommitKeepsTarget();
    void missingFolderIsOpenFailed();
    void renameFailureIsReported();
    void commitFlushesDataBeforeRenameAndFolderAfter();
    void failedFlushIsWriteFailure_data();
    void failedFlushIsWriteFailure();
    void failedStepKeepsItsErrno_data();
    void failedStepKeepsItsErrno();
    void failedWriteIsKnownBeforeTheCommit();

private:
    QString target() const { return dir->filePath(QStringLiteral("IMG_1.jpg")); }
    QStringList files() const;
    QByteArray read(const QString &path) const;
    static void write(const std::shared_ptr<std::iostream> &stream, const QByteArray &data);

    // Held by pointer so that init() can put a new folder in place for each test; the assignment
    // deletes the previous folder with whatever a test left in it.
    std::unique_ptr<QTemporaryDir> dir;
};

void TestStagedFile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QFile file(target());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The bytes reach the disk when the file object closes at the end of init(), before the test
    // body reads them.
    file.write(oldContent);
}

void TestStagedFile::cleanup()
{
    // The hooks capture a test's local variables by reference, and those are gone once it returns.
    // QtTest calls cleanup() after a failed check too, so no later test runs a stale hook.
    StagedFile::setFlushHookForTesting(nullptr);
    StagedFile::setFaultHookForTesting(nullptr);
}

QStringList TestStagedFile::files() const
{
    // Hidden is needed because the temporary file's name starts with a dot: without it a leftover
    // would go unnoticed. Folders are not listed.
    return QDir(dir->path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray TestStagedFile::read(const QString &path) const
{
    QFile file(path);
    // A missing file reads as empty, just like an empty one, so checks for absence use the file
    // list or QFileInfo::exists() instead.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestStagedFile::write(const std::shared_ptr<std::iostream> &stream, const QByteArray &data)
{
    // The outcome is not checked here: a refused write shows in the stream's state and in what
    // finish() returns.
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
        // A rename replaces a file in one step only within one file system, which the shared
        // folder ensures.
        QCOMPARE(QFileInfo(temp).path(), dir->path());
        QVERIFY(QRegularExpression(QStringLiteral("^\\.retouch-download-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                  "[0-9a-f]{4}-[0-9a-f]{12}\\.part$"))
                    .match(QFileInfo(temp).fileName())
                    .hasMatch());
        write(stream, "new photo!");
        QCOMPARE(read(target()), oldContent);

        // The second argument is the announced size: "new photo!" has 10 bytes.
        QVERIFY(staged.finish(stream, 10));
        QVERIFY(!staged.error());
        // The path is forgotten after a commit, so the next check relies on the copy taken while
        // the file was open.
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
    // These 22 bytes outnumber the 5 of the second attempt. Had open() kept them, writing "whole"
    // over the start would leave "wholeof a long attempt".
    write(first, "half of a long attempt");
    const std::shared_ptr<std::iostream> second = staged.open();
    QVERIFY(second);
    // A second open() reuses the name, so repeated attempts do not pile up temporary files.
    QCOMPARE(staged.tempPath(), temp);
    write(second, "whole");
    // The first attempt's stream is no longer the one to commit.
    QVERIFY(!staged.finish(first, 5));
    QCOMPARE(QLatin1String(staged.error()), QLatin1String("open_failed"));
    // Refusing the wrong stream must not spoil the current attempt: the second one still commits.
    QVERIFY(staged.finish(second, 5));
    QCOMPARE(read(target()), QByteArray("whole"));
    // The digest covers the committed attempt only, never the bytes of the one given up.
    QCOMPARE(staged.digest(), sha256("whole"));
}

void TestStagedFile::failedCommitKeepsTarget_data()
{
    QTest::addColumn<QByteArray>("data");
    // QtTest demands that a row's value has exactly the column's type, hence 5LL and not 5 in the
    // rows below.
    QTest::addColumn<qlonglong>("expected");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<QString>("error");

    QTest::newRow("fewer bytes than announced") << QByteArray("abc") << 5LL << true << "size_mismatch";
    QTest::newRow("more bytes than announced") << QByteArray("abcdefg") << 5LL << true << "size_mismatch";
    // Written and announced sizes agree here, 0 and 0, and still the commit is refused: an empty
    // object must not replace a photo.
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
        // Stays null in the "never opened" row, so finish() also has to turn down a null stream.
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
    QCOMPARE(staged.errorNumber(), ENOENT);
    QVERIFY(staged.tempPath().isEmpty());
    // The missing folder is reported, not created on the way.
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
        // The number rename() gives when a file is to take the place of a folder.
        QCOMPARE(staged.errorNumber(), EISDIR);
    }
    QVERIFY(QFileInfo(folderTarget + QStringLiteral("/inside")).isDir());
    QCOMPARE(files(), QStringList { QStringLiteral("IMG_1.jpg") });
}

void TestStagedFile::commitFlushesDataBeforeRenameAndFolderAfter()
{
    // A snapshot taken at each flush. Comparing both files' content at that moment shows on which
    // side of the rename the flush fell.
    struct Flush
    {
        QString path;
        QByteArray staged;
        QByteArray target;
    };
    QList<Flush> flushes;
    // Captured by reference and filled in after open(), since the name is not known earlier; the
    // hook reads it during finish().
    QString temp;
    StagedFile::setFlushHookForTesting([&](const QString &path) {
        flushes.append({ path, read(temp), read(target()) });
        // True lets the commit go on; false would make it fail with "write_failed", as the next
        // test shows.
        return true;
    });
    const QByteArray photo(300000, 'p'); // more than the stream gathers before it writes
    StagedFile staged(target());
    const std::shared_ptr<std::iostream> stream = staged.open();
    QVERIFY(stream);
    temp = staged.tempPath();
    write(stream, photo);
    QVERIFY(staged.finish(stream, photo.size()));

    // The whole photo is in the staged file when it is flushed, before the rename; the folder follows the rename.
    QCOMPARE(flushes.size(), 2);
    QCOMPARE(flushes.at(0).path, temp);
    QCOMPARE(flushes.at(0).staged, photo);
    QCOMPARE(flushes.at(0).target, oldContent);
    QCOMPARE(flushes.at(1).path, dir->path());
    QCOMPARE(flushes.at(1).target, photo);
    QCOMPARE(staged.digest(), sha256(photo));
}

void TestStagedFile::failedFlushIsWriteFailure_data()
{
    // Index of the flush to fail, in the order the test above establishes: 0 for the staged file,
    // 1 for the folder.
    QTest::addColumn<int>("failingFlush");
    QTest::addColumn<QByteArray>("targetAfter");

    // The data could not be made durable: the target keeps the earlier photo and the staged file goes.
    QTest::newRow("staged file") << 0 << oldContent;
    // The rename has happened, but it may not survive a power cut: not a committed download either.
    QTest::newRow("target folder") << 1 << QByteArray("new photo!");
}

void TestStagedFile::failedFlushIsWriteFailure()
{
    QFETCH(int, failingFlush);
    QFETCH(QByteArray, targetAfter);

    int flushes = 0;
    // The counter is compared before it rises. With failingFlush 1 the first call compares 0 and
    // succeeds, the second compares 1 and fails.
    StagedFile::setFlushHookForTesting([&](const QString &) { return flushes++ != failingFlush; });
    {
        StagedFile staged(target());
        const std::shared_ptr<std::iostream> stream = staged.open();
        QVERIFY(stream);
        write(stream, "new photo!");
        QVERIFY(!staged.finish(stream, 10));
        QCOMPARE(QLatin1String(staged.error()), QLatin1String("write_failed"));
        // Empty even in the folder row, where the target already holds the new bytes: a digest is
        // given only for a commit that succeeded.
        QVERIFY(staged.digest().isEmpty());
    }
    QCOMPARE(read(target()), targetAfter);
    QCOMPARE(files(), QStringList { QStringLiteral("IMG_1.jpg") });
}

void TestStagedFile::failedStepKeepsItsErrno_data()
{
    // The enum travels as int, a type QtTest can store without a meta-type declaration.
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QByteArray>("targetAfter");

    const QByteArray photo(300000, 'p'); // more than the stream gathers: written while it arrives
    QTest::newRow("temporary file, read-only disk")
        << int(StagedFile::Step::CreateTemp) << EROFS << 10 << "open_failed" << oldContent;
    // This row and the next inject the same fault at two moments: 10 bytes stay in the stream's
    // buffer until finish() writes them out, while 300000 overflow it and fail during write().
    QTest::newRow("write at the commit, full disk")
        << int(StagedFile::Step::Write) << ENOSPC << 10 << "write_failed" << oldContent;
    QTest::newRow("write while the data arrives, full disk")
        << int(StagedFile::Step::Write) << ENOSPC << photo.size() << "write_failed" << oldContent;
    QTest::newRow("data flush, disk error")
        << int(StagedFile::Step::DataFlush) << EIO << 10 << "write_failed" << oldContent;
    QTest::newRow("close, drive gone") << int(StagedFile::Step::Close) << ENOTCONN << 10 << "write_failed"
                                       << oldContent;
    QTest::newRow("rename, no permission")
        << int(StagedFile::Step::Rename) << EACCES << 10 << "replace_failed" << oldContent;
    // The rename has happened; without the folder's flush it is no commit, but the file is what was written.
    QTest::newRow("folder flush, disk error")
        << int(StagedFile::Step::FolderFlush) << EIO << 10 << "write_failed" << QByteArray(10, 'p');
}

void TestStagedFile::failedStepKeepsItsErrno()
{
    QFETCH(int, step);
    QFETCH(int, error);
    QFETCH(int, size);
    QFETCH(QString, word);
    QFETCH(QByteArray, targetAfter);

    // A non-zero result becomes the errno of that step, and 0 lets it proceed. In the rename row,
    // every step before Rename gets 0 and Rename gets EACCES.
    StagedFile::setFaultHookForTesting([&](StagedFile::Step at, const QString &targetPath) {
        return int(at) == step && targetPath == target() ? error : 0;
    });
    {
        StagedFile staged(target());
        const std::shared_ptr<std::iostream> stream = staged.open();
        // Null only in the CreateTemp row, where open() has already set the error. Were it null in
        // another row, the word would be "open_failed" and the comparison below would fail.
        if (stream) {
            write(stream, QByteArray(size, 'p'));
            QVERIFY(!staged.finish(stream, size));
        }
        QCOMPARE(QLatin1String(staged.error()), word);
        // Later system calls can overwrite errno, so the number must have been saved when the step
        // failed.
        QCOMPARE(staged.errorNumber(), error);
        QVERIFY(staged.digest().isEmpty());
    }
    QCOMPARE(read(target()), targetAfter);
    QCOMPARE(files(), QStringList { QStringLiteral("IMG_1.jpg") });
}

// The storage client ends the download at the write the stream refused, before any commit: the reason is known
// from the stream, and a new attempt starts without it.
void TestStagedFile::failedWriteIsKnownBeforeTheCommit()
{
    // The hook reads this by reference, so clearing it later ends the fault without installing
    // another hook.
    bool diskFull = true;
    StagedFile::setFaultHookForTesting(
        [&](StagedFile::Step at, const QString &) { return at == StagedFile::Step::Write && diskFull ? ENOSPC : 0; });
    StagedFile staged(target());
    const std::shared_ptr<std::iostream> first = staged.open();
    QVERIFY(first);
    write(first, QByteArray(300000, 'p'));
    QVERIFY(first->bad());
    // The error word is still null as no commit was tried; only the number tells why the stream
    // went bad.
    QVERIFY(!staged.error());
    QCOMPARE(staged.errorNumber(), ENOSPC);

    diskFull = false;
    // A stream that went bad stays bad, so the retry needs a new one from open().
    const std::shared_ptr<std::iostream> second = staged.open();
    QVERIFY(second);
    QCOMPARE(staged.errorNumber(), 0);
    write(second, "whole");
    QVERIFY(staged.finish(second, 5));
    QCOMPARE(read(target()), QByteArray("whole"));
}

QTEST_GUILESS_MAIN(TestStagedFile)
#include "tst_StagedFile.moc"
