#include "AppStartup.h"
#include "CommandLine.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // --version and --help end the process here, before anything of the program starts.
    CommandLine::answerIfAsked(argc, argv);

    // Both take effect only before the application object exists.
    AppStartup::prepareProcess();
    QApplication application(argc, argv);
    return AppStartup::run();
}
