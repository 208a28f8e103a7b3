#include "ShareVolume.h"

#include "SystemTool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int readyTimeoutMs = 20000;
constexpr int goneTimeoutMs = 10000;

// Waits for the test's lock to go (at its clean-up or its death), then takes down whatever is still there: the
// file-system process first, stopped or not, so that no call on the mount waits for it any more, then the mount,
// then the server. A process is killed only while its command line still names this share, never one that took its
// number since.
const char guardScript[]
    = "lock=$1 mount=$2 client_pid_file=$3 server_pid_file=$4 server_config=$5\n"
      "flock \"$lock\" true\n"
      "kill_if_ours() {\n"
      "    pid=$(cat \"$1\" 2>/dev/null) || return 0\n"
      "    [ -n \"$pid\" ] || return 0\n"
      "    tr '\\0' '\\n' < \"/proc/$pid/cmdline\" 2>/dev/null | grep -qF -- \"$2\" && kill -KILL \"$pid\"\n"
      "    return 0\n"
      "}\n"
      "kill_if_ours \"$client_pid_file\" \"$mount\"\n"
      "umount -l \"$mount\" 2>/dev/null\n"
      "kill_if_ours \"$server_pid_file\" \"$server_config\"\n";

bool writeFile(const QString &path, const QByteArray &text, QString *error)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size()
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) && file.flush())
        return true;
    *error = QStringLiteral("cannot write ") + path;
    return false;
}

QString lastLines(const QString &path, int count = 6)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.mid(qMax(0, lines.size() - count)).join(QStringLiteral(" | "));
}

// A TCP port of the loopback that nobody listens on at the moment.
int freePort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
        && ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(socket);
    return port;
}

// A process's state letter and parent from /proc; false once it is gone.
bool processStatus(qint64 pid, char *state, qint64 *parent = nullptr)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    // The command name in parentheses may hold spaces; the fields after it do not.
    const int end = text.lastIndexOf(')');
    if (end < 0)
        return false;
    const QList<QByteArray> fields = text.mid(end + 2).split(' ');
    if (fields.size() < 2 || fields.at(0).isEmpty())
        return false;
    *state = fields.at(0).at(0);
    if (parent)
        *parent = fields.at(1).toLongLong();
    return true;
}

// Dead, or dead and waiting for a parent that does not collect it.
bool processGone(qint64 pid)
{
    char state = 0;
    return !processStatus(pid, &state) || state == 'Z' || state == 'X';
}

// pid and every process beneath it, the deepest first.
QList<qint64> processTree(qint64 pid)
{
    QHash<qint64, QList<qint64>> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const qint64 child = entry.toLongLong(&isNumber);
        char state = 0;
        qint64 parent = 0;
        if (isNumber && processStatus(child, &state, &parent))
            children[parent].append(child);
    }
    QList<qint64> tree { pid };
    for (int i = 0; i < tree.size(); ++i)
        tree += children.value(tree.at(i));
    std::reverse(tree.begin(), tree.end());
    return tree;
}

bool killAndWait(const QList<qint64> &pids)
{
    for (const qint64 pid : pids)
        ::kill(pid_t(pid), SIGKILL);
    QDeadlineTimer deadline(goneTimeoutMs);
    for (const qint64 pid : pids) {
        while (!processGone(pid)) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(10);
        }
    }
    return true;
}

// Undoes the octal escapes of /proc/self/mountinfo (a space is "\040").
QString unescapeMountField(const QByteArray &field)
{
    QByteArray plain;
    for (int i = 0; i < field.size(); ++i) {
        if (field.at(i) == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                plain.append(char(code));
                i += 3;
                continue;
            }
        }
        plain.append(field.at(i));
    }
    return QFile::decodeName(plain);
}

QString userName()
{
    const passwd *user = ::getpwuid(::geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString();
}

QString canonical(const QString &path)
{
    const QString found = QFileInfo(path).canonicalFilePath();
    return found.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : found;
}

} // namespace

bool ShareVolume::skipAllowed()
{
    return !SystemTool::volumesRequired();
}

QString ShareVolume::unavailableReason()
{
    QStringList missing;
    for (const char *name : { "sshd", "ssh", "ssh-keygen", "sshfs", "umount", "flock", "sh" }) {
        if (SystemTool::path(QLatin1String(name)).isEmpty())
            missing << QLatin1String(name);
    }
    if (!missing.isEmpty())
        return QStringLiteral("tools missing (") + missing.join(QStringLiteral(", "))
            + QStringLiteral("; scripts/install-deps.sh installs openssh-server, openssh-client and sshfs)");
    if (::geteuid() != 0)
        return QStringLiteral("not root (the test's SSH server and its FUSE mount need root)");
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        return QStringLiteral("no /dev/fuse (") + QString::fromLocal8Bit(std::strerror(errno)) + QLatin1Char(')');
    ::close(fuse);
    return QString();
}

