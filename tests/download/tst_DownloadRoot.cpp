#include "DownloadRoot.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <sys/stat.h>

// The download root held by a batch: the folders below it are reached and made through it, never through its path
// again. A drive that leaves its mount point in its place is stood in for by a root folder moved away and a new empty
// folder made at its path: the path then leads to another folder, as it does to the empty mount point.
class TestDownloadRoot : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void foldersBelowTheRoot_data();
    void foldersBelowTheRoot();
    void noteOfAMountPointOnAPlainFolder();
    void folderThatTookTheRootsPathIsNeverWritten();

private:
    // Every entry below folder, as paths relative to it, sorted.
    static QStringList tree(const QString &folder);

    std::unique_ptr<QTemporaryDir> temp;
    QString root;
    QString outside;
};

void TestDownloadRoot::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    root = temp->filePath(QStringLiteral("root"));
    outside = temp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(outside));
}

QStringList TestDownloadRoot::tree(const QString &folder)
{
    QStringList entries;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(folder).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

void TestDownloadRoot::foldersBelowTheRoot_data()
{
    QTest::addColumn<QString>("layout"); // "folder/" makes a folder, "name>target" a link, anything else a file
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("create");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("failedLevel");
    QTest::addColumn<QStringList>("treeAfter");

    QTest::newRow("levels made") << QString() << "Album/Lin/原图" << true << 0 << QString()
                                 << QStringList { "Album", "Album/Lin", "Album/Lin/原图" };
    QTest::newRow("the root itself") << QString() << QString() << true << 0 << QString() << QStringList();
    QTest::newRow("missing level, nothing made")
        << "Album/"
        << "Album/原图" << false << ENOENT << "Album/原图" << QStringList { "Album" };
    QTest::newRow("file in the way") << "Album"
                                     << "Album/原图" << true << ENOTDIR << "Album" << QStringList { "Album" };
    QTest::newRow("link inside the root")
        << "Real/,Album>Real"
        << "Album/原图" << true << 0 << QString() << QStringList { "Album", "Real", "Real/原图" };
    QTest::newRow("link out of the root") << "Album>../outside"
                                          << "Album/原图" << true << ELOOP << "Album" << QStringList { "Album" };
    QTest::newRow("not below the root") << QString() << "../outside/x" << true << ENOENT << "../outside/x"
                                        << QStringList();
}

void TestDownloadRoot::foldersBelowTheRoot()
{
    QFETCH(QString, layout);
    QFETCH(QString, folder);
    QFETCH(bool, create);
    QFETCH(int, error);
    QFETCH(QString, failedLevel);
    QFETCH(QStringList, treeAfter);

    for (const QString &entry : layout.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString path = root + QLatin1Char('/') + entry.section(QLatin1Char('>'), 0, 0);
        if (entry.contains(QLatin1Char('>')))
            QVERIFY(QFile::link(entry.section(QLatin1Char('>'), 1), path));
        else if (entry.endsWith(QLatin1Char('/')))
            QVERIFY(QDir().mkpath(path));
        else
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
    }

    const DownloadRoot held(root, false);
    QCOMPARE(held.error(), 0);
    int failed = 0;
    QString level;
    const QString path = QDir::cleanPath(root + QLatin1Char('/') + folder);
    const OwnedDescriptor opened = held.openFolder(path, create, &failed, &level);
    QCOMPARE(opened.isValid(), error == 0);
    QCOMPARE(failed, error);
    QCOMPARE(level, failedLevel.isEmpty() ? QString() : QDir::cleanPath(root + QLatin1Char('/') + failedLevel));
    QCOMPARE(tree(root), treeAfter);
    QCOMPARE(tree(outside), QStringList());
    if (opened.isValid()) {
        // The descriptor is the folder the path leads to.
        struct stat byDescriptor
        {
        };
        struct stat byPath
        {
        };
        QCOMPARE(::fstat(opened.get(), &byDescriptor), 0);
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &byPath), 0);
        QCOMPARE(byDescriptor.st_ino, byPath.st_ino);
    }
}

// A root noted as its drive's mount point that is a plain folder now is the empty folder of the drive's absence:
// missing, and nothing is made in it.
void TestDownloadRoot::noteOfAMountPointOnAPlainFolder()
{
    const DownloadRoot held(root, true);
    QCOMPARE(held.error(), ENOENT);
    QCOMPARE(held.reached(), ENOENT);
    int error = 0;
    QString level;
    QVERIFY(!held.openFolder(root + QStringLiteral("/Album"), true, &error, &level).isValid());
    QCOMPARE(error, ENOENT);
    QCOMPARE(level, root);
    QCOMPARE(tree(root), QStringList());

    const DownloadRoot missing(temp->filePath(QStringLiteral("nowhere")), false);
    QCOMPARE(missing.error(), ENOENT);
}

// The root's path comes to lead to another folder while the root is held, as a drive's mount point does once the
// drive is detached: the folders are still made in the root held, never in the folder that took its path, and the
// root says it is no longer reached there. Once let go, nothing more is made anywhere.
void TestDownloadRoot::folderThatTookTheRootsPathIsNeverWritten()
{
    DownloadRoot held(root, false);
    QCOMPARE(held.reached(), 0);
    const QString movedAway = temp->filePath(QStringLiteral("detached"));
    QVERIFY(QDir().rename(root, movedAway));
    QCOMPARE(held.reached(), ENOENT);
    QVERIFY(QDir().mkpath(root));
    QCOMPARE(held.reached(), ENODEV);

    int error = 0;
    QVERIFY(held.openFolder(root + QStringLiteral("/Album/原图"), true, &error).isValid());
    QCOMPARE(tree(root), QStringList());
    QCOMPARE(tree(movedAway), (QStringList { "Album", "Album/原图" }));

    held.close();
    QVERIFY(!held.openFolder(root + QStringLiteral("/Other"), true, &error).isValid());
    QCOMPARE(error, EBADF);
    QCOMPARE(tree(root), QStringList());
    QCOMPARE(tree(movedAway), (QStringList { "Album", "Album/原图" }));
}

QTEST_GUILESS_MAIN(TestDownloadRoot)
#include "tst_DownloadRoot.moc"
