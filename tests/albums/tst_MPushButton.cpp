#include "MPushButton.h"

#include <QPointer>
#include <QTest>
#include <QWidget>

// Owners act on the release signals, not on clicked; these tests pin what every release reports and when.
class TestMPushButton : public QObject
{
    Q_OBJECT

private slots:
    void releaseReportsBothSignalsBeforeTheButtonsOwnHandling_data();
    void releaseReportsBothSignalsBeforeTheButtonsOwnHandling();
    void buttonWithoutAlbumReportsAnEmptyId();
    void buttonDeletedByTheFirstSlotIsNotTouchedAgain();
};

void TestMPushButton::releaseReportsBothSignalsBeforeTheButtonsOwnHandling_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("releasedOffTheButton");
    QTest::addColumn<bool>("clicked");

    QTest::newRow("left on the button") << int(Qt::LeftButton) << false << true;
    QTest::newRow("left after dragging off") << int(Qt::LeftButton) << true << false;
    QTest::newRow("right") << int(Qt::RightButton) << false << false;
    QTest::newRow("middle") << int(Qt::MiddleButton) << false << false;
}

void TestMPushButton::releaseReportsBothSignalsBeforeTheButtonsOwnHandling()
{
    QFETCH(int, button);
    QFETCH(bool, releasedOffTheButton);
    QFETCH(bool, clicked);

    QWidget cell;
    auto *pushButton = new MPushButton;
    pushButton->setParent(&cell);
    pushButton->setText(QStringLiteral("下载设置"));
    pushButton->setAlbumId(QStringLiteral("album-7"));
    pushButton->setIndex(3);
    cell.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cell));
    QCOMPARE(pushButton->height(), 34);

    QStringList seen;
    connect(pushButton, &MPushButton::addBtnReleased, this, [&](const QString &id) { seen << "add:" + id; });
    connect(pushButton, &MPushButton::downloadSetReleased, this, [&](const QString &id) { seen << "set:" + id; });
    connect(pushButton, &QPushButton::clicked, this, [&]() { seen << QStringLiteral("clicked"); });

    const QPoint inside = pushButton->rect().center();
    // The release goes to the button that took the press, wherever the pointer is by then.
    const QPoint releaseAt
        = releasedOffTheButton ? QPoint(pushButton->width() + 40, pushButton->height() + 40) : inside;
    const auto mouseButton = Qt::MouseButton(button);
    QTest::mousePress(pushButton, mouseButton, Qt::NoModifier, inside);
    QTest::mouseRelease(pushButton, mouseButton, Qt::NoModifier, releaseAt);

    QStringList expected { QStringLiteral("add:album-7"), QStringLiteral("set:album-7") };
    if (clicked)
        expected << QStringLiteral("clicked");
    QCOMPARE(seen, expected);
}

void TestMPushButton::buttonWithoutAlbumReportsAnEmptyId()
{
    MPushButton pushButton;
    QStringList seen;
    connect(&pushButton, &MPushButton::addBtnReleased, this, [&](const QString &id) { seen << id; });
    connect(&pushButton, &MPushButton::downloadSetReleased, this, [&](const QString &id) { seen << id; });
    QTest::mouseClick(&pushButton, Qt::LeftButton);
    QCOMPARE(seen, QStringList({ QString(), QString() }));
}

void TestMPushButton::buttonDeletedByTheFirstSlotIsNotTouchedAgain()
{
    QWidget cell;
    QPointer<MPushButton> pushButton = new MPushButton;
    pushButton->setParent(&cell);
    pushButton->setAlbumId(QStringLiteral("album-9"));
    cell.show();

    QStringList seen;
    connect(pushButton, &MPushButton::addBtnReleased, this, [&](const QString &id) {
        seen << id;
        delete pushButton.data();
    });
    connect(pushButton, &MPushButton::downloadSetReleased, this, [&](const QString &id) { seen << id; });

    QTest::mousePress(pushButton, Qt::LeftButton);
    QTest::mouseRelease(pushButton, Qt::LeftButton);
    QVERIFY(pushButton.isNull());
    QCOMPARE(seen, QStringList { QStringLiteral("album-9") });
}

QTEST_MAIN(TestMPushButton)
#include "tst_MPushButton.moc"
