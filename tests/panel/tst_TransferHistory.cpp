#include "DownloadQueueWidget.h"
#include "DownloadQueueWidgetProbe.h"
#include "FakeTransferWorker.h"
#include "FileRevealer.h"
#include "MessageBoxReader.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

QJsonArray photoPage(int count)
{
    QJsonArray page;
    for (int i = 0; i < count; ++i)
        page.append(QJsonObject { { QStringLiteral("FileName"), QStringLiteral("p%1.jpg").arg(i) } });
    return page;
}

bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("jpeg") == 4;
}

const QDateTime finishedAt(QDate(2025, 3, 4), QTime(13, 5, 9));

} // namespace

class tst_TransferHistory : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void historiesStartWithPlaceholders();
    void historiesKeepTheNewestHundred_data();
    void historiesKeepTheNewestHundred();
    void downloadHistoryRow_data();
    void downloadHistoryRow();
    void menuOnlyForSavedFiles();
    void revealShowsTheSavedFile_data();
    void revealShowsTheSavedFile();
    void revealRefusesWhatIsNoLongerTheSavedFile_data();
    void revealRefusesWhatIsNoLongerTheSavedFile();
    void revealFailureIsReported();
    void uploadBlockFollowsTheWorker();
    void earlierFileOutcomeWhileTheNextGoesUp();
    void logoutEmptiesTheHistories();

private:
    void downloadOne(
        int photoIndex, bool success, const QString &savedPath, qlonglong averageSpeed = 1024, bool original = true);
    QTreeWidgetItem *openMenuOn(int historyRow);

    std::unique_ptr<DownloadQueueWidget> panel;
    std::unique_ptr<DownloadQueueWidgetProbe> probe;
    std::unique_ptr<WorkerThread> worker;
    QStringList revealed;
};

void tst_TransferHistory::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    FileRevealer::setRevealerForTesting([this](const QString &path) {
        revealed << path;
        return true;
    });
}

void tst_TransferHistory::init()
{
    revealed.clear();
    panel = std::make_unique<DownloadQueueWidget>();
    probe = std::make_unique<DownloadQueueWidgetProbe>(*panel);
    worker = std::make_unique<WorkerThread>(*panel);
}

void tst_TransferHistory::cleanup()
{
    worker.reset();
    probe.reset();
    panel.reset();
}

void tst_TransferHistory::downloadOne(
    int photoIndex, bool success, const QString &savedPath, qlonglong averageSpeed, bool original)
{
    worker->run([=](FakeTransferWorker &w) {
        w.downloadPhotoStarted(0, photoIndex);
        w.downloadTransferStarted(original, QPoint(0, photoIndex));
        w.downloadTransferEnded(
            success, original, averageSpeed, finishedAt, QPoint(0, photoIndex), true, savedPath, false);
    });
}

QTreeWidgetItem *tst_TransferHistory::openMenuOn(int historyRow)
{
    QTreeWidget *history = probe->downloadHistory();
    QTreeWidgetItem *row = history->topLevelItem(historyRow);
    emit history->customContextMenuRequested(history->visualItemRect(row).center());
    return row;
}

void tst_TransferHistory::historiesStartWithPlaceholders()
{
    for (QTreeWidget *history : { probe->downloadHistory(), probe->uploadHistory() }) {
        QCOMPARE(history->topLevelItemCount(), 1);
        QVERIFY(history->topLevelItem(0)->isFirstColumnSpanned());
        QCOMPARE(history->topLevelItem(0)->flags(), Qt::ItemIsEnabled);
    }
    QCOMPARE(probe->downloadHistory()->topLevelItem(0)->text(0), QStringLiteral("暂无下载记录"));
    QCOMPARE(probe->uploadHistory()->topLevelItem(0)->text(0), QStringLiteral("暂无上传记录"));
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 0%"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("暂无上传任务"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 0%"));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("暂无下载任务"));
}

void tst_TransferHistory::historiesKeepTheNewestHundred_data()
{
    QTest::addColumn<bool>("uploads");
    QTest::newRow("downloads") << false;
    QTest::newRow("uploads") << true;
}

