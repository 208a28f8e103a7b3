#include "EditorProcess.h"
#include "OpenWriters.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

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

// The file open for reading only, as the upload holds it.
class ReadDescriptor
{
public:
    explicit ReadDescriptor(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    { }
    ~ReadDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ReadDescriptor(const ReadDescriptor &) = delete;
    ReadDescriptor &operator=(const ReadDescriptor &) = delete;
    int fd() const { return m_fd; }

private:
    const int m_fd;
};

void countSignal(int) { }

} // namespace

class TestOpenWriters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void answers_data();
    void answers();
    void writerOpeningWhileAskedIsCountedAndHurtsNothing();

private:
    QTemporaryDir temp;
};

void TestOpenWriters::initTestCase()
{
    QVERIFY(temp.isValid());
}

void TestOpenWriters::cleanup()
{
    OpenWriters::setHoldHookForTesting({});
    ::signal(SIGURG, SIG_DFL);
}

void TestOpenWriters::answers_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<OpenWriters::Answer>("expected");

    QTest::newRow("written and closed") << "closed" << OpenWriters::Answer::None;
    QTest::newRow("open for writing in another process") << "editor" << OpenWriters::Answer::Some;
    QTest::newRow("open for writing in this process") << "own writer" << OpenWriters::Answer::Some;
    QTest::newRow("open for reading elsewhere") << "own reader" << OpenWriters::Answer::None;
    // The system lends no lease on a file of another user without the right to lease any file (root has it).
    QTest::newRow("another user's file") << "other user" << OpenWriters::Answer::Unknown;
    // A volume that grants no lease at all (as some shares and user-space file systems).
    QTest::newRow("volume without leases") << "proc" << OpenWriters::Answer::Unknown;
    // The lease-break signal would reach the program's own handler: the file is not leased.
    QTest::newRow("lease-break signal handled by the program") << "handled" << OpenWriters::Answer::Unknown;
}

void TestOpenWriters::answers()
{
    QFETCH(QString, setup);
    QFETCH(OpenWriters::Answer, expected);
    QString path = temp.filePath(QStringLiteral("A_ABC_%1.jpg").arg(QTest::currentDataTag()));
    QVERIFY(writeFile(path, "first part of the photo"));
    EditorProcess editor;
    int other = -1;
    if (setup == QLatin1String("editor")) {
        QVERIFY(editor.start(path, "the rest", 0));
        QVERIFY(editor.waitHeld());
    } else if (setup == QLatin1String("own writer") || setup == QLatin1String("own reader")) {
        other = ::open(
            QFile::encodeName(path).constData(), setup.endsWith(QLatin1String("writer")) ? O_WRONLY : O_RDONLY);
        QVERIFY(other >= 0);
    } else if (setup == QLatin1String("proc")) {
        path = QStringLiteral("/proc/version");
    } else if (setup == QLatin1String("handled")) {
        ::signal(SIGURG, countSignal);
    }
    const ReadDescriptor file(path);
    QVERIFY(file.fd() >= 0);

    OpenWriters::Answer answer;
    if (setup == QLatin1String("other user")) {
        if (::geteuid() != 0)
            QSKIP("the other user is root, whom this test cannot become");
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        // An effective id of another user holds no right to lease files of root's.
        QVERIFY(::seteuid(nobody->pw_uid) == 0);
        answer = OpenWriters::of(file.fd());
        QVERIFY(::seteuid(0) == 0);
    } else {
        answer = OpenWriters::of(file.fd());
    }
    if (other >= 0)
        ::close(other);
    QCOMPARE(nameOf(answer), nameOf(expected));

    // A writer that is done leaves the file to nobody again.
    if (setup == QLatin1String("editor")) {
        QVERIFY(editor.resume());
        QVERIFY(editor.waitClosed());
        QCOMPARE(nameOf(OpenWriters::of(file.fd())), nameOf(OpenWriters::Answer::None));
    }
}

// An editor that opens the file for writing in the very instant the file is asked about waits for the lease, and the
// system tells the program of it by a signal that, by default, ends a process. The program lives on, the writer is
// counted, and its open goes through once the lease is let go.
void TestOpenWriters::writerOpeningWhileAskedIsCountedAndHurtsNothing()
{
    const QString path = temp.filePath(QStringLiteral("B_ABC_1.jpg"));
    QVERIFY(writeFile(path, "first part of the photo"));
    const ReadDescriptor file(path);
    QVERIFY(file.fd() >= 0);
    EditorProcess editor;
    bool started = false;
    bool breaking = false;
    OpenWriters::setHoldHookForTesting([&](int fd) {
        started = editor.start(path, "the rest", 0);
        // The editor's open has reached the lease once the system starts taking the lease back.
        const QDeadlineTimer deadline(30000);
        while (started && !deadline.hasExpired() && !breaking) {
            breaking = ::fcntl(fd, F_GETLEASE) == F_UNLCK;
            if (!breaking)
                QThread::msleep(1);
        }
    });

    const OpenWriters::Answer answer = OpenWriters::of(file.fd());
    OpenWriters::setHoldHookForTesting({});
    QVERIFY(started);
    QVERIFY(breaking);
    QCOMPARE(nameOf(answer), nameOf(OpenWriters::Answer::Some));
    QVERIFY(editor.waitHeld());
    QCOMPARE(nameOf(OpenWriters::of(file.fd())), nameOf(OpenWriters::Answer::Some));
    QVERIFY(editor.resume());
    QVERIFY(editor.waitClosed());
    QCOMPARE(nameOf(OpenWriters::of(file.fd())), nameOf(OpenWriters::Answer::None));
}

QTEST_GUILESS_MAIN(TestOpenWriters)
#include "tst_OpenWriters.moc"
