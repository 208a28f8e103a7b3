#pragma once

#include "FileLook.h"

#include <QHash>
#include <QSet>
#include <QString>

// Whether a file of the retouched-photo folder is whole: nothing has written to it for the settle interval. An editor
// exporting a large file, or a copy to a slow drive or share, writes for seconds, and a file taken meanwhile would be
// published cut off. The modification time alone cannot tell, since a copy may keep the original's: where the file
// system keeps the change time, that decides; elsewhere the file must show the same size and times at two looks a
// settle interval apart, or further apart than its volume's caches live where a look may come from them. An empty
// file is never settled (an editor creates the file before it writes it).
//
// The looks are remembered from batch to batch, so one object serves all batches of the upload worker, on its thread.
class SettleJudgment
{
public:
    // How long nothing may have written to a file before it is taken.
    static int intervalMs();

    // Judges the file at path by a look taken now, and remembers the look for a later judgment.
    bool settled(const QString &path, const FileLook &look);
    // Forgets the files no longer in the folder.
    void keepOnly(const QSet<QString> &paths);

private:
    struct Seen
    {
        FileLook look;
        // When the file was first seen as it is now (monotonic milliseconds).
        qint64 sinceMs = 0;
    };
    QHash<QString, Seen> m_seen;
};
