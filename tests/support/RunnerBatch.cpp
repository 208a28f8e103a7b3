/*
 * Folds the runner's event lines into one record per batch_started event. Later events fill in the
 * newest record, and an error or an end that comes before the first start is dropped.
 */
#include "RunnerBatch.h"

#include <QJsonDocument>

QVector<RunnerBatch> RunnerBatch::of(const QVector<QJsonObject> &output)
{
    QVector<RunnerBatch> batches;
    int savedBefore = 0;
    for (int i = 0; i < output.size(); ++i) {
        const QJsonObject &line = output.at(i);
        const QString event = line.value(QStringLiteral("event")).toString();
        if (event == QLatin1String("batch_started")) {
            batches.append(RunnerBatch());
            batches.last().startLine = i;
        } else if (event == QLatin1String("error_message") && !batches.isEmpty()) {
            batches.last().messages << line.value(QStringLiteral("text")).toString();
        } else if (event == QLatin1String("batch_finished") && !batches.isEmpty()) {
            const int saved = line.value(QStringLiteral("filesSaved")).toInt();
            batches.last().endLine = i;
            batches.last().allFinished = line.value(QStringLiteral("allFinished")).toBool();
            // The event's filesSaved is taken as a running total, so a batch's share is the
            // difference from the last end: totals of 3 and then 5 give 3 and 2. A batch without
            // an end leaves savedBefore as it was.
            batches.last().filesSaved = saved - savedBefore;
            savedBefore = saved;
        }
    }
    return batches;
}

QString RunnerBatch::describe(const QVector<QJsonObject> &output)
{
    QStringList texts;
    for (const QJsonObject &line : output)
        texts << QString::fromUtf8(QJsonDocument(line).toJson(QJsonDocument::Compact));
    return texts.join(QLatin1Char('\n'));
}
