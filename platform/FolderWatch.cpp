#include "FolderWatch.h"

#include "EntriesFolderWatch.h"

#ifdef Q_OS_LINUX
#include "InotifyFolderWatch.h"
#endif

namespace {
bool entriesOnly = false;
}

FolderWatch *FolderWatch::create(QObject *parent)
{
#ifdef Q_OS_LINUX
    // Without an inotify instance of its own (the user's limit reached), Qt's watch still tells of entries, polling
    // the folder when it must.
    if (!entriesOnly) {
        if (FolderWatch *watch = InotifyFolderWatch::create(parent))
            return watch;
    }
#endif
    return new EntriesFolderWatch(parent);
}

void FolderWatch::useEntriesOnlyForTesting(bool value)
{
    entriesOnly = value;
}