ShareVolume::ShareVolume(const QString &workDir)
    : m_workDir(canonical(workDir))
    , m_served(m_workDir + QStringLiteral("/served"))
    , m_mountPoint(m_workDir + QStringLiteral("/share"))
    , m_serverConfig(m_workDir + QStringLiteral("/sshd_config"))
    , m_clientConfig(m_workDir + QStringLiteral("/ssh_config"))
    , m_serverPidFile(m_workDir + QStringLiteral("/sshd.pid"))
    , m_clientPidFile(m_workDir + QStringLiteral("/sshfs.pid"))
{ }

ShareVolume::~ShareVolume()
{
    remove();
}

bool ShareVolume::create(QString *error)
{
    if (!QDir().mkpath(m_served) || !QDir().mkpath(m_mountPoint)) {
        *error = QStringLiteral("cannot make ") + m_served + QStringLiteral(" and ") + m_mountPoint;
        return false;
    }
    // sshd refuses to start without the folder its unprivileged half runs in, which only its service makes.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot make /run/sshd (") + QString::fromLocal8Bit(std::strerror(errno))
            + QLatin1Char(')');
        return false;
    }
    for (const QString &key : { QStringLiteral("host_key"), QStringLiteral("client_key") }) {
        const QString path = m_workDir + QLatin1Char('/') + key;
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".pub"));
        if (!SystemTool::run(QStringLiteral("ssh-keygen"),
                { QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                    QString(), QStringLiteral("-C"), QStringLiteral("glimtide-share-") + key, QStringLiteral("-f"),
                    path },
                nullptr, error))
            return false;
        // Readable by the test alone, whatever the umask: ssh refuses a private key others can read.
        if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner)) {
            *error = QStringLiteral("cannot protect ") + path;
            return false;
        }
    }
    // The lock is taken before anything is started, so that the guard covers every step after it.
    const QString lockFile = m_workDir + QStringLiteral("/share.lock");
    m_lock = SystemTool::startGuard(lockFile, guardScript,
        { QStringLiteral("share-guard"), lockFile, m_mountPoint, m_clientPidFile, m_serverPidFile, m_serverConfig },
        error);
    if (m_lock < 0)
        return false;

    // The port was free a moment ago; another test may take it before the server binds it, and then gets another.
    for (int attempt = 1;; ++attempt) {
        m_port = freePort();
        if (m_port <= 0) {
            *error = QStringLiteral("no free port on 127.0.0.1");
            return false;
        }
        if (!writeFiles(error))
            return false;
        if (startServer(error))
            break;
        if (attempt == 3)
            return false;
    }
    return mount(error);
}

bool ShareVolume::writeFiles(QString *error)
{
    const QString user = userName();
    if (user.isEmpty()) {
        *error = QStringLiteral("no user name for this process");
        return false;
    }
    QFile hostKey(m_workDir + QStringLiteral("/host_key.pub"));
    if (!hostKey.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + hostKey.fileName();
        return false;
    }
    const QStringList key = QString::fromLatin1(hostKey.readAll()).simplified().split(QLatin1Char(' '));
    if (key.size() < 2) {
        *error = QStringLiteral("no key in ") + hostKey.fileName();
        return false;
    }

    // The test's own server: on the loopback only, one key of one user, no password, no shell, nothing but SFTP.
    // Tests run as root, so root may log in, with the key alone. StrictModes is off since the keys lie in a
    // temporary folder beneath /tmp, which everyone may write to. A client gone silent is let go within seconds.
    const QString server = QStringLiteral("ListenAddress 127.0.0.1\n"
                                          "Port %1\n"
                                          "HostKey \"%2/host_key\"\n"
                                          "PidFile \"%3\"\n"
                                          "AuthorizedKeysFile \"%2/client_key.pub\"\n"
                                          "AllowUsers %4\n"
                                          "PubkeyAuthentication yes\n"
                                          "PasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\n"
                                          "UsePAM no\n"
                                          "PermitRootLogin prohibit-password\n"
                                          "StrictModes no\n"
                                          "PermitTTY no\n"
                                          "AllowTcpForwarding no\n"
                                          "AllowAgentForwarding no\n"
                                          "X11Forwarding no\n"
                                          "PrintMotd no\n"
                                          "ClientAliveInterval 1\n"
                                          "ClientAliveCountMax 3\n"
                                          "Subsystem sftp internal-sftp\n")
                               .arg(m_port)
                               .arg(m_workDir, m_serverPidFile, user);
    // The client knows the server by the key it was given and by nothing else, and no agent or other key of the
    // machine takes part. A server that does not answer is given up within seconds rather than when TCP gives up:
    // a connection attempt after 5 s, a silent connection after three missed keep-alives, one a second.
    const QString client = QStringLiteral("Host *\n"
                                          "    User %1\n"
                                          "    Port %2\n"
                                          "    IdentityFile \"%3/client_key\"\n"
                                          "    IdentitiesOnly yes\n"
                                          "    IdentityAgent none\n"
                                          "    BatchMode yes\n"
                                          "    PasswordAuthentication no\n"
                                          "    UserKnownHostsFile \"%3/known_hosts\"\n"
                                          "    GlobalKnownHostsFile /dev/null\n"
                                          "    StrictHostKeyChecking yes\n"
                                          "    UpdateHostKeys no\n"
                                          "    CheckHostIP no\n"
                                          "    ControlMaster no\n"
                                          "    ControlPath none\n"
                                          "    ConnectTimeout 5\n"
                                          "    ServerAliveInterval 1\n"
                                          "    ServerAliveCountMax 3\n"
                                          "    LogLevel ERROR\n")
                               .arg(user)
                               .arg(m_port)
                               .arg(m_workDir);
    const QString knownHosts = QStringLiteral("[127.0.0.1]:%1 %2 %3\n").arg(m_port).arg(key.at(0), key.at(1));
    return writeFile(m_serverConfig, QFile::encodeName(server), error)
        && writeFile(m_clientConfig, QFile::encodeName(client), error)
        && writeFile(m_workDir + QStringLiteral("/known_hosts"), knownHosts.toLatin1(), error);
}

