#pragma once

#include <QString>

#include <memory>

class QProcess;

// A real network share for a test, as retouchers keep their photo folders on a NAS: an SSH server of the test's own
// (Debian's sshd, on 127.0.0.1 at a free port, with a host key, a client key and a configuration made in the working
// folder) serves a folder of the working folder, and sshfs mounts it through FUSE. The client checks the server's
// key against a known_hosts file written from it, and keeps the connection under watch (keep-alives every second,
// reconnection on demand), so that a share whose server went away fails its calls in bounded time, as a NAS does.
//
// The share can drop (the sshfs process is killed: the mount answers "Transport endpoint is not connected"), lose
// its server (sshd and its sessions are killed: every call fails until the server is back, then sshfs reconnects by
// itself), or hang (sshfs is stopped: every call on the mount blocks until it is resumed, as on a server asleep).
//
// It is always taken down again: by the destructor, and, should the test be killed or time out, by a guard started
// beside it that waits for the test's lock on a file to go, then kills the file-system process (stopped or not),
// unmounts lazily and kills the server.
class ShareVolume
{
public:
    // Text that a test prints when it cannot have a share; ctest reports such a test as skipped.
    static QString unavailablePrefix() { return QStringLiteral("network share unavailable: "); }

    // Empty when this machine can serve and mount a share; otherwise why not, in a few words.
    static QString unavailableReason();

    // Whether a test may be skipped for a machine that cannot mount: not where volumes are required
    // (GLIMTIDE_REQUIRE_VOLUMES set, as CI does, whose machines can mount). A set-up that fails on a machine that
    // can mount is never a reason to skip.
    static bool skipAllowed();
    // What a test prints when it fails for want of a share where one is required, or when the set-up failed.
    static QString requiredPrefix() { return QStringLiteral("network share required, none here: "); }
    static QString setUpFailedPrefix() { return QStringLiteral("network share set-up failed: "); }

    explicit ShareVolume(const QString &workDir);
    ~ShareVolume();

    ShareVolume(const ShareVolume &) = delete;
    ShareVolume &operator=(const ShareVolume &) = delete;

    // Makes the keys and configurations, starts the server and mounts its folder; false with error set when any
    // step is refused.
    bool create(QString *error);

    // Where the share is mounted: what the program is given.
    QString mountPoint() const { return m_mountPoint; }
    // The folder the server serves: what is really on the share, which a test may read whatever the mount's state
    // (it never blocks, even while the share hangs).
    QString servedFolder() const { return m_served; }

    // Kills the sshfs process, as when the share's connection is lost for good: the mount point fails every access.
    bool dropClient(QString *error);

    // Kills the server and its sessions: the share drops, and every call fails until startServer() brings the server
    // back on the same port, where sshfs finds it again by itself.
    bool stopServer(QString *error);
    bool startServer(QString *error);

    // Stops the sshfs process: every call on the mount blocks, as on a server that sleeps. A test must not touch the
    // mount itself until resume().
    bool hang(QString *error);
    bool resume(QString *error);

    // Takes a dropped share's dead mount away and mounts the served folder anew.
    bool remount(QString *error);

    // Unmounts and stops everything; also done by the destructor.
    void remove();

private:
    bool writeFiles(QString *error);
    bool mount(QString *error);
    void stopClient();
    void stopServerProcesses();
    bool mounted() const;

    const QString m_workDir;
    const QString m_served;
    const QString m_mountPoint;
    const QString m_serverConfig;
    const QString m_clientConfig;
    const QString m_serverPidFile;
    const QString m_clientPidFile;
    int m_port = 0;
    int m_lock = -1;
    std::unique_ptr<QProcess> m_server;
    std::unique_ptr<QProcess> m_client;
};
