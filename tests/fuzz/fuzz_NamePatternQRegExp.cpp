// The upload name pattern against QRegExp itself: whatever the pattern, NamePattern must refuse what QRegExp refuses,
// take what it takes, and find a pattern in a name exactly where QRegExp finds it, unless its work bound leaves the
// name unsettled; and a short pattern may not be left unsettled on a name where QRegExp answers at once.
//
// QRegExp runs in a child process, one question at a time and each within a time bound: some patterns hold it for
// minutes, and a few make it read outside its own tables. A question it does not answer in time is not compared.
// The input is the pattern, then the names, each after a NUL; without a NUL the names are a photo's name, the empty
// name and the pattern itself.
#include "FuzzSupport.h"
#include "NamePattern.h"
#include "NamePatternAutomaton.h"
#include "UploadSelection.h"

#include <QElapsedTimer>
#include <QRegExp>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Offered by the sanitizers: the fuzzer's handler of a sanitizer's report (it writes the input as a finding), and
// where the report goes.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace {

// How long the child may take for one question, and what counts as an answer at once.
constexpr int answerMs = 1000;
constexpr qint64 atOnceNs = 1000000;
// A short pattern, and the longest name a file system holds.
constexpr int shortPattern = 64;
constexpr int longestFileName = 255;
// The child's memory beyond what it had when it started: a pattern's repeats can make QRegExp's automaton huge. It
// stays below the fuzzer's limit for one allocation, so that an allocation that large fails in the child.
constexpr rlim_t childMemory = rlim_t(1) << 30;

struct Answer
{
    bool answered = false;
    bool valid = false;
    bool found = false;
    qint64 nanoseconds = 0;
};

bool sendAll(int socket, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= size_t(sent);
    }
    return true;
}

// Reads size bytes; with a deadline (ms since timer started), gives up once it has passed.
bool receiveAll(int socket, void *data, size_t size, const QElapsedTimer *timer = nullptr, qint64 deadline = 0)
{
    char *bytes = static_cast<char *>(data);
    while (size > 0) {
        if (timer) {
            const qint64 left = deadline - timer->elapsed();
            pollfd waiting { socket, POLLIN, 0 };
            if (left <= 0 || ::poll(&waiting, 1, int(left)) <= 0)
                return false;
        }
        const ssize_t received = ::recv(socket, bytes, size, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return false;
        bytes += received;
        size -= size_t(received);
    }
    return true;
}

bool sendText(int socket, const QString &text)
{
    const quint32 units = quint32(text.size());
    return sendAll(socket, &units, sizeof units) && sendAll(socket, text.utf16(), units * sizeof(ushort));
}

bool receiveText(int socket, QString *text)
{
    quint32 units = 0;
    if (!receiveAll(socket, &units, sizeof units) || units > (1u << 20))
        return false;
    text->resize(int(units));
    return receiveAll(socket, text->data(), units * sizeof(ushort));
}

[[noreturn]] void serve(int socket)
{
    // The fuzzer's and the sanitizers' crash handlers are the parent's business: a crash here is only an answer
    // that never comes.
    for (int signal : { SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE })
        std::signal(signal, SIG_DFL);
    // QRegExp's own failures (an allocation beyond the limit below) are no finding, and nothing to report.
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(nullptr);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (__sanitizer_set_report_fd && nowhere >= 0)
        __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(nowhere)));
    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + childMemory;
    const rlimit memory { limit, limit };
    ::setrlimit(RLIMIT_AS, &memory);
    for (;;) {
        QString pattern;
        QString name;
        if (!receiveText(socket, &pattern) || !receiveText(socket, &name))
            ::_exit(0);
        const QRegExp regExp(pattern, Qt::CaseSensitive, QRegExp::RegExp);
        QElapsedTimer timer;
        timer.start();
        const char valid = regExp.isValid() ? 1 : 0;
        const char found = valid && regExp.indexIn(name) >= 0 ? 1 : 0;
        const qint64 nanoseconds = timer.nsecsElapsed();
        if (!sendAll(socket, &valid, 1) || !sendAll(socket, &found, 1)
            || !sendAll(socket, &nanoseconds, sizeof nanoseconds))
            ::_exit(0);
    }
}

