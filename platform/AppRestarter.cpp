#include "AppRestarter.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

namespace {

struct RestartState
{
    bool started = false;
    AppRestarter::Starter starter;
};

// Touched on the interface thread only.
RestartState &state()
{
    static RestartState value;
    return value;
}

} // namespace

bool AppRestarter::startNewInstance()
{
    RestartState &restart = state();
    if (restart.started) {
        qWarning("A new instance was already started by this process; no further one is started");
        return false;
    }
    restart.started = true;

    const QString program = QCoreApplication::applicationFilePath();
    const QString folder = QFileInfo(program).absolutePath();
    const bool started
        = restart.starter ? restart.starter(program, folder) : QProcess::startDetached(program, QStringList(), folder);
    if (!started)
        qWarning("The new instance of the program could not be started");
    return started;
}

void AppRestarter::setStarterForTesting(Starter starter)
{
    state().starter = std::move(starter);
    state().started = false;
}
