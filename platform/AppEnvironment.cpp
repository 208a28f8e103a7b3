#include "AppEnvironment.h"

#include <QApplication>
#include <QtGlobal>

void AppEnvironment::prepareProcess()
{
#ifdef Q_OS_MACOS
    qputenv("QT_MEDIA_BACKEND", "darwin");
#endif
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
}

bool AppEnvironment::hasSystemMenuBar()
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}