bool ShareVolume::startServer(QString *error)
{
    if (m_server && m_server->state() != QProcess::NotRunning)
        return true;
    QFile::remove(m_serverPidFile);
    const QString log = m_workDir + QStringLiteral("/sshd.log");
    m_server = std::make_unique<QProcess>();
    m_server->setStandardInputFile(QProcess::nullDevice());
    m_server->setStandardOutputFile(log, QIODevice::Append);
    m_server->setStandardErrorFile(log, QIODevice::Append);
    // In the foreground, logging to its standard error; it re-executes itself per connection, so by its full path.
    m_server->start(SystemTool::path(QStringLiteral("sshd")),
        { QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), m_serverConfig });
    if (!m_server->waitForStarted(readyTimeoutMs)) {
        *error = QStringLiteral("sshd does not start");
        return false;
    }
    // Its pid file is written once it listens.
    const QByteArray pid = QByteArray::number(m_server->processId());
    QDeadlineTimer deadline(readyTimeoutMs);
    for (;;) {
        QFile pidFile(m_serverPidFile);
        if (pidFile.open(QIODevice::ReadOnly) && pidFile.readAll().trimmed() == pid)
            return true;
        if (m_server->state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = QStringLiteral("sshd does not listen on 127.0.0.1:%1 (%2)").arg(m_port).arg(lastLines(log));
            stopServerProcesses();
            return false;
        }
        // Also notices at once that it ended.
        m_server->waitForFinished(20);
    }
}

bool ShareVolume::mount(QString *error)
{
    const QString log = m_workDir + QStringLiteral("/sshfs.log");
    m_client = std::make_unique<QProcess>();
    m_client->setStandardInputFile(QProcess::nullDevice());
    m_client->setStandardOutputFile(log, QIODevice::Append);
    m_client->setStandardErrorFile(log, QIODevice::Append);
    // In the foreground, so that its process is this one; "reconnect" makes it find a server that came back.
    m_client->start(SystemTool::path(QStringLiteral("sshfs")),
        { userName() + QStringLiteral("@127.0.0.1:") + m_served, m_mountPoint, QStringLiteral("-f"),
            QStringLiteral("-F"), m_clientConfig, QStringLiteral("-o"), QStringLiteral("reconnect") });
    if (!m_client->waitForStarted(readyTimeoutMs)) {
        *error = QStringLiteral("sshfs does not start");
        return false;
    }
    if (!writeFile(m_clientPidFile, QByteArray::number(m_client->processId()) + '\n', error))
        return false;
    QDeadlineTimer deadline(readyTimeoutMs);
    while (!mounted()) {
        if (m_client->state() == QProcess::NotRunning || deadline.hasExpired()) {
            *error = QStringLiteral("sshfs does not mount %1 (%2)").arg(m_mountPoint, lastLines(log));
            stopClient();
            return false;
        }
        m_client->waitForFinished(20);
    }
    // sshfs mounts before it has logged in, and gives up afterwards when the server refuses it (a host key that is
    // not the known one, say): the share is there once its root answers.
    struct stat point
    {
    };
    struct stat parent
    {
    };
    if (::stat(QFile::encodeName(m_mountPoint).constData(), &point) != 0
        || ::stat(QFile::encodeName(m_workDir).constData(), &parent) != 0 || point.st_dev == parent.st_dev) {
        const QString said = QString::fromLocal8Bit(std::strerror(errno));
        m_client->waitForFinished(100);
        *error = QStringLiteral("sshfs does not serve %1 (%2; %3)").arg(m_mountPoint, said, lastLines(log));
        stopClient();
        SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
        return false;
    }
    return true;
}

