/*
 * Runs a Python script as a child process and steers it through three channels: a temporary file
 * holds the bytes to write, a socket on its standard input carries the go-ahead, and a pipe from
 * its standard output brings progress lines. The calls follow the child's course: start(),
 * waitHeld(), resume() for an open-ended pause, then waitClosed(). They share the child's pid, the
 * two descriptors and the output not yet taken as lines; the destructor releases what is left.
 */
#include "EditorProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#ifndef GLIMTIDE_PEERS_DIR
#error "GLIMTIDE_PEERS_DIR must name tests/peers"
#endif

extern char **environ;

namespace {

// write() may take only part of the data: if 4 of 10 bytes go out, the next round sends 6 from
// data + 4. A call interrupted by a signal is repeated.
bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= size_t(count);
    }
    return true;
}

} // namespace

EditorProcess::~EditorProcess()
{
    // The waitpid() after the kill reaps the child, so that no zombie stays behind.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_input >= 0)
        ::close(m_input);
    if (m_output >= 0)
        ::close(m_output);
    if (!m_sourceFile.isEmpty())
        QFile::remove(m_sourceFile);
}

bool EditorProcess::start(const QString &target, const QByteArray &content, qint64 first, int pauseMs)
{
    if (m_pid > 0)
        return false;
    // The bytes go to the editor in a file of their own: it reads them before it opens the target.
    QByteArray sourceTemplate = QFile::encodeName(QDir::tempPath() + QStringLiteral("/editor-source-XXXXXX"));
    const int source = ::mkstemp(sourceTemplate.data());
    if (source < 0)
        return false;
    m_sourceFile = QFile::decodeName(sourceTemplate);
    const bool written = writeAll(source, content.constData(), size_t(content.size()));
    ::close(source);
    if (!written)
        return false;

    // Standard input is a socket, so that resume() to an editor already gone fails instead of raising SIGPIPE.
    int input[2];
    int output[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return false;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }
    QList<QByteArray> arguments { "python3", QByteArray(GLIMTIDE_PEERS_DIR) + "/editor.py", "--source",
        QFile::encodeName(m_sourceFile), "--target", QFile::encodeName(target), "--first", QByteArray::number(first) };
    if (pauseMs >= 0)
        arguments << "--pause" << QByteArray::number(pauseMs / 1000.0);
    // argv points into the buffers of arguments, so that list must stay alive and unchanged until
    // the spawn.
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child copies without the close-on-exec flag, while the original descriptors,
    // the parent's ends among them, close in it.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    const int spawned = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    m_input = input[1];
    m_output = output[0];
    if (spawned != 0)
        m_pid = -1;
    return spawned == 0;
}

bool EditorProcess::waitHeld(int timeoutMs)
{
    return waitForLine("held", timeoutMs);
}

bool EditorProcess::resume()
{
    return m_input >= 0 && ::send(m_input, "go\n", 3, MSG_NOSIGNAL) == 3;
}

bool EditorProcess::waitClosed(int timeoutMs)
{
    if (!waitForLine("closed", timeoutMs))
        return false;
    int status = 0;
    const bool ended = ::waitpid(m_pid, &status, 0) == m_pid;
    // Once reaped, the pid may be given to another process, so the destructor must not signal it.
    m_pid = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes buffered lines in order and drops those that differ, so waitClosed() passes over an unread
// "held". A line may arrive in pieces, which gather in m_read until the newline comes.
bool EditorProcess::waitForLine(const QByteArray &line, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int end = m_read.indexOf('\n');
        if (end >= 0) {
            const QByteArray next = m_read.left(end);
            m_read.remove(0, end + 1);
            if (next == line)
                return true;
            continue;
        }
        if (m_output < 0 || deadline.hasExpired())
            return false;
        pollfd readable { m_output, POLLIN, 0 };
        const int ready = ::poll(&readable, 1, int(qMax<qint64>(1, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char buffer[256];
        const ssize_t count = ::read(m_output, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        m_read.append(buffer, int(count));
    }
}
