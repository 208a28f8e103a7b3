#include "ArchiveMove.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString uploadId = QStringLiteral("0123456789abcdef0123456789abcdef");
const QString fileName = QStringLiteral("A_ABC_1.jpg");
const QByteArray content("retouched photo bytes");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every entry below root, relative to it, links included.
QStringList tree(const QString &root)
{
    QStringList entries;
    QDirIterator it(
        root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << QDir(root).relativeFilePath(it.next());
    entries.sort();
    return entries;
}

} // namespace

class TestArchiveMove : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void move_data();
    void move();
    void unsafeAlbumFolder_data();
    void unsafeAlbumFolder();

private:
    std::unique_ptr<QTemporaryDir> temp;
    QString folder; // the retouched-photo folder
    QString outside; // a folder beside it
};

void TestArchiveMove::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    folder = temp->filePath(QStringLiteral("retouched"));
    outside = temp->filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(folder + QLatin1Char('/') + fileName, content));
}

void TestArchiveMove::move_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("moved");
    // Where the file's content is afterwards, and the earlier files that must keep theirs.
    QTest::addColumn<QString>("contentAt");
    QTest::addColumn<QStringList>("obstacles");

    const QString archived = QStringLiteral("已上传/Album A/") + fileName;
    const QString renamed = QStringLiteral("已上传/Album A/") + uploadId + QLatin1Char('-') + fileName;
    QTest::newRow("into the album's archive folder") << "" << true << archived << QStringList();
    QTest::newRow("name taken: upload id in front") << "taken" << true << renamed << QStringList { archived };
    QTest::newRow("both names taken: stays") << "taken" << false << fileName << QStringList { archived, renamed };
    QTest::newRow("content changed: stays") << "changed" << false << fileName << QStringList();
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
    QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);

    for (const QString &path : obstacles) {
        QVERIFY(dir.mkpath(QFileInfo(path).path()));
        QVERIFY(writeFile(dir.filePath(path), obstacle));
    }
    if (setup == QLatin1String("changed")) {
        digest = QCryptographicHash::hash("what was uploaded", QCryptographicHash::Sha256);
    } else if (setup == QLatin1String("link")) {
        QVERIFY(QFile::rename(dir.filePath(fileName), outside + QStringLiteral("/original.jpg")));
        QVERIFY(QFile::link(outside + QStringLiteral("/original.jpg"), dir.filePath(fileName)));
    } else if (setup == QLatin1String("archive link")) {
        QVERIFY(QFile::link(outside, dir.filePath(QStringLiteral("已上传"))));
    } else if (setup == QLatin1String("album link")) {
        QVERIFY(dir.mkpath(QStringLiteral("已上传")));
        QVERIFY(QFile::link(outside, dir.filePath(QStringLiteral("已上传/Album A"))));
    }
    const QString albumFolder = setup == QLatin1String("no album folder") ? QString() : QStringLiteral("Album A");
    const QStringList outsideBefore = tree(outside);

    QCOMPARE(ArchiveMove::move(folder, fileName, albumFolder, uploadId, digest), moved);

    QCOMPARE(readFile(dir.filePath(contentAt)), content);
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
    QTest::newRow("parent path") << "../outside";
    QTest::newRow("two components") << "a/b";
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("control character") << "a\nb";
}

void TestArchiveMove::unsafeAlbumFolder()
{
    QFETCH(QString, albumFolder);
    const QByteArray digest = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    QVERIFY(!ArchiveMove::move(folder, fileName, albumFolder, uploadId, digest));
    QCOMPARE(tree(folder), QStringList { fileName });
    QCOMPARE(tree(outside), QStringList());
}

QTEST_GUILESS_MAIN(TestArchiveMove)
#include "tst_ArchiveMove.moc"
