#pragma once

#include <QString>

// Per-user folders the program opens or writes besides its settings and log.
class UserFolders
{
public:
    // The system's crash and diagnostic reports: the home folder + "/Library/Logs/DiagnosticReports".
    static QString diagnosticReportsFolder();

    // The program's cache folder: the home folder + "/Library/Caches/Glimtide" on macOS, elsewhere the per-user
    // cache folder ($XDG_CACHE_HOME, else the home folder + "/.cache") + "/Glimtide".
    static QString cacheFolder();
};
