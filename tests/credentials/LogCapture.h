#pragma once

#include <QJsonObject>
#include <QString>
#include <QVector>
#include <QtGlobal>

// Records every log message of the test process, from every thread, so that tests can read the structured
// events and warnings the code under test writes. Install it once, in initTestCase.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };
    struct Event
    {
        QJsonObject fields;
        bool warning;
    };

    static void install();
    // Forgets the lines seen so far; everything() still returns them.
    static void clear();
    static QVector<Line> lines();
    static QVector<Line> everything();
    // The structured events of that name among lines(), oldest first.
    static QVector<Event> events(const QString &name);
    static bool contains(QtMsgType type, const QString &text);
};
