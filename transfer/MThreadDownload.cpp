#include "MThread.h"

// The download batch. Until its body lands, a batch ends before any transfer the way a batch that cannot keep
// its records does: nothing is fetched, and the main window waits its poll interval before the next round.
bool MThread::processDownloadBatch()
{
    qWarning("MThread::processDownloadBatch: the download batch is not available in this build");
    return finishDownloadBatch(true, "journal_unavailable");
}
