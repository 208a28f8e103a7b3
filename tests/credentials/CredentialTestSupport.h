#pragma once

#include "MThread.h"
#include "PeerProcess.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QVector>

#include <utility>

// Runs f on the worker's own thread, where its credential calls belong, and waits for its result.
template <typename F> auto onWorkerThread(MThread *worker, F f) -> decltype(f())
{
    decltype(f()) result {};
    QMetaObject::invokeMethod(
        worker, [&result, &f]() { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

// The bodies of the requests the stand-in service received for path, oldest first.
inline QVector<QJsonObject> requestBodies(const PeerProcess &service, const QString &path)
{
    QVector<QJsonObject> bodies;
    for (const QJsonValue &request : service.control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() == path)
            bodies.append(object.value(QStringLiteral("body")).toObject());
    }
    return bodies;
}

inline QByteArray tokenDigestOf(const QString &token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256);
}
