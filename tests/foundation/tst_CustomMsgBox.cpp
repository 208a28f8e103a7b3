#include "CustomMsgBox.h"

#include <QAbstractButton>
#include <QTest>

class TestCustomMsgBox : public QObject
{
    Q_OBJECT

private slots:
    void boxesCarryTheProgramsButtonTexts_data();
    void boxesCarryTheProgramsButtonTexts();
};

void TestCustomMsgBox::boxesCarryTheProgramsButtonTexts_data()
{
    QTest::addColumn<bool>("question");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("answer");

    QTest::newRow("notice") << false << int(QMessageBox::Ok) << QStringList{QStringLiteral("确定")}
                            << int(QMessageBox::Ok);
    QTest::newRow("question") << true << int(QMessageBox::Yes | QMessageBox::No)
                              << QStringList{QStringLiteral("确定"), QStringLiteral("取消")} << int(QMessageBox::No);
    QTest::newRow("question with Ok only") << true << int(QMessageBox::Ok) << QStringList{QStringLiteral("确定")}
                                           << int(QMessageBox::Ok);
}

void TestCustomMsgBox::boxesCarryTheProgramsButtonTexts()
{
    QFETCH(bool, question);
    QFETCH(int, buttons);
    QFETCH(QStringList, texts);
    QFETCH(int, answer);

    QStringList seenTexts;
    QString seenTitle;
    QString seenText;
    Qt::TextFormat seenFormat = Qt::AutoText;
    QMessageBox::Icon seenIcon = QMessageBox::NoIcon;
    CustomMsgBox::setResponderForTesting([&](CustomMsgBox &box) {
        for (QAbstractButton *button : box.buttons())
            seenTexts << button->text();
        seenTitle = box.windowTitle();
        seenText = box.text();
        seenFormat = box.textFormat();
        seenIcon = box.icon();
        return static_cast<QMessageBox::StandardButton>(answer);
    });

    const QString serviceText = QStringLiteral("<b>相册</b> 已满");
    const QMessageBox::StandardButton result = question
        ? CustomMsgBox::question(nullptr, QStringLiteral("确认提示"), serviceText,
                                 QMessageBox::StandardButtons(buttons))
        : CustomMsgBox::information(nullptr, QStringLiteral("提示"), serviceText,
                                    QMessageBox::StandardButtons(buttons));
    CustomMsgBox::setResponderForTesting(nullptr);

    QCOMPARE(int(result), answer);
    seenTexts.sort();
    texts.sort();
    QCOMPARE(seenTexts, texts);
    QCOMPARE(seenTitle, question ? QStringLiteral("确认提示") : QStringLiteral("提示"));
    QCOMPARE(seenIcon, question ? QMessageBox::Question : QMessageBox::Information);
    // Service texts are never rendered as markup.
    QCOMPARE(seenText, serviceText);
    QCOMPARE(seenFormat, Qt::PlainText);
}

QTEST_MAIN(TestCustomMsgBox)
#include "tst_CustomMsgBox.moc"
