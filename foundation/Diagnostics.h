#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>
#include <functional>

// The daily log file and structured events. Every message of the program and of Qt goes through one handler
// that writes it as one line into the file of the current local day.
class Diagnostics
{
public:
    static void install();
    static void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static void event(const char *name, QJsonObject object, bool warning = false);
    static QString privateId(const QString &text);
    static QString logDirectory();

    // Tests move the log's clock across midnight; the product always reads the system clock.
    static void setClockForTesting(std::function<QDateTime()> clock);
};
