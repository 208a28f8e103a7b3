#include "EditorProcess.h"
#include "OpenWriters.h"
#include "ShareVolume.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

Q_DECLARE_METATYPE(OpenWriters::Answer)

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const char *nameOf(OpenWriters::Answer answer)
{
    switch (answer) {
    case OpenWriters::Answer::None:
        return "none";
    case OpenWriters::Answer::Some:
        return "some";
    case OpenWriters::Answer::Unknown:
        return "unknown";
    }
    return "?";
}

} // namespace

// Whether a file of a network share is open for writing: this machine sees only its own writers. An editor on another
// machine saving into the share (here: writing the served folder itself) is out of its sight, so the answer for a file
// nobody here writes is "unknown", never "no writer".
class TestShareOpenWriters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answers_data();
    void answers();

private:
    QTemporaryDir temp;
    std::unique_ptr<ShareVolume> share;
    int files = 0;
};

void TestShareOpenWriters::initTestCase()
{
    QVERIFY(temp.isValid());
    const QString unavailable = ShareVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ShareVolume::skipAllowed())
            QFAIL(qPrintable(ShareVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ShareVolume::unavailablePrefix() + unavailable));
    }
    share = std::make_unique<ShareVolume>(temp.filePath(QStringLiteral("share")));
    QString error;
    if (!share->create(&error))
        QFAIL(qPrintable(ShareVolume::setUpFailedPrefix() + error));
}

void TestShareOpenWriters::cleanupTestCase()
{
    // Unmounted before the temporary folder that holds it goes.
    share.reset();
}

void TestShareOpenWriters::answers_data()
{
    // Where the editor writes from: "none", "server" (the share's own side) or "mount" (this machine).
    QTest::addColumn<QString>("editor");
    QTest::addColumn<OpenWriters::Answer>("expected");

    QTest::newRow("nobody writes here") << "none" << OpenWriters::Answer::Unknown;
    QTest::newRow("an editor on the server's side") << "server" << OpenWriters::Answer::Unknown;
    QTest::newRow("an editor on this machine") << "mount" << OpenWriters::Answer::Some;
}

void TestShareOpenWriters::answers()
{
    QFETCH(QString, editor);
    QFETCH(OpenWriters::Answer, expected);
    const QString name = QStringLiteral("A_ABC_%1.jpg").arg(++files);
    QVERIFY(writeFile(share->servedFolder() + QLatin1Char('/') + name, "first part of the photo"));
    EditorProcess writer;
    if (editor != QLatin1String("none")) {
        const QString folder = editor == QLatin1String("server") ? share->servedFolder() : share->mountPoint();
        QVERIFY(writer.start(folder + QLatin1Char('/') + name, "the rest", 0));
        QVERIFY(writer.waitHeld());
    }

    const int fd = ::open(QFile::encodeName(share->mountPoint() + QLatin1Char('/') + name).constData(),
        O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const OpenWriters::Answer answer = OpenWriters::of(fd);
    ::close(fd);
    QCOMPARE(nameOf(answer), nameOf(expected));
    if (editor != QLatin1String("none")) {
        QVERIFY(writer.resume());
        QVERIFY(writer.waitClosed());
    }
}

QTEST_GUILESS_MAIN(TestShareOpenWriters)
#include "tst_ShareOpenWriters.moc"
