/*
 * Silences Qt's log and creates the core application once per process, and turns a failed property
 * into an abort.
 */
#include "FuzzSupport.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <cstdio>

namespace FuzzSupport {

void prepare()
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // QCoreApplication keeps a reference to argc, so these must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
}

void fail(const char *what)
{
    std::fprintf(stderr, "property does not hold: %s\n", what);
    std::abort();
}

} // namespace FuzzSupport
