#include "MThread.h"

// The upload batch. Until its body lands, a batch ends early without touching a file, as a batch that cannot
// open its journal does.
bool MThread::processUploadBatch()
{
    qWarning("MThread::processUploadBatch: the upload batch is not available in this build");
    return false;
}
