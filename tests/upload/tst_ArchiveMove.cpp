/*
 * Checks how an uploaded photo is moved into its archive folder, by running ArchiveMove::move on
 * real files in a temporary folder and looking at what is on disk afterwards. Each test method
 * takes its cases from the _data method of the same name, and init() builds a fresh folder for
 * each case. A hook in ExclusiveRename stands in for file systems and failures the test machine
 * lacks: it is asked before a step and answers with an errno, or with 0 to let the step run. The
 * hook is shared by the whole process, so cleanup() clears it after each case.
 */
#include "ArchiveMove.h"
#include "ExclusiveRename.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <cerrno>
#include <unistd.h>

namespace {

using Step = ExclusiveRename::Step;

const QString uploadId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString fileName = QStringLiteral("A_ABC_1.jpg");
// 21 bytes; the "appended" case of move() writes the first 10 of them and then all 21.
const QByteArray content("retouched photo bytes");

// Writing over an existing name truncates that file and keeps it the same file, unlike the save by
// rename in fileSavedMeanwhileStays().
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing file and an empty one both give an empty array, so a test that must tell them apart
// also asks whether the name exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below root, relative to it, links included.
QStringList tree(const QString &root)
{
    QStringList entries;
    // QDir::System also lists links whose target is gone. Links to folders are listed but not
    // entered, so what lies behind them does not show up as part of this tree.
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    // The iterator promises no order, and the tests compare whole lists.
    entries.sort();
    return entries;
}

// The errno each step of a move fails with, in the order of ExclusiveRename::Step; 0 lets the step run.
QVector<int> faults(int exclusiveRename, int link = 0, int removeOldName = 0, int checkNewName = 0, int rename = 0)
{
    // The position in the list is the step's number: faults(EINVAL, EPERM) gives EINVAL, EPERM, 0,
    // 0, 0, so the exclusive rename and the link fail and the rest run. There is no parameter for
    // VerifyName, so a new Step has to keep these five positions valid.
    return { exclusiveRename, link, removeOldName, checkNewName, rename };
}

// As plain numbers the steps can be a test data column and be compared without declaring the enum
// to Qt's meta-type system.
QVector<int> steps(std::initializer_list<Step> list)
{
    QVector<int> numbers;
    for (const Step step : list)
        numbers << int(step);
    return numbers;
}

} // namespace

class TestArchiveMove : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void move_data();
    void move();
    void unsafeAlbumFolder_data();
    void unsafeAlbumFolder();
    void everyFileSystem_data();
    void everyFileSystem();
    void reportsWhy_data();
    void reportsWhy();
    void fileSavedMeanwhileStays_data();
    void fileSavedMeanwhileStays();

private:
    // Fails the steps of every move as faults says, and notes the steps asked for.
    void injectFaults(const QVector<int> &faults);

    // In the order asked for, with steps that were made to fail included. It stays empty unless a
    // test calls injectFaults().
    QVector<int> stepsTaken;
    std::unique_ptr<QTemporaryDir> temp;
    QString folder; // the retouched-photo folder
    QString outside; // a folder beside it
    // The file as the upload read it.
    FileIdentity readAs;
};

void TestArchiveMove::init()
{
    // Replacing the old object removes the previous case's folder from disk, so no case sees
    // another's files.
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    folder = temp->filePath(QStringLiteral("retouched"));
    outside = temp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(folder + QLatin1Char('/') + fileName, content));
    // Taken after the file is written, so it matches the file until a case changes it. Cases that
    // need a mismatch either touch the file later or take readAs again.
    readAs = FileIdentity::of(folder + QLatin1Char('/') + fileName);
    stepsTaken.clear();
}

// QTest runs this after a failed case as well. Without it the hook would act on the next case, and
// the one from fileSavedMeanwhileStays() refers to local variables that are gone once that method
// returns.
void TestArchiveMove::cleanup()
{
    ExclusiveRename::setFaultHookForTesting({});
}