class Oracle
{
public:
    Answer ask(const QString &pattern, const QString &name)
    {
        Answer answer;
        if (m_socket < 0 && !start())
            return answer;
        QElapsedTimer timer;
        timer.start();
        char valid = 0;
        char found = 0;
        if (sendText(m_socket, pattern) && sendText(m_socket, name) && receiveAll(m_socket, &valid, 1, &timer, answerMs)
            && receiveAll(m_socket, &found, 1, &timer, answerMs)
            && receiveAll(m_socket, &answer.nanoseconds, sizeof answer.nanoseconds, &timer, answerMs)) {
            answer.answered = true;
            answer.valid = valid != 0;
            answer.found = found != 0;
            return answer;
        }
        stop();
        return answer;
    }

private:
    bool start()
    {
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            return false;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(sockets[0]);
            serve(sockets[1]);
        }
        ::close(sockets[1]);
        if (child < 0) {
            ::close(sockets[0]);
            return false;
        }
        m_child = child;
        m_socket = sockets[0];
        return true;
    }

    void stop()
    {
        ::close(m_socket);
        m_socket = -1;
        ::kill(m_child, SIGKILL);
        ::waitpid(m_child, nullptr, 0);
        m_child = -1;
    }

    int m_socket = -1;
    pid_t m_child = -1;
};

Oracle &oracle()
{
    static Oracle instance;
    return instance;
}

// Inside a lookahead QRegExp reads "\i", "\c", "\p" and their capitals by a flag of its lookahead's automaton that
// it never sets: as XML Schema classes when the memory under the flag is not zero, so that its answer is left to
// the heap. Such a pattern is not compared (NamePattern reads them as the letters, as QRegExp does elsewhere).
bool leftToChance(const QString &pattern)
{
    if (!pattern.contains(QLatin1String("(?=")) && !pattern.contains(QLatin1String("(?!")))
        return false;
    for (int i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('\\') && QStringLiteral("iIcCpP").contains(pattern.at(i + 1)))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QByteArray input = FuzzSupport::bytes(data, size);
    const int split = input.indexOf('\0');
    const QString pattern = QString::fromUtf8(split < 0 ? input : input.left(split));
    QStringList names;
    if (split < 0) {
        names << QStringLiteral("AB12_0001.jpg") << QString() << pattern;
    } else {
        for (const QByteArray &name : input.mid(split + 1).split('\0'))
            names << QString::fromUtf8(name);
    }
    // The upload selection never searches beyond these.
    if (pattern.size() > UploadSelection::maxPatternLength)
        return 0;

    const NamePattern subject(pattern);
    const NamePatternAutomaton automaton(pattern);
    FUZZ_EXPECT(subject.isValid() == automaton.isValid());
    // QRegExp takes these and then reads outside its own tables; they are refused. An automaton beyond the size
    // bound settles no name, and QRegExp takes seconds to build one.
    if (automaton.refusal() == NamePatternAutomaton::Refusal::ReferenceZero
        || (automaton.isValid() && !automaton.isComplete())) {
        for (const QString &name : qAsConst(names))
            FUZZ_EXPECT(subject.verdictOn(name) != NamePattern::Verdict::Found);
        return 0;
    }
    if (leftToChance(pattern))
        return 0;

    for (const QString &name : qAsConst(names)) {
        if (name.size() > UploadSelection::maxNameLength)
            continue;
        const NamePattern::Verdict verdict = subject.verdictOn(name);
        FUZZ_EXPECT(subject.isValid() || verdict == NamePattern::Verdict::NotFound);
        const Answer answer = oracle().ask(pattern, name);
        // A pattern QRegExp cannot compile or search in time is not asked about again.
        if (!answer.answered)
            break;
        FUZZ_EXPECT(subject.isValid() == answer.valid);
        if (verdict != NamePattern::Verdict::Unsettled)
            FUZZ_EXPECT((verdict == NamePattern::Verdict::Found) == answer.found);
        else
            FUZZ_EXPECT(
                pattern.size() >= shortPattern || name.size() > longestFileName || answer.nanoseconds >= atOnceNs);
    }
    return 0;
}