void tst_TransferHistory::historiesKeepTheNewestHundred()
{
    QFETCH(bool, uploads);
    QTreeWidget *history = uploads ? probe->uploadHistory() : probe->downloadHistory();
    const int placeholderHeight = history->height();
    panel->addAlbum(QStringLiteral("Alb"), photoPage(101));
    worker->run([uploads](FakeTransferWorker &w) {
        for (int i = 0; i < 101; ++i) {
            if (uploads) {
                w.uploadRecord(QStringLiteral("p%1.jpg").arg(i), QStringLiteral("A1"), QStringLiteral("上传成功"), 10,
                    1, finishedAt);
            } else {
                w.downloadPhotoStarted(0, i);
                w.downloadTransferStarted(true, QPoint(0, i));
                w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, i), true, QString(), false);
            }
        }
    });
    QCOMPARE(history->topLevelItemCount(), 100);
    QCOMPARE(history->topLevelItem(0)->text(0), QStringLiteral("p100.jpg"));
    QCOMPARE(history->topLevelItem(99)->text(0), QStringLiteral("p1.jpg"));
    QVERIFY(!history->topLevelItem(0)->isFirstColumnSpanned());
    QVERIFY(history->height() > placeholderHeight);
}

void tst_TransferHistory::downloadHistoryRow_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<bool>("original");
    QTest::addColumn<qlonglong>("averageSpeed");
    QTest::addColumn<QString>("savedPath");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("storedPath");

    QTest::newRow("stored original, speed not sampled")
        << true << true << -1LL << "/dl/Alb/p0.jpg"
        << QStringList { "p0.jpg", "<Alb>", "原图", "下载完成", "未采样", "13:05:09" } << "/dl/Alb/p0.jpg";
    QTest::newRow("failed live picture") << false << false << 0LL << "/dl/Alb/p0.jpg"
                                         << QStringList { "p0.jpg", "<Alb>", "直播图", "下载失败", "0 B/s", "13:05:09" }
                                         << QString();
    QTest::newRow("stored without a path")
        << true << false << 2048LL << QString()
        << QStringList { "p0.jpg", "<Alb>", "直播图", "下载完成", "2.0 kB/s", "13:05:09" } << QString();
}

void tst_TransferHistory::downloadHistoryRow()
{
    QFETCH(bool, success);
    QFETCH(bool, original);
    QFETCH(qlonglong, averageSpeed);
    QFETCH(QString, savedPath);
    QFETCH(QStringList, texts);
    QFETCH(QString, storedPath);
    panel->addAlbum(QStringLiteral("<Alb>"), photoPage(1));
    downloadOne(0, success, savedPath, averageSpeed, original);
    QTreeWidgetItem *row = probe->downloadHistory()->topLevelItem(0);
    for (int column = 0; column < texts.size(); ++column)
        QCOMPARE(row->text(column), texts.at(column));
    QCOMPARE(row->toolTip(1), QStringLiteral("<qt>&lt;Alb&gt;</qt>"));
    QCOMPARE(row->data(0, Qt::UserRole).toString(), storedPath);
    QCOMPARE(Qt::Alignment(row->textAlignment(4)), Qt::AlignRight | Qt::AlignVCenter);
}

void tst_TransferHistory::menuOnlyForSavedFiles()
{
    auto *menu = probe->downloadHistory()->findChild<QMenu *>();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 1);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("在文件夹中显示"));

    openMenuOn(0);
    QVERIFY(!menu->isVisible());

    panel->addAlbum(QStringLiteral("Alb"), photoPage(2));
    downloadOne(0, true, QStringLiteral("/dl/Alb/p0.jpg"));
    downloadOne(1, false, QString());
    openMenuOn(0);
    QVERIFY(!menu->isVisible());
    openMenuOn(1);
    QVERIFY(menu->isVisible());
    QCOMPARE(menu->actions().at(0)->data().toString(), QStringLiteral("/dl/Alb/p0.jpg"));
    menu->close();
}

void tst_TransferHistory::revealShowsTheSavedFile_data()
{
    QTest::addColumn<bool>("folderBecomesLink");
    QTest::newRow("in its album folder") << false;
    // Only the file itself must not be a link; what the folder leads to is the retoucher's own arrangement.
    QTest::newRow("album folder replaced by a link") << true;
}