bool ShareVolume::mounted() const
{
    // Read from the mount table rather than by looking at the mount point, which blocks while the share hangs.
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        const int separator = fields.indexOf("-");
        if (fields.size() > 4 && separator > 4 && separator + 1 < fields.size()
            && unescapeMountField(fields.at(4)) == m_mountPoint && fields.at(separator + 1) == "fuse.sshfs")
            return true;
    }
    return false;
}

bool ShareVolume::dropClient(QString *error)
{
    if (!m_client || m_client->state() == QProcess::NotRunning) {
        *error = QStringLiteral("no sshfs process serves ") + m_mountPoint;
        return false;
    }
    stopClient();
    QDeadlineTimer deadline(goneTimeoutMs);
    struct stat point
    {
    };
    while (::stat(QFile::encodeName(m_mountPoint).constData(), &point) == 0 || errno != ENOTCONN) {
        if (deadline.hasExpired()) {
            *error = m_mountPoint + QStringLiteral(" still answers after its sshfs process was killed");
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

void ShareVolume::stopClient()
{
    if (!m_client || m_client->state() == QProcess::NotRunning)
        return;
    // Its ssh goes with it: a stopped sshfs is killed as well, and the calls waiting for it fail at once.
    killAndWait(processTree(m_client->processId()));
    m_client->waitForFinished(goneTimeoutMs);
}

bool ShareVolume::stopServer(QString *error)
{
    if (!m_server || m_server->state() == QProcess::NotRunning) {
        *error = QStringLiteral("the share's server is not running");
        return false;
    }
    stopServerProcesses();
    if (m_server->state() != QProcess::NotRunning) {
        *error = QStringLiteral("the share's server does not go away");
        return false;
    }
    return true;
}

void ShareVolume::stopServerProcesses()
{
    if (!m_server || m_server->state() == QProcess::NotRunning)
        return;
    // The listener and each connection's own processes, which would otherwise serve the share on.
    killAndWait(processTree(m_server->processId()));
    m_server->waitForFinished(goneTimeoutMs);
}

bool ShareVolume::hang(QString *error)
{
    if (!m_client || m_client->state() == QProcess::NotRunning || ::kill(pid_t(m_client->processId()), SIGSTOP) != 0) {
        *error = QStringLiteral("no sshfs process to stop");
        return false;
    }
    QDeadlineTimer deadline(goneTimeoutMs);
    char state = 0;
    while (!processStatus(m_client->processId(), &state) || (state != 'T' && state != 't')) {
        if (deadline.hasExpired()) {
            *error = QStringLiteral("sshfs does not stop");
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

bool ShareVolume::resume(QString *error)
{
    if (!m_client || m_client->state() == QProcess::NotRunning || ::kill(pid_t(m_client->processId()), SIGCONT) != 0) {
        *error = QStringLiteral("no sshfs process to resume");
        return false;
    }
    QDeadlineTimer deadline(goneTimeoutMs);
    char state = 0;
    while (processStatus(m_client->processId(), &state) && (state == 'T' || state == 't')) {
        if (deadline.hasExpired()) {
            *error = QStringLiteral("sshfs does not resume");
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

bool ShareVolume::remount(QString *error)
{
    stopClient();
    if (mounted() && !SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, error))
        return false;
    return mount(error);
}

void ShareVolume::remove()
{
    if (m_lock < 0)
        return;
    if (m_client && m_client->state() != QProcess::NotRunning) {
        // A stopped sshfs is woken first: an unmount must not wait for it. A clean unmount ends it by itself.
        ::kill(pid_t(m_client->processId()), SIGCONT);
        if (SystemTool::run(QStringLiteral("umount"), { m_mountPoint }, nullptr, nullptr))
            m_client->waitForFinished(goneTimeoutMs);
    }
    stopClient();
    if (mounted())
        SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    stopServerProcesses();
    ::close(m_lock);
    m_lock = -1;
}
