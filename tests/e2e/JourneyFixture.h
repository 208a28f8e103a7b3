#pragma once

#include "StandIns.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class AppJourney;
class QProcess;

// What every journey test needs: a home folder of its own, the program's seams answered as a retoucher would
// answer them, the stand-in service and storage, and the checks of what the journey left behind. Its checks use
// QtTest's macros, so the caller looks at QTest::currentTestFailed() afterwards.
//
// The program builds its main window once per process, and the request channels of its worker threads belong to
// the threads that first used them: one process runs the start-up with its workers once. A journey that needs the
// program again (a restart, a kill) runs the new instance as the journey driver, a child process with this home.
class JourneyFixture
{
public:
    JourneyFixture();
    ~JourneyFixture();

    // The environment, the seams and the stand-ins.
    void setUp();

    // Fills the stand-ins for one journey and makes its two folders, with the retouched files in place: in a
    // folder named after tag under base (a drive the journey brings), else in the fixture's own working folder.
    void prepare(const QString &tag, int albumCount, int photosPerAlbum, const QString &base = QString());

    // Runs the program's start-up in this process with scenario called from its event loop. A failing scenario
    // ends the run with 98; one that does not end it is stopped after limitMs with 97.
    int runProgram(const std::function<void(AppJourney &journey)> &scenario, int limitMs = 120000);

    // Starts the journey driver (the program in a child process with this home) and waits until it has started
    // the work.
    void startDriver(QProcess &driver);
    // Tells a started driver to stop the work, log out and end; waits for its end.
    void stopDriver(QProcess &driver);

    // Waits until every file of the added albums is downloaded and acknowledged and every eligible retouched file
    // is uploaded, acknowledged and archived.
    void waitForDelivery();
    QString deliveryProblem() const;

    // The keys the completion journal of this home still holds.
    QStringList journalKeys() const;
    // Staged files left in the download root.
    QStringList stagedFiles() const;

    // The log of this home: the events of a whole journey are there, with pseudonymous ids only, and no secret of
    // the stand-ins, no storage error text and no phone number in any event. accountId is the expected id of the
    // account, or empty when the log was written by other processes (each draws its own salt).
    void auditLog(const QStringList &expectedEvents, const QString &accountId) const;
    QByteArray log() const;

    // The events every journey from the login to the logout logs.
    static QStringList journeyEvents();

    StandIns &peers() { return *m_peers; }
    QString home() const { return m_home.path(); }
    QString downloadRoot() const { return m_downloadRoot; }
    QString retouchedFolder() const { return m_retouched; }

    QStringList boxes;
    int restarts = 0;
    int sounds = 0;

private:
    QString settingsFile() const;

    QTemporaryDir m_home;
    QTemporaryDir m_work;
    std::unique_ptr<StandIns> m_peers;
    QString m_downloadRoot;
    QString m_retouched;
};
