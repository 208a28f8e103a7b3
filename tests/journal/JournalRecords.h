#pragma once

#include "CompletionRecord.h"

#include <QByteArray>
#include <QString>

// Keys and records of pending files as the batches write them, numbered: downloads and uploads in turn (or of the
// kind given), digests that hold every byte value between them, object keys with what the settings class quotes
// and escapes, uploads at every step.
namespace JournalRecords {

QString key(int i, const QString &kind = QString());
CompletionRecord record(int i, const QString &kind = QString());

// The text an earlier version's INI journal of the records 0 to records - 1 holds.
QByteArray earlierJournal(int records);

} // namespace JournalRecords