void TestArchiveMove::injectFaults(const QVector<int> &faults)
{
    // The faults are captured by value because the hook outlives this call. A step is noted before
    // its errno is looked up, and value() gives 0 for a number past the end of the list, so such a
    // step runs.
    ExclusiveRename::setFaultHookForTesting([this, faults](Step step) {
        stepsTaken << int(step);
        return faults.value(int(step));
    });
}

void TestArchiveMove::move_data()
{
    // "taken" has no branch of its own in move(): the files listed under obstacles make that
    // state. "no album folder" changes only the argument passed to the move.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("moved");
    // Where the file's content is afterwards, and the earlier files that must keep theirs.
    QTest::addColumn<QString>("contentAt");
    QTest::addColumn<QStringList>("obstacles");

    const QString archived = QStringLiteral("已上传/Album A/") + fileName;
    // The second and last name tried: the upload id, a hyphen and the file name. With both names
    // taken the file stays, as the third row expects.
    const QString renamed = QStringLiteral("已上传/Album A/") + uploadId + QLatin1Char('-') + fileName;
    QTest::newRow("into the album's archive folder") << "" << true << archived << QStringList();
    QTest::newRow("name taken: upload id in front") << "taken" << true << renamed << QStringList { archived };
    QTest::newRow("both names taken: stays") << "taken" << false << fileName << QStringList { archived, renamed };
    QTest::newRow("content changed: stays") << "changed" << false << fileName << QStringList();
    QTest::newRow("modification time changed since the read: stays") << "touched" << false << fileName << QStringList();
    QTest::newRow("appended to since the read: stays") << "appended" << false << fileName << QStringList();
    QTest::newRow("file replaced by a link: stays") << "link" << false << fileName << QStringList();
    QTest::newRow("archive folder is a link: stays") << "archive link" << false << fileName << QStringList();
    QTest::newRow("album folder is a link: stays") << "album link" << false << fileName << QStringList();
    QTest::newRow("no album folder: into the archive folder itself")
        << "no album folder" << true << QStringLiteral("已上传/") + fileName << QStringList();
}

void TestArchiveMove::move()
{
    QFETCH(QString, setup);
    QFETCH(bool, moved);
    QFETCH(QString, contentAt);
    QFETCH(QStringList, obstacles);
    const QDir dir(folder);
    const QByteArray obstacle("an earlier file of that name");
    // The digest of what was uploaded, as the move is told it. It matches the file's bytes except
    // in the "changed" case.
    QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);

    for (const QString &path : obstacles) {
        QVERIFY(dir.mkpath(QFileInfo(path).path()));
        QVERIFY(writeFile(dir.filePath(path), obstacle));
    }
    if (setup == QLatin1String("changed")) {
        // The digest is changed instead of the file, so readAs still matches and the digest alone
        // can give the difference away.
        digest = QCryptographicHash::hash("what was uploaded", QCryptographicHash::Sha256);
    } else if (setup == QLatin1String("touched")) {
        // The same bytes, but written again since: the writer may not be done.
        const QDateTime later = QFileInfo(dir.filePath(fileName)).lastModified().addSecs(5);
        // ReadWrite does not truncate, so the bytes and the digest still match. The refusal has to
        // come from comparing the file with readAs, whose modification time is 5 seconds older.
        QFile file(dir.filePath(fileName));
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(later, QFileDevice::FileModificationTime));
    } else if (setup == QLatin1String("appended")) {
        // What the move reads matches its digest, but not what the upload read: an editor still writing.
        QVERIFY(writeFile(dir.filePath(fileName), content.left(content.size() / 2)));
        // Identity of the half-written file, 10 bytes long. The next line completes it to 21
        // bytes, which match the digest, so the digest alone would let the move go ahead.
        readAs = FileIdentity::of(dir.filePath(fileName));
        QVERIFY(writeFile(dir.filePath(fileName), content));
    } else if (setup == QLatin1String("link")) {
        // The original keeps its content, so reading through the link would give the right digest;
        // the move must refuse because the name is a link.
        QVERIFY(QFile::rename(dir.filePath(fileName), outside + QStringLiteral("/original.jpg")));
        QVERIFY(QFile::link(outside + QStringLiteral("/original.jpg"), dir.filePath(fileName)));
    } else if (setup == QLatin1String("archive link")) {
        QVERIFY(QFile::link(outside, dir.filePath(QStringLiteral("已上传"))));
    } else if (setup == QLatin1String("album link")) {
        QVERIFY(dir.mkpath(QStringLiteral("已上传")));
        QVERIFY(QFile::link(outside, dir.filePath(QStringLiteral("已上传/Album A"))));
    }
    const QString albumFolder = setup == QLatin1String("no album folder") ? QString() : QStringLiteral("Album A");
    // Taken after the setup, since the "link" case itself puts original.jpg there.
    const QStringList outsideBefore = tree(outside);

    QCOMPARE(ArchiveMove::move(folder, fileName, albumFolder, uploadId, digest, readAs).moved(), moved);

    QCOMPARE(readFile(dir.filePath(contentAt)), content);
    // exists() follows links and is false for one whose target is gone, so isSymLink() is asked
    // too: the name counts as present either way.
    QCOMPARE(QFileInfo::exists(dir.filePath(fileName)) || QFileInfo(dir.filePath(fileName)).isSymLink(), !moved);
    for (const QString &path : obstacles)
        QCOMPARE(readFile(dir.filePath(path)), obstacle);
    // Nothing was led out of the folder through a link.
    QCOMPARE(tree(outside), outsideBefore);
}

