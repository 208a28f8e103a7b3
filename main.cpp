#include "AppStartup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Both take effect only before the application object exists.
    AppStartup::prepareProcess();
    QApplication application(argc, argv);
    return AppStartup::run();
}
