#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

// One download batch as the download runner (tests/download_kill) reported it in its JSON lines: where its lines
// begin and end, the error-list messages raised while it ran, and what it reported at its end.
struct RunnerBatch
{
    int startLine = -1;
    int endLine = -1; // -1 while it has not ended
    bool allFinished = false;
    int filesSaved = 0; // by this batch
    QStringList messages;

    bool ended() const { return endLine >= 0; }

    // The batches of the runner's lines, in order.
    static QVector<RunnerBatch> of(const QVector<QJsonObject> &output);
    // The lines as the runner wrote them, one a line, for a failing test to show.
    static QString describe(const QVector<QJsonObject> &output);
};