void TestArchiveMove::unsafeAlbumFolder_data()
{
    QTest::addColumn<QString>("albumFolder");
    QTest::newRow("parent") << "..";
    QTest::newRow("self") << ".";
    // This folder does exist, made by init(), so a move that followed the path would find a place
    // to put the file. The test would then see it in outside.
    QTest::newRow("parent path") << "../outside";
    QTest::newRow("two components") << "a/b";
    // An ordinary character in a Linux file name, but refused all the same.
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("control character") << "a\nb";
}

void TestArchiveMove::unsafeAlbumFolder()
{
    QFETCH(QString, albumFolder);
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    QVERIFY(!ArchiveMove::move(folder, fileName, albumFolder, uploadId, digest, readAs).moved());
    // The photo is the only entry, so the refusal must come before even the archive folder is
    // made.
    QCOMPARE(tree(folder), QStringList { fileName });
    QCOMPARE(tree(outside), QStringList());
}

// Every way of moving a name a file system may offer, with the archive's names free, taken, or already naming the
// file itself (a move through a new link killed before the old name went).
void TestArchiveMove::everyFileSystem_data()
{
    QTest::addColumn<QVector<int>>("faults");
    // Compared only in the "name free" situation; the other situations are judged by their
    // outcome.
    QTest::addColumn<QVector<int>>("stepsToFreeName");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("error");
    // The archive folder's names afterwards: "file" holds the file's content, "earlier" an earlier file's.
    QTest::addColumn<QStringList>("archivedFile");
    QTest::addColumn<QStringList>("archivedEarlier");

    const QString renamed = uploadId + QLatin1Char('-') + fileName;
    struct FileSystem
    {
        const char *name;
        QVector<int> faults;
        QVector<int> steps;
    };
    // Six file systems with six situations each make 36 rows. EINVAL, ENOSYS and EOPNOTSUPP from
    // the exclusive rename lead on to the link, and a refused link leads on to a looked-up name
    // and a plain rename. A link is verified while the old name still exists, which is then
    // removed; a rename can be verified only afterwards.
    const FileSystem fileSystems[] = {
        { "exclusive rename offered", faults(0), steps({ Step::ExclusiveRename, Step::VerifyName }) },
        { "only links (exclusive rename unknown)", faults(EINVAL),
            steps({ Step::ExclusiveRename, Step::Link, Step::VerifyName, Step::RemoveOldName }) },
        { "only links (old kernel)", faults(ENOSYS),
            steps({ Step::ExclusiveRename, Step::Link, Step::VerifyName, Step::RemoveOldName }) },
        { "neither (exFAT)", faults(EINVAL, EPERM),
            steps({ Step::ExclusiveRename, Step::Link, Step::CheckNewName, Step::Rename, Step::VerifyName }) },
        { "neither (network share)", faults(EOPNOTSUPP, EOPNOTSUPP),
            steps({ Step::ExclusiveRename, Step::Link, Step::CheckNewName, Step::Rename, Step::VerifyName }) },
        { "neither (FAT, link count)", faults(EINVAL, EMLINK),
            steps({ Step::ExclusiveRename, Step::Link, Step::CheckNewName, Step::Rename, Step::VerifyName }) },
    };
    for (const FileSystem &system : fileSystems) {
        // Fills the first three columns and returns the row, so that each call below streams the
        // other three: error, archivedFile and archivedEarlier. The order has to follow the
        // addColumn calls. A row is named like "neither (exFAT): name free".
        const auto row = [&](const char *situation) -> QTestData & {
            return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(system.name, situation)))
                << system.faults << system.steps << QString::fromLatin1(situation);
        };
        row("name free") << 0 << QStringList { fileName } << QStringList();
        row("name taken") << 0 << QStringList { renamed } << QStringList { fileName };
        row("both names taken") << EEXIST << QStringList() << QStringList { fileName, renamed };
        // The name in the archive is the file itself, not an obstacle: the move has to finish by
        // dropping the old name, without falling back to the upload id name.
        row("linked under its name") << 0 << QStringList { fileName } << QStringList();
        // An earlier file holds the plain name here, so the half-finished move is to be recognised
        // under the second name.
        row("linked under the upload id name") << 0 << QStringList { renamed } << QStringList { fileName };
        // The same state on a network share, whose file numbers do not tell that two names lead to one file.
        row("copied under its name") << 0 << QStringList { fileName } << QStringList();
    }
}

