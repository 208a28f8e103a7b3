#pragma once

#include <QString>
#include <QStringList>

// The system programs the tests on real volumes drive (mount helpers, loop devices, an SSH server), and the guard
// that takes a volume down should the test itself die.
class SystemTool
{
public:
    // The program's path, also where only root's PATH has it; empty when it is not installed.
    static QString path(const QString &name);

    // Runs a program to its end, without input; true when it exits with 0. Its standard output goes to output, and a
    // failure's words (standard error, else the exit) to error; either may be null.
    static bool run(const QString &name, const QStringList &arguments, QString *output, QString *error);

    // Whether the tests on real volumes must have them (GLIMTIDE_REQUIRE_VOLUMES set, as CI does): a machine that
    // cannot mount one then fails such a test instead of skipping it.
    static bool volumesRequired();

    // Takes an exclusive lock on lockFile, held by the returned descriptor for as long as the caller lives, and starts
    // script (sh) detached, away from the test's output, with arguments: a guard that waits for the lock to go and
    // then cleans up. -1 with error set when either fails.
    static int startGuard(
        const QString &lockFile, const char *script, const QStringList &arguments, QString *error);
};
