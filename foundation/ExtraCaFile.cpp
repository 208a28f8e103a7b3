#include "ExtraCaFile.h"

#include <QMutex>
#include <QMutexLocker>

#ifndef GLIMTIDE_EXTRA_CA_FILE
#define GLIMTIDE_EXTRA_CA_FILE ""
#endif

namespace {

// The workers read it as they build their storage clients while a test may set it on its own thread.
struct Setting
{
    QMutex mutex;
    QString path = QStringLiteral(GLIMTIDE_EXTRA_CA_FILE);
};

Setting &setting()
{
    static Setting value;
    return value;
}

} // namespace

QString ExtraCaFile::path()
{
    Setting &current = setting();
    QMutexLocker locker(&current.mutex);
    return current.path;
}

void ExtraCaFile::setPathForTesting(const QString &path)
{
    Setting &current = setting();
    QMutexLocker locker(&current.mutex);
    current.path = path;
}