void TestArchiveMove::everyFileSystem()
{
    QFETCH(QVector<int>, faults);
    QFETCH(QVector<int>, stepsToFreeName);
    QFETCH(QString, situation);
    QFETCH(int, error);
    QFETCH(QStringList, archivedFile);
    QFETCH(QStringList, archivedEarlier);
    const QDir album(folder + QStringLiteral("/已上传/Album A"));
    QVERIFY(album.mkpath(QStringLiteral(".")));
    const QByteArray earlier("an earlier file of that name");
    const QByteArray source = QFile::encodeName(folder + QLatin1Char('/') + fileName);
    for (const QString &name : archivedEarlier)
        QVERIFY(writeFile(album.filePath(name), earlier));
    // The state a kill between the new link and the removal of the old name leaves.
    if (situation.startsWith(QLatin1String("linked"))) {
        // The situation does not say which name to link; the expected result does: archivedFile
        // holds the plain name in one "linked" row and the upload id name in the other.
        const QByteArray linked = QFile::encodeName(album.filePath(archivedFile.value(0)));
        QVERIFY(::link(source.constData(), linked.constData()) == 0);
    }
    if (situation.startsWith(QLatin1String("copied")))
        QVERIFY(writeFile(album.filePath(archivedFile.value(0)), content));
    injectFaults(faults);

    const ArchiveMove::Result result = ArchiveMove::move(folder, fileName, QStringLiteral("Album A"), uploadId,
        QCryptographicHash::hash(content, QCryptographicHash::Sha256), readAs);

    QCOMPARE(result.error, error);
    QVERIFY(!result.contentChanged);
    QCOMPARE(result.moved(), error == 0);
    if (situation == QLatin1String("name free"))
        QCOMPARE(stepsTaken, stepsToFreeName);
    // The file is in one place only, earlier files are untouched, and nothing else is there.
    QCOMPARE(readFile(QDir(folder).filePath(fileName)), error == 0 ? QByteArray() : content);
    // The content check above cannot tell a removed file from an emptied one, so the name is
    // checked too.
    QCOMPARE(QFileInfo::exists(QDir(folder).filePath(fileName)), error != 0);
    for (const QString &name : archivedFile)
        QCOMPARE(readFile(album.filePath(name)), content);
    for (const QString &name : archivedEarlier)
        QCOMPARE(readFile(album.filePath(name)), earlier);
    // Comparing the full listing also catches a leftover second link or a temporary name. Sorted
    // because tree() sorts: the upload id name, starting with 0, comes before A_ABC_1.jpg.
    QStringList names = archivedFile + archivedEarlier;
    names.sort();
    QCOMPARE(tree(album.path()), names);
}

