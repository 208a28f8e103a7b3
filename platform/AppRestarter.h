#pragma once

#include <QString>
#include <functional>

// Starts a new, detached instance of the program: its own executable, without arguments, in the executable's
// folder. A process does this at most once, so a run of session-ending notices can never start a chain of
// instances.
class AppRestarter
{
public:
    // False when this process already started an instance or the start failed.
    static bool startNewInstance();

    // Tests see what would be started instead of a new process; an empty function restores the real start.
    // Either call also forgets an earlier start, so that each test begins with none.
    using Starter = std::function<bool(const QString &program, const QString &workingDirectory)>;
    static void setStarterForTesting(Starter starter);
};
