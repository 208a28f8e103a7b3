#include "SettingsStore.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void threadsWritingAtOnceLoseNothing();
};

// The interface thread and both workers write the one store; every write must reach the file, also when the
// threads never run an event loop and nobody syncs before another store reads the file.
void TestSettingsStore::threadsWritingAtOnceLoseNothing()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.ini"));
    SettingsStore store(file, QSettings::IniFormat);

    constexpr int threads = 3;
    constexpr int keysPerThread = 60;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([&store, t]() {
            for (int i = 0; i < keysPerThread; ++i) {
                store.setValue(QStringLiteral("/album/t%1/k%2").arg(t).arg(i), i);
                QCOMPARE(store.value(QStringLiteral("/album/t%1/k%2").arg(t).arg(i)).toInt(), i);
            }
            store.remove(QStringLiteral("/album/t%1/k0").arg(t));
        }));
        workers.back()->start();
    }
    for (auto &worker : workers)
        QVERIFY(worker->wait(60000));

    QCOMPARE(store.status(), QSettings::NoError);
    const SettingsStore reader(file, QSettings::IniFormat);
    QCOMPARE(reader.allKeys().size(), threads * (keysPerThread - 1));
    QVERIFY(!reader.contains(QStringLiteral("/album/t1/k0")));
    QCOMPARE(reader.value(QStringLiteral("/album/t2/k59")).toInt(), 59);
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_SettingsStore.moc"
