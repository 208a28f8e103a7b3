#pragma once

#include "CompletionRecord.h"

#include <QString>

// Keys and records of pending files as the batches write them, numbered: downloads and uploads in turn (or of the
// kind given), digests that hold every byte value between them, object keys with what the settings class quotes
// and escapes, uploads at every step.
namespace JournalRecords {

QString key(int i, const QString &kind = QString());
CompletionRecord record(int i, const QString &kind = QString());

} // namespace JournalRecords
