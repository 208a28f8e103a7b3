#include "WorkerTrace.h"

#include "CompletionJournal.h"
#include "MThread.h"

#include <QAbstractEventDispatcher>

#include <QFile>
#include <QMutex>
#include <QThread>

#include <chrono>
#include <vector>

namespace {

struct Mark
{
    qint64 ns;
    quintptr thread;
    QString label;
};

struct Trace
{
    QMutex mutex;
    std::vector<Mark> marks;
    QtMessageHandler logHandler = nullptr;
};

Trace &trace()
{
    static Trace value;
    return value;
}

void mark(const QString &label)
{
    const qint64 ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    Trace &state = trace();
    QMutexLocker locker(&state.mutex);
    state.marks.push_back({ ns, quintptr(QThread::currentThreadId()), label });
}

// A string field of the log line's JSON, as written (escapes kept); empty when it is not there. Runs for every log
// line of every thread while the batch is measured, so it searches rather than compiling a pattern each time.
QString field(const QString &message, const QString &name)
{
    const QString opening = QLatin1Char('"') + name + QLatin1String("\":\"");
    const int start = message.indexOf(opening);
    if (start < 0)
        return QString();
    const int valueStart = start + opening.size();
    const int end = message.indexOf(QLatin1Char('"'), valueStart);
    return end < 0 ? QString() : message.mid(valueStart, end - valueStart);
}

// The event's name, with the service path's last part for a request and the file for a download event.
QString labelOf(const QString &message)
{
    const QString event = field(message, QStringLiteral("event"));
    if (event.isEmpty())
        return QString();
    if (event.startsWith(QLatin1String("http.")))
        return event + QLatin1Char(' ') + field(message, QStringLiteral("url")).section(QLatin1Char('/'), -1);
    if (event.startsWith(QLatin1String("download.")))
        return event + QLatin1Char(' ') + field(message, QStringLiteral("photoId")) + QLatin1Char('/')
            + field(message, QStringLiteral("downloadType"));
    return event;
}

void logHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString label = labelOf(message);
    if (!label.isEmpty())
        mark(label);
    trace().logHandler(type, context, message);
}

QString at(const QPoint &position)
{
    return QStringLiteral("%1,%2").arg(position.x()).arg(position.y());
}

} // namespace

void WorkerTrace::install(MThread *worker)
{
    trace().logHandler = qInstallMessageHandler(&logHandler);
    CompletionJournal::setWriteObserverForTesting(
        [](bool ended) { mark(ended ? QStringLiteral("journal.written") : QStringLiteral("journal.write")); });
    // When the worker's thread waits in its event loop for results and answers, and when it wakes.
    QMetaObject::invokeMethod(
        worker,
        []() {
            QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
            QObject::connect(
                dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                []() { mark(QStringLiteral("block")); }, Qt::DirectConnection);
            QObject::connect(
                dispatcher, &QAbstractEventDispatcher::awake, dispatcher, []() { mark(QStringLiteral("awake")); },
                Qt::DirectConnection);
        },
        Qt::BlockingQueuedConnection);
    // Direct: the mark is taken on the emitting thread at the moment of the emission.
    QObject::connect(
        worker, &MThread::downloadTransferStarted, worker,
        [](bool original, const QPoint &position) {
            mark(QStringLiteral("transferStarted ") + at(position) + (original ? " original" : " live"));
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &MThread::downloadTransferEnded, worker,
        [](bool, bool original, qlonglong, const QDateTime &, const QPoint &position) {
            mark(QStringLiteral("transferEnded ") + at(position) + (original ? " original" : " live"));
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &MThread::downloadPhotoFinished, worker,
        [](const QPoint &position) { mark(QStringLiteral("photoFinished ") + at(position)); }, Qt::DirectConnection);
}

bool WorkerTrace::write(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    Trace &state = trace();
    QMutexLocker locker(&state.mutex);
    for (const Mark &entry : state.marks)
        file.write(QStringLiteral("%1 %2 %3\n").arg(entry.ns).arg(entry.thread).arg(entry.label).toUtf8());
    return file.flush();
}
