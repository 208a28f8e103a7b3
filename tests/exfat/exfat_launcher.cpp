// Runs a test program with one of its folders on a fresh exFAT volume, and takes the volume down afterwards:
//
//     glimtide_on_exfat --size MIB --env NAME -- PROGRAM [ARGUMENTS...]
//
// NAME is set, in the program's environment, to an empty folder on the volume. The exit status is the program's
// (1 when it crashed). A machine that cannot mount one gets the reason printed after ExfatVolume's prefix, which
// ctest reports as a skipped test, and exit status 0, unless volumes are required; a set-up that fails on a machine
// that can mount fails the test.
#include "ExfatVolume.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("volume size"), QStringLiteral("MiB"));
    const QCommandLineOption env(
        QStringLiteral("env"), QStringLiteral("variable that names the folder"), QStringLiteral("name"));
    parser.addOptions({ size, env });
    parser.addPositionalArgument(QStringLiteral("program"), QStringLiteral("program and its arguments"));
    parser.process(app);
    const QStringList command = parser.positionalArguments();
    if (command.isEmpty() || parser.value(size).toInt() <= 0 || parser.value(env).isEmpty()) {
        std::fputs("glimtide_on_exfat: --size, --env and a program are required\n", stderr);
        return 2;
    }

    const QString unavailable = ExfatVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ExfatVolume::skipAllowed()) {
            std::printf("%s\n", qPrintable(ExfatVolume::requiredPrefix() + unavailable));
            return 1;
        }
        std::printf("%s\n", qPrintable(ExfatVolume::unavailablePrefix() + unavailable));
        return 0;
    }
    QTemporaryDir temp;
    if (!temp.isValid()) {
        std::fputs("glimtide_on_exfat: no temporary folder\n", stderr);
        return 1;
    }
    ExfatVolume volume(temp.path());
    QString error;
    if (!volume.create(qint64(parser.value(size).toInt()) * 1024 * 1024, &error)) {
        std::printf("%s\n", qPrintable(ExfatVolume::setUpFailedPrefix() + error));
        return 1;
    }
    const QString folder = volume.mountPoint() + QStringLiteral("/work");
    if (!QDir().mkpath(folder)) {
        std::fputs("glimtide_on_exfat: cannot make a folder on the volume\n", stderr);
        return 1;
    }
    std::printf("exFAT volume at %s\n", qPrintable(volume.mountPoint()));
    std::fflush(stdout);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(parser.value(env), folder);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(command.constFirst(), command.mid(1));
    if (!program.waitForStarted(60000)) {
        std::fprintf(stderr, "glimtide_on_exfat: cannot start %s\n", qPrintable(command.constFirst()));
        return 1;
    }
    program.waitForFinished(-1);
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : 1;
}