void tst_TransferHistory::revealShowsTheSavedFile()
{
    QFETCH(bool, folderBecomesLink);
    QTemporaryDir base;
    const QString moved = base.path() + QStringLiteral("/moved");
    QVERIFY(QDir(base.path()).mkpath(QStringLiteral("root/Alb/原图")));
    const QString saved = base.path() + QStringLiteral("/root/Alb/原图/p0.jpg");
    QVERIFY(writeFile(saved));
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1));
    downloadOne(0, true, saved);
    if (folderBecomesLink) {
        QVERIFY(QDir().rename(base.path() + QStringLiteral("/root/Alb"), moved));
        QVERIFY(QFile::link(moved, base.path() + QStringLiteral("/root/Alb")));
    }

    openMenuOn(0);
    MessageBoxReader reader;
    probe->downloadHistory()->findChild<QMenu *>()->actions().at(0)->trigger();
    QTRY_COMPARE(revealed, QStringList { saved });
    QCoreApplication::processEvents();
    QVERIFY(!reader.seen);
}

void tst_TransferHistory::revealRefusesWhatIsNoLongerTheSavedFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("deleted") << "deleted";
    QTest::newRow("replaced by a link to a file outside") << "symlink";
    QTest::newRow("replaced by a link to another file inside") << "inside symlink";
    QTest::newRow("replaced by a folder") << "folder";
}

void tst_TransferHistory::revealRefusesWhatIsNoLongerTheSavedFile()
{
    QFETCH(QString, change);
    QTemporaryDir base;
    const QString root = base.path() + QStringLiteral("/root");
    const QString outside = base.path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/Alb")));
    QVERIFY(QDir().mkpath(outside));
    const QString saved = root + QStringLiteral("/Alb/p0.jpg");
    QVERIFY(writeFile(saved));
    QVERIFY(writeFile(outside + QStringLiteral("/p0.jpg")));
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1));
    downloadOne(0, true, saved);
    openMenuOn(0);

    if (change == QStringLiteral("deleted")) {
        QVERIFY(QFile::remove(saved));
    } else if (change == QStringLiteral("symlink")) {
        QVERIFY(QFile::remove(saved));
        QVERIFY(QFile::link(outside + QStringLiteral("/p0.jpg"), saved));
    } else if (change == QStringLiteral("inside symlink")) {
        QVERIFY(writeFile(root + QStringLiteral("/Alb/other.jpg")));
        QVERIFY(QFile::remove(saved));
        QVERIFY(QFile::link(root + QStringLiteral("/Alb/other.jpg"), saved));
    } else {
        QVERIFY(QFile::remove(saved));
        QVERIFY(QDir().mkpath(saved));
    }

    MessageBoxReader reader;
    probe->downloadHistory()->findChild<QMenu *>()->actions().at(0)->trigger();
    QTRY_VERIFY(reader.seen);
    QVERIFY(revealed.isEmpty());
    QCOMPARE(reader.icon, QMessageBox::Information);
    QCOMPARE(reader.title, QStringLiteral("在文件夹中显示"));
    QCOMPARE(reader.text, QStringLiteral("找不到下载文件，它可能已移动或删除。"));
}

void tst_TransferHistory::revealFailureIsReported()
{
    QTemporaryDir root;
    const QString saved = root.path() + QStringLiteral("/p0.jpg");
    QVERIFY(writeFile(saved));
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1));
    downloadOne(0, true, saved);
    openMenuOn(0);

    FileRevealer::setRevealerForTesting([](const QString &) { return false; });
    MessageBoxReader reader;
    probe->downloadHistory()->findChild<QMenu *>()->actions().at(0)->trigger();
    QTRY_VERIFY(reader.seen);
    FileRevealer::setRevealerForTesting([this](const QString &path) {
        revealed << path;
        return true;
    });
    QCOMPARE(reader.icon, QMessageBox::Warning);
    QCOMPARE(reader.title, QStringLiteral("在文件夹中显示"));
    QCOMPARE(reader.text, QStringLiteral("无法打开文件所在的文件夹。"));
}

