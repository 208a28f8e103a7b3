#include "InotifyFolderWatch.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

namespace {

// Writes are told as they happen (IN_MODIFY) and when their writer closes the file (IN_CLOSE_WRITE); a copy that sets
// the times back is told by IN_ATTRIB. A file removed while still open tells nothing more (IN_EXCL_UNLINK).
constexpr uint32_t watchedEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO
    | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Room for many events per read; one event with the longest name fits in far less.
constexpr int bufferBytes = 64 * 1024;

} // namespace

InotifyFolderWatch *InotifyFolderWatch::create(QObject *parent)
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return nullptr;
    return new InotifyFolderWatch(fd, parent);
}

InotifyFolderWatch::InotifyFolderWatch(int fd, QObject *parent)
    : FolderWatch(parent)
    , m_fd(fd)
    , m_notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this))
    , m_buffer(bufferBytes, Qt::Uninitialized)
{
    connect(m_notifier, &QSocketNotifier::activated, this, &InotifyFolderWatch::eventsWaiting);
}

InotifyFolderWatch::~InotifyFolderWatch()
{
    // The notifier goes before its descriptor.
    delete m_notifier;
    ::close(m_fd);
}

bool InotifyFolderWatch::watch(const QString &folder)
{
    unwatch();
    m_wd = ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), watchedEvents);
    // A watch begun anew tells of its first change, whatever was told before and not taken.
    m_notifier->setEnabled(true);
    return m_wd >= 0;
}

void InotifyFolderWatch::unwatch()
{
    // Events of the watch still in the queue carry its number, which no later watch of this instance gets again.
    if (m_wd >= 0)
        ::inotify_rm_watch(m_fd, m_wd);
    m_wd = -1;
    m_changes = Changes();
    m_named.clear();
}

bool InotifyFolderWatch::watching()
{
    // What is read here is told as the queue would have told it.
    if (readEvents() && m_notifier->isEnabled())
        eventsWaiting();
    return m_wd >= 0;
}

FolderWatch::Changes InotifyFolderWatch::takeChanges()
{
    readEvents();
    Changes taken = std::move(m_changes);
    m_changes = Changes();
    m_named.clear();
    // Told again when the next event comes, or at once when one came meanwhile.
    m_notifier->setEnabled(true);
    return taken;
}

void InotifyFolderWatch::eventsWaiting()
{
    // The events stay in the queue until they are taken: this thread is not woken for each of them.
    m_notifier->setEnabled(false);
    emit changesWaiting();
}

bool InotifyFolderWatch::readEvents()
{
    bool read = false;
    for (;;) {
        const ssize_t got = ::read(m_fd, m_buffer.data(), size_t(m_buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return read;
        read = true;
        for (qsizetype at = 0; at + qsizetype(sizeof(inotify_event)) <= got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(m_buffer.constData() + at);
            at += qsizetype(sizeof(inotify_event)) + qsizetype(event->len);
            // The queue was full: events were lost.
            if (event->mask & IN_Q_OVERFLOW) {
                m_changes.unnamed = true;
                continue;
            }
            if (m_wd < 0 || event->wd != m_wd)
                continue;
            // The folder itself was removed, unmounted or moved away: what its name leads to now is another folder,
            // or none.
            if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                ::inotify_rm_watch(m_fd, m_wd);
                m_wd = -1;
                m_changes.unnamed = true;
                continue;
            }
            if (event->len == 0)
                continue;
            const QByteArray name(event->name);
            if (!m_named.contains(name)) {
                m_named.insert(name);
                m_changes.names << QFile::decodeName(name);
            }
        }
    }
}