void TestArchiveMove::reportsWhy_data()
{
    QTest::addColumn<QVector<int>>("faults");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("contentChanged");
    // The folder blamed, inside the retouched-photo folder ("." for that folder itself); empty for the file's own
    // fault.
    QTest::addColumn<QString>("failedFolder");

    const QString album = QStringLiteral("已上传/Album A");
    // EROFS does not mean that the exclusive rename is unsupported, so it is reported at once
    // instead of leading on to a link.
    QTest::newRow("read-only disk") << faults(EROFS) << "" << EROFS << false << album;
    QTest::newRow("full disk at the link") << faults(EINVAL, ENOSPC) << "" << ENOSPC << false << album;
    // The link succeeds and removing the old name fails. The new link has to be taken back, or the
    // file would be left under two names.
    QTest::newRow("old name cannot be removed: the new link goes")
        << faults(EINVAL, 0, EACCES) << "" << EACCES << false << "";
    QTest::newRow("new name cannot be looked up") << faults(EINVAL, EPERM, 0, EIO) << "" << EIO << false << album;
    QTest::newRow("plain rename refused") << faults(EINVAL, EPERM, 0, 0, EROFS) << "" << EROFS << false << album;
    // The same step as in the row above but another errno: EROFS is blamed on the album folder,
    // EPERM on the file, so no folder is named.
    QTest::newRow("locked file") << faults(EINVAL, EPERM, 0, 0, EPERM) << "" << EPERM << false << "";
    QTest::newRow("file gone meanwhile") << faults(ENOENT) << "" << ENOENT << false << "";
    QTest::newRow("share gone") << faults(ENOTCONN) << "" << ENOTCONN << false << album;
    // No step is made to fail in this row and the next: the state on disk causes the error.
    QTest::newRow("retouched folder gone") << faults(0) << "folder gone" << ENOENT << false << ".";
    QTest::newRow("archive folder cannot be made: a file in its place")
        << faults(0) << "file as archive" << ENOTDIR << false << "已上传";
    // A changed file is no system error: error stays 0 and contentChanged alone tells, so error ==
    // 0 does not by itself mean that the file was moved.
    QTest::newRow("content changed") << faults(0) << "changed" << 0 << true << "";
}

void TestArchiveMove::reportsWhy()
{
    QFETCH(QVector<int>, faults);
    QFETCH(QString, setup);
    QFETCH(int, error);
    QFETCH(bool, contentChanged);
    QFETCH(QString, failedFolder);
    QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    if (setup == QLatin1String("folder gone"))
        QVERIFY(QDir(folder).removeRecursively());
    else if (setup == QLatin1String("file as archive"))
        QVERIFY(writeFile(folder + QStringLiteral("/已上传"), "not a folder"));
    else if (setup == QLatin1String("changed"))
        digest = QCryptographicHash::hash("what was uploaded", QCryptographicHash::Sha256);
    injectFaults(faults);

    const ArchiveMove::Result result
        = ArchiveMove::move(folder, fileName, QStringLiteral("Album A"), uploadId, digest, readAs);

    QCOMPARE(result.error, error);
    QCOMPARE(result.contentChanged, contentChanged);
    // Both sides are cleaned, so "." compares equal to the folder itself. An empty expectation is
    // kept apart because filePath() of an empty name would give the folder, which is a different
    // answer from blaming none.
    QCOMPARE(QDir::cleanPath(result.failedFolder),
        failedFolder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).filePath(failedFolder)));
    QVERIFY(!result.moved());
    // The photo went with the folder, so there is nothing left to check.
    if (setup == QLatin1String("folder gone"))
        return;
    // The file stays, under its one name.
    QCOMPARE(readFile(QDir(folder).filePath(fileName)), content);
    // No name may be left in the archive either, which matters most where a link was made and then
    // taken back.
    QVERIFY(!tree(folder).contains(QStringLiteral("已上传/Album A/") + fileName));
}