void tst_TransferHistory::uploadBlockFollowsTheWorker()
{
    worker->run([](FakeTransferWorker &w) { w.uploadTransferStarted(QStringLiteral("2025_A1_7.jpg")); });
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 0%"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("正在上传：2025_A1_7.jpg"));
    QVERIFY(probe->speedTimer().isActive());

    worker->run([](FakeTransferWorker &w) { w.uploadTransferProgress(50, 200); });
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 25%"));
    worker->run([](FakeTransferWorker &w) {
        w.uploadTransferProgress(190, 0);
        w.uploadTransferProgress(190, -1);
    });
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 25%"));

    worker->run([](FakeTransferWorker &w) { w.uploadAwaitingAck(); });
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 100%"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("正在上报：2025_A1_7.jpg"));

    worker->run([](FakeTransferWorker &w) {
        w.uploadRecord(
            QStringLiteral("2025_A1_7.jpg"), QStringLiteral("A1"), QStringLiteral("上传成功"), 1536, 2048, finishedAt);
        w.finishUpload(QStringLiteral("A1"));
    });
    QTreeWidgetItem *row = probe->uploadHistory()->topLevelItem(0);
    QCOMPARE(row->text(0), QStringLiteral("2025_A1_7.jpg"));
    QCOMPARE(row->text(1), QStringLiteral("A1"));
    QCOMPARE(row->text(2), QStringLiteral("上传成功"));
    QCOMPARE(row->text(3), QStringLiteral("1.5 kB"));
    QCOMPARE(row->text(4), QStringLiteral("2.0 kB/s"));
    QCOMPARE(row->text(5), QStringLiteral("13:05:09"));
    QCOMPARE(Qt::Alignment(row->textAlignment(3)), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(probe->uploadStatus(), QStringLiteral("上传成功：2025_A1_7.jpg"));
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 100%"));

    worker->run([](FakeTransferWorker &w) {
        w.uploadRecord(
            QStringLiteral("big_A1_8.jpg"), QStringLiteral("A1"), QStringLiteral("上传失败"), 0, -1, finishedAt);
        w.finishUpload(QString());
    });
    QCOMPARE(probe->uploadHistory()->topLevelItem(0)->text(4), QStringLiteral("未采样"));
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 0%"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("暂无上传任务"));
}

// The worker sends the next file up while the previous one is still acknowledged and archived.
void tst_TransferHistory::earlierFileOutcomeWhileTheNextGoesUp()
{
    worker->run([](FakeTransferWorker &w) {
        w.uploadTransferStarted(QStringLiteral("a_A1_1.jpg"));
        w.uploadAwaitingAck();
        w.uploadTransferStarted(QStringLiteral("b_A1_2.jpg"));
        w.uploadTransferProgress(50, 100);
        w.uploadRecord(
            QStringLiteral("a_A1_1.jpg"), QStringLiteral("A1"), QStringLiteral("已完成"), 1536, 2048, finishedAt);
    });
    QCOMPARE(probe->uploadHistory()->topLevelItem(0)->text(0), QStringLiteral("a_A1_1.jpg"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("正在上传：b_A1_2.jpg"));
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 50%"));
    // The file under way still keeps the speed measurement alive.
    QVERIFY(probe->speedTimer().isActive());

    worker->run([](FakeTransferWorker &w) {
        w.uploadAwaitingAck();
        w.uploadRecord(
            QStringLiteral("b_A1_2.jpg"), QStringLiteral("A1"), QStringLiteral("已完成"), 1536, 2048, finishedAt);
    });
    QCOMPARE(probe->uploadHistory()->topLevelItem(0)->text(0), QStringLiteral("b_A1_2.jpg"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("已完成：b_A1_2.jpg"));
}

void tst_TransferHistory::logoutEmptiesTheHistories()
{
    panel->addAlbum(QStringLiteral("Alb"), photoPage(2));
    downloadOne(0, true, QString());
    worker->run([](FakeTransferWorker &w) {
        w.uploadTransferStarted(QStringLiteral("x_A1_1.jpg"));
        w.uploadRecord(
            QStringLiteral("x_A1_1.jpg"), QStringLiteral("A1"), QStringLiteral("上传成功"), 1, 1, finishedAt);
    });

    panel->finishBatch(false);
    panel->finishUploadBatch();
    panel->clearHistory();
    QCOMPARE(probe->downloadHistory()->topLevelItemCount(), 1);
    QCOMPARE(probe->downloadHistory()->topLevelItem(0)->text(0), QStringLiteral("暂无下载记录"));
    QCOMPARE(probe->uploadHistory()->topLevelItemCount(), 1);
    QCOMPARE(probe->uploadHistory()->topLevelItem(0)->text(0), QStringLiteral("暂无上传记录"));
    QCOMPARE(probe->uploadStatus(), QStringLiteral("暂无上传任务"));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("暂无下载任务"));
    QCOMPARE(probe->queue()->topLevelItemCount(), 0);
}

QTEST_MAIN(tst_TransferHistory)
#include "tst_TransferHistory.moc"
