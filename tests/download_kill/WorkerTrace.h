#pragma once

#include <QString>

class MThread;

// Marks the download worker's steps with the monotonic clock in nanoseconds and the thread that took them: every
// structured log event as it is logged, the worker's transfer and photo signals as they are emitted, every write of
// the completion journal, and when the worker's thread blocks in its event loop and wakes. The
// download benchmark reads them to tell where a batch's time goes per photo; the log's own timestamps are only
// milliseconds. Marks are kept in memory and written once, at the end.
class WorkerTrace
{
public:
    // Call after the log's handler is installed and before the worker starts.
    static void install(MThread *worker);
    // One line per mark: nanoseconds, thread, label. False when the file cannot be written.
    static bool write(const QString &path);
};
