#include "ComSig.h"

QMutex ComSig::m_lock;
std::atomic<ComSig *> ComSig::m_instance{nullptr};

ComSig::ComSig(QObject *parent) : QObject(parent) { }

ComSig *ComSig::getInstance()
{
    ComSig *hub = m_instance.load(std::memory_order_acquire);
    if (hub)
        return hub;
    QMutexLocker locker(&m_lock);
    hub = m_instance.load(std::memory_order_relaxed);
    if (!hub) {
        hub = new ComSig;
        m_instance.store(hub, std::memory_order_release);
    }
    return hub;
}
