#include "LogCapture.h"

#include <QJsonDocument>
#include <QMutex>

namespace {

struct Store
{
    QMutex mutex;
    QVector<LogCapture::Line> all;
    int windowStart = 0;
};

Store &store()
{
    static Store value;
    return value;
}

void record(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    Store &s = store();
    QMutexLocker locker(&s.mutex);
    s.all.append({ type, text });
}

} // namespace

void LogCapture::install()
{
    qInstallMessageHandler(&record);
}

void LogCapture::clear()
{
    Store &s = store();
    QMutexLocker locker(&s.mutex);
    s.windowStart = s.all.size();
}

QVector<LogCapture::Line> LogCapture::lines()
{
    Store &s = store();
    QMutexLocker locker(&s.mutex);
    return s.all.mid(s.windowStart);
}

QVector<LogCapture::Line> LogCapture::everything()
{
    Store &s = store();
    QMutexLocker locker(&s.mutex);
    return s.all;
}

QVector<LogCapture::Event> LogCapture::events(const QString &name)
{
    QVector<Event> result;
    for (const Line &line : lines()) {
        if (!line.text.startsWith(QLatin1Char('{')))
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line.text.toUtf8()).object();
        if (object.value(QStringLiteral("event")).toString() == name)
            result.append({ object, line.type == QtWarningMsg });
    }
    return result;
}

bool LogCapture::contains(QtMsgType type, const QString &text)
{
    for (const Line &line : lines()) {
        if (line.type == type && line.text == text)
            return true;
    }
    return false;
}