// An editor saves by writing a new file and renaming it over the old name. A save between the check of the content
// and the move, on each way of moving, leaves the new file under its name (a later batch uploads it) and never puts
// it into the archive; the archive holds only the checked file, if anything.
void TestArchiveMove::fileSavedMeanwhileStays_data()
{
    QTest::addColumn<QVector<int>>("faults");
    // The step at which the save happens. The hook is asked before the step runs, so
    // Step::VerifyName means after the name was moved or linked but before it is verified.
    QTest::addColumn<int>("saveAt");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<bool>("checkedArchived");

    QTest::newRow("exclusive rename, saved before it") << faults(0) << int(Step::ExclusiveRename) << false << false;
    // The old name is already free at that point, so the save makes a new file there. The move
    // still counts as done, and both versions exist.
    QTest::newRow("exclusive rename, saved right after it") << faults(0) << int(Step::VerifyName) << true << true;
    QTest::newRow("link, saved before it") << faults(EINVAL) << int(Step::Link) << false << false;
    // The link already holds the checked file, while the old name now leads to the newer one.
    // Removing it would lose the retoucher's save, so the move reports failure although the
    // archive has its copy.
    QTest::newRow("link, saved before the old name goes") << faults(EINVAL) << int(Step::VerifyName) << false << true;
    // The save falls right before the rename, which has only a name to go by. The newer file must
    // still end up under its old name, with nothing in the archive.
    QTest::newRow("plain rename (exFAT), saved before it")
        << faults(EINVAL, EPERM) << int(Step::Rename) << false << false;
    QTest::newRow("plain rename (exFAT), saved after the check of the new name")
        << faults(EINVAL, EPERM) << int(Step::CheckNewName) << false << false;
}

void TestArchiveMove::fileSavedMeanwhileStays()
{
    QFETCH(QVector<int>, faults);
    QFETCH(int, saveAt);
    QFETCH(bool, moved);
    QFETCH(bool, checkedArchived);
    const QByteArray saved("the retoucher's newer version");
    const QString path = QDir(folder).filePath(fileName);
    // Saves once, even if the move asks for the same step again. Checking it at the end proves
    // that the step was reached, so a row cannot pass without a save.
    bool done = false;
    ExclusiveRename::setFaultHookForTesting([&](Step step) {
        if (!done && int(step) == saveAt) {
            done = true;
            // Renaming a new file over the name gives it another file. Writing in place would
            // change the checked one as well, together with a link to it in the archive. qFatal()
            // is used because QVERIFY returns without a value, which this lambda cannot do.
            const QString temporary = path + QStringLiteral(".saving");
            if (!writeFile(temporary, saved) || ::rename(QFile::encodeName(temporary).constData(),
                                                      QFile::encodeName(path).constData())
                    != 0)
                qFatal("could not save");
        }
        return faults.value(int(step));
    });

    const ArchiveMove::Result result = ArchiveMove::move(folder, fileName, QStringLiteral("Album A"), uploadId,
        QCryptographicHash::hash(content, QCryptographicHash::Sha256), readAs);

    QVERIFY(done);
    QCOMPARE(result.moved(), moved);
    // A save noticed in time is reported as changed content and not as an error, even in the row
    // where the archive keeps the checked file.
    QCOMPARE(result.contentChanged, !moved);
    QCOMPARE(result.error, 0);
    QCOMPARE(readFile(path), saved);
    const QString archived = QDir(folder).filePath(QStringLiteral("已上传/Album A/") + fileName);
    QCOMPARE(readFile(archived), checkedArchived ? content : QByteArray());
    // Counts what is inside the album folder, so a file under the upload id name would show up as
    // well. The folder's own entry has no trailing slash and is not counted.
    QCOMPARE(tree(folder).filter(QStringLiteral("已上传/Album A/")).size(), checkedArchived ? 1 : 0);
}

// Runs without a GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(TestArchiveMove)
#include "tst_ArchiveMove.moc"
