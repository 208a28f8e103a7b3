/*
 * Hands the thread object to an upload batch and makes 32-digit hexadecimal identifiers.
 */
#include "MThread.h"

#include "UploadBatch.h"

#include <QUuid>

bool MThread::processUploadBatch()
{
    return UploadBatch(*this).run();
}

QString MThread::generateGuid32()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}
