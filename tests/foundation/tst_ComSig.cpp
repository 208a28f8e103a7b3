#include "ComSig.h"

#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

class TestComSig : public QObject
{
    Q_OBJECT

private slots:
    void concurrentFirstUseCreatesOneHub();
};

void TestComSig::concurrentFirstUseCreatesOneHub()
{
    constexpr int threads = 8;
    std::vector<ComSig *> seen(threads, nullptr);
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(QThread::create([&seen, t]() { seen[t] = ComSig::getInstance(); }));
    for (auto &worker : workers)
        worker->start();
    for (auto &worker : workers)
        QVERIFY(worker->wait(10000));
    for (ComSig *hub : seen)
        QCOMPARE(hub, ComSig::getInstance());
}

QTEST_GUILESS_MAIN(TestComSig)
#include "tst_ComSig.moc"
