#pragma once

#include <QMutex>
#include <atomic>
#include <QObject>
#include <QString>

// The process-wide hub that carries error texts for the error list and the service's end of a session to the
// main window, from whichever thread noticed them.
class ComSig : public QObject
{
    Q_OBJECT
public:
    static ComSig *getInstance();

signals:
    void sigErrorMsg(const QString &message);
    void sigErrorTip(const QString &message);

private:
    explicit ComSig(QObject *parent = nullptr);

    static QMutex m_lock;
    static std::atomic<ComSig *> m_instance;
};
