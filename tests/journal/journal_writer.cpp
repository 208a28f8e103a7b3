// A batch's use of the completion journal as a program of its own, for the tests that kill it or need a second
// process on the same journal.
//
//   journal_writer <journal> churn   opens the journal again and again and writes and removes records until killed
//   journal_writer <journal> write   opens the journal once and writes and removes records until killed
//   journal_writer <journal> hold    opens the journal once and keeps it open until killed
//   journal_writer <journal> import  opens the journal and stops, until killed, right after the open's write is on the
//                                    disk: an earlier INI journal beside it is carried over, not yet moved aside
//
// It prints "open" once its first open succeeded ("written" once the import mode's write is done). Record i is
// JournalRecords' record i.

#include "CompletionJournal.h"
#include "JournalRecords.h"
#include "OssCompletion.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[1]);
    const QByteArray mode = argv[2];

    if (mode == "import") {
        CompletionJournal::setWriteObserverForTesting([](bool ended) {
            if (!ended)
                return;
            std::puts("written");
            std::fflush(stdout);
            for (;;)
                QThread::sleep(1);
        });
    }

    bool announced = false;
    for (int i = 0;; ++i) {
        CompletionJournal journal(path);
        if (!journal.open())
            return 1;
        if (!announced) {
            std::puts("open");
            std::fflush(stdout);
            announced = true;
        }
        if (mode == "hold") {
            for (;;)
                QThread::sleep(1);
        }
        for (int j = 0; mode == "write" || j < 4; ++j, ++i) {
            if (!OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)))
                return 1;
            if (i % 3 == 1 && !OssDownload::saveCompletion(journal, JournalRecords::key(i - 1), CompletionRecord()))
                return 1;
        }
    }
}
