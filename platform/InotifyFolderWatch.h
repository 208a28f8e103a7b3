#pragma once

#include "FolderWatch.h"

#include <QByteArray>
#include <QSet>

class QSocketNotifier;

// The folder watch of Linux: one inotify watch on the folder, which also tells, by name, of every write into a file
// of the folder and of the close of a file written there. So a writer that pauses with its file open is told each
// time it writes, and once more when it is done, without a watch per file.
//
// Between the first event and the take, the events wait in the kernel's queue, which merges repeats; the queue's
// overflow is told as an unnamed change.
class InotifyFolderWatch : public FolderWatch
{
    Q_OBJECT
public:
    // A watch with an inotify instance of its own; none when the system refuses one.
    static InotifyFolderWatch *create(QObject *parent);
    ~InotifyFolderWatch() override;

    bool watch(const QString &folder) override;
    void unwatch() override;
    bool watching() override;
    Changes takeChanges() override;

private:
    InotifyFolderWatch(int fd, QObject *parent);
    void eventsWaiting();
    // Adds the events waiting in the queue to the changes not taken yet; false when none waited.
    bool readEvents();

    int m_fd = -1;
    int m_wd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_buffer;
    Changes m_changes;
    QSet<QByteArray> m_named;
};
