#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The stand-in image editor of tests/peers/editor.py as a child process: it appends bytes to a file, pauses with the
// file open for writing, then writes the rest and closes it. Driven through plain pipes, so that any thread of a test
// may start, wait for and resume it (a handler running inside a batch on the worker's thread, say). Killed, should it
// still run, when the object dies.
class EditorProcess
{
public:
    EditorProcess() = default;
    ~EditorProcess();

    EditorProcess(const EditorProcess &) = delete;
    EditorProcess &operator=(const EditorProcess &) = delete;

    // Starts the editor on target with the bytes to append: the first `first` of them before the pause, the rest
    // after it. The pause lasts pauseMs, or, when that is negative, until resume(). Returns once the process runs,
    // without waiting for it to open the file (waitHeld does).
    bool start(const QString &target, const QByteArray &content, qint64 first, int pauseMs = -1);
    // Waits until the file is open and its first part written.
    bool waitHeld(int timeoutMs = 30000);
    // Ends a pause that waits for it.
    bool resume();
    // Waits until the rest is written, the file closed and the process ended.
    bool waitClosed(int timeoutMs = 30000);

private:
    bool waitForLine(const QByteArray &line, int timeoutMs);

    QString m_sourceFile;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    QByteArray m_read;
};
