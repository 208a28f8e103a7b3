#include "AddRetouchAlbumDialog.h"
#include "AlbumTestEnvironment.h"
#include "DownloadSetDialog.h"
#include "MPushButton.h"
#include "MainWidget.h"
#include "MainWidgetProbe.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace {

const QString albumListPath = QStringLiteral("/kvs/GtAbm/SearchAlbum");
const QString photographerPath = QStringLiteral("/kvs/GtAbm/SearchPhotographer");
const QString filterTextPath = QStringLiteral("/kvs/GtAbm/GetFilterText");

enum Column
{
    NameColumn,
    DateColumn,
    FilterColumn,
    SettingsColumn,
    PendingColumn,
    DownloadedColumn,
    UploadedColumn,
    RemoveColumn
};

// Album "x" of the fixtures: id "id-x", code "C-x", name "相册x".
QJsonObject album(const QString &key)
{
    return QJsonObject { { QStringLiteral("ID"), QStringLiteral("id-") + key },
        { QStringLiteral("Code"), QStringLiteral("C-") + key },
        { QStringLiteral("Name"), QStringLiteral("相册") + key },
        { QStringLiteral("ActivityDate"), QStringLiteral("2025-06-0") + QString::number(key.size()) },
        { QStringLiteral("City"), QStringLiteral("杭州") },
        { QStringLiteral("FolderName"), QStringLiteral("F-") + key },
        { QStringLiteral("FilterText"), QStringLiteral("服务摘要 ") + key } };
}

QJsonArray albums(const QStringList &keys)
{
    QJsonArray list;
    for (const QString &key : keys)
        list.append(album(key));
    return list;
}

QStringList names(const QStringList &keys)
{
    QStringList list;
    for (const QString &key : keys)
        list << QStringLiteral("相册") + key;
    return list;
}

// What a reader of a tool tip sees.
QString shownToolTip(const QString &toolTip)
{
    if (!Qt::mightBeRichText(toolTip))
        return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

} // namespace

class TestAlbumTable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void addedAlbumsBecomeRowsInTheGivenOrder();
    void nameAndDateCellsFitTheFontInUse_data();
    void nameAndDateCellsFitTheFontInUse();
    void rowShowsStoredSummaryElseTheServicesOne_data();
    void rowShowsStoredSummaryElseTheServicesOne();
    void serviceTextsAreShownAsWritten();
    void pickerLeavesOutTheListedAlbums_data();
    void pickerLeavesOutTheListedAlbums();
    void pickerHandsTheChosenAlbumToTheTable();
    void pickerBeforeAnyLoginDoesNothing();
    void removalAsksAndRemovesEveryEntryOfTheAlbum_data();
    void removalAsksAndRemovesEveryEntryOfTheAlbum();
    void settingsButtonOpensItsAlbumAfterRowsAboveAreRemoved();
    void savedConditionsReplaceTheRowsSummary();
    void dialogClosedWhileLoadingIsNotShown();
    void actionsAreRefusedWhileRunning_data();
    void actionsAreRefusedWhileRunning();

private:
    struct ShownBox
    {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
    };

    MainWidgetProbe probe() { return MainWidgetProbe(*m_window); }
    QTableWidget *table() const
    {
        return m_window->findChild<QTableWidget *>(QStringLiteral("retouchingAlbumTableWidget"));
    }
    MPushButton *button(int row, int column) const
    {
        QWidget *cell = table()->cellWidget(row, column);
        return cell ? cell->findChild<MPushButton *>() : nullptr;
    }
    QList<QLabel *> labels(int row, int column) const
    {
        QWidget *cell = table()->cellWidget(row, column);
        return cell ? cell->findChildren<QLabel *>() : QList<QLabel *>();
    }
    QStringList rowNames() const;
    QStringList listedNames();
    void login();
    void add(const QStringList &keys) { m_window->addRetouchingAlbum(albums(keys)); }
    // Lets the view lay out its cell widgets, as it does before anyone can click them.
    void settle() { QCoreApplication::processEvents(); }

    AlbumTestEnvironment m_env;
    QTemporaryDir m_cache;
    std::unique_ptr<MainWidget> m_window;
    QList<ShownBox> m_boxes;
    QMessageBox::StandardButton m_answer = QMessageBox::No;
};

void TestAlbumTable::initTestCase()
{
    QVERIFY(m_cache.isValid());
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cache.path()));
    QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
    QVERIFY(m_env.start());
    CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
        m_boxes.append({ box.windowTitle(), box.text(), box.standardButtons() });
        return box.icon() == QMessageBox::Question ? m_answer : QMessageBox::Ok;
    });
}

void TestAlbumTable::init()
{
    QVERIFY(m_env.reset());
    m_boxes.clear();
    m_answer = QMessageBox::No;
    m_window = std::make_unique<MainWidget>();
}

void TestAlbumTable::cleanup()
{
    m_window.reset();
    m_env.finish();
}

void TestAlbumTable::login()
{
    m_window->init(
        QStringLiteral("10001"), QStringLiteral("测试修图师"), QString(), true, QStringLiteral("13800138000"));
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

QStringList TestAlbumTable::rowNames() const
{
    QStringList list;
    for (int row = 0; row < table()->rowCount(); ++row) {
        const QList<QLabel *> shown = labels(row, NameColumn);
        list << (shown.isEmpty() ? QString() : shown.first()->text());
    }
    return list;
}

QStringList TestAlbumTable::listedNames()
{
    QStringList list;
    for (const QJsonValue &listed : qAsConst(probe().albums()))
        list << listed.toObject().value(QStringLiteral("Name")).toString();
    return list;
}

void TestAlbumTable::addedAlbumsBecomeRowsInTheGivenOrder()
{
    login();
    add({ "a" });
    m_window->addRetouchingAlbum(QJsonArray());
    QCOMPARE(table()->rowCount(), 1);

    add({ "b", "c" });
    QCOMPARE(table()->rowCount(), 3);
    QCOMPARE(rowNames(), names({ "a", "b", "c" }));
    QCOMPARE(probe().albums(), albums({ "a", "b", "c" })); // every member as the picker handed it over

    const int row = 2;
    const QList<QLabel *> nameCell = labels(row, NameColumn);
    QCOMPARE(nameCell.size(), 2);
    QCOMPARE(nameCell.at(0)->text(), QStringLiteral("相册c"));
    QCOMPARE(nameCell.at(0)->toolTip(), QStringLiteral("相册c"));
    QVERIFY(nameCell.at(0)->height() >= 15);
    QCOMPARE(nameCell.at(0)->alignment() & Qt::AlignVertical_Mask, Qt::AlignBottom);
    QCOMPARE(nameCell.at(1)->text(), QStringLiteral("C-c"));
    QVERIFY(nameCell.at(1)->height() >= 10);
    QCOMPARE(nameCell.at(1)->styleSheet(), QStringLiteral("color:#a0a0a0"));
    QCOMPARE(nameCell.at(1)->alignment() & Qt::AlignVertical_Mask, Qt::AlignTop);
    const QList<QLabel *> dateCell = labels(row, DateColumn);
    QCOMPARE(dateCell.size(), 2);
    QCOMPARE(dateCell.at(0)->text(), QStringLiteral("2025-06-01"));
    QCOMPARE(dateCell.at(0)->toolTip(), QStringLiteral("2025-06-01"));
    QVERIFY(dateCell.at(0)->height() >= 13);
    QCOMPARE(dateCell.at(1)->text(), QStringLiteral("杭州"));
    QVERIFY(dateCell.at(1)->height() >= 15);
    QCOMPARE(dateCell.at(1)->styleSheet(), QStringLiteral("color:#a0a0a0"));
    QCOMPARE(dateCell.at(1)->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

    QCOMPARE(table()->item(row, FilterColumn)->text(), QStringLiteral("服务摘要 c"));

    const QList<QPair<int, QString>> buttons { { SettingsColumn, QStringLiteral("下载设置") },
        { RemoveColumn, QStringLiteral("移除") } };
    for (const auto &expected : buttons) {
        MPushButton *rowButton = button(row, expected.first);
        QVERIFY(rowButton);
        QCOMPARE(rowButton->text(), expected.second);
        QCOMPARE(rowButton->height(), 34);
        QLayout *layout = table()->cellWidget(row, expected.first)->layout();
        QCOMPARE(layout->contentsMargins(), QMargins());
        QCOMPARE(layout->itemAt(layout->indexOf(rowButton))->alignment(), Qt::AlignCenter);
    }

    const QList<QPair<int, QColor>> counters { { PendingColumn, QColor(252, 12, 68) },
        { DownloadedColumn, QColor(252, 12, 68) }, { UploadedColumn, QColor(42, 199, 50) } };
    for (const auto &expected : counters) {
        QTableWidgetItem *counter = table()->item(row, expected.first);
        QCOMPARE(counter->text(), QStringLiteral("0"));
        QCOMPARE(counter->textAlignment(), int(Qt::AlignCenter));
        QCOMPARE(counter->foreground().color(), expected.second);
    }
}

void TestAlbumTable::nameAndDateCellsFitTheFontInUse_data()
{
    QTest::addColumn<int>("pixelSize"); // 0: the application's own font
    QTest::newRow("application font") << 0;
    QTest::newRow("large font") << 30;
    QTest::newRow("font smaller than the given heights") << 5;
}

// Both lines of the name and date cells show whole with the font in use (Chinese glyphs come from a fallback font
// with a taller line), and the labels never get less than their given heights.
void TestAlbumTable::nameAndDateCellsFitTheFontInUse()
{
    QFETCH(int, pixelSize);
    const QFont original = QApplication::font();
    const auto restoreFont = qScopeGuard([&original] { QApplication::setFont(original); });
    if (pixelSize > 0) {
        QFont font = original;
        font.setPixelSize(pixelSize);
        QApplication::setFont(font);
        // As at the program's start, the font is the application's before the window is built.
        m_window = std::make_unique<MainWidget>();
    }
    login();
    add({ "a", "b" });
    settle();

    // One line of the application's font as drawn, Chinese included.
    const int line
        = std::max(QFontMetrics(QApplication::font()).height(), QLabel(QStringLiteral("相册杭州")).sizeHint().height());
    const QList<QPair<int, QList<int>>> givenHeights { { NameColumn, { 15, 10 } }, { DateColumn, { 13, 15 } } };
    for (int row = 0; row < table()->rowCount(); ++row) {
        QVERIFY2(table()->rowHeight(row) >= 2 * line,
            qPrintable(QStringLiteral("row %1: %2 < 2 x %3").arg(row).arg(table()->rowHeight(row)).arg(line)));
        QVERIFY(table()->rowHeight(row) >= 13 + 1 + 15);
        for (const auto &[column, heights] : givenHeights) {
            QWidget *cell = table()->cellWidget(row, column);
            const QList<QLabel *> shown = labels(row, column);
            QCOMPARE(shown.size(), 2);
            for (int i = 0; i < 2; ++i) {
                QLabel *label = shown.at(i);
                const QString what = QStringLiteral("row %1, column %2, %3: height %4, top %5, cell %6")
                                         .arg(row)
                                         .arg(column)
                                         .arg(label->text())
                                         .arg(label->height())
                                         .arg(label->y())
                                         .arg(cell->height());
                QVERIFY2(label->height() >= heights.at(i), qPrintable(what));
                QVERIFY2(label->height() >= label->sizeHint().height(), qPrintable(what));
                // Inside its cell, so nothing of it is clipped.
                QVERIFY2(label->y() >= 0 && label->y() + label->height() <= cell->height(), qPrintable(what));
                // Not grown where the font does not need it.
                if (line <= heights.at(i))
                    QCOMPARE(label->height(), heights.at(i));
            }
        }
    }
}

void TestAlbumTable::rowShowsStoredSummaryElseTheServicesOne_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");

    QTest::newRow("nothing stored") << QVariant() << QStringLiteral("服务摘要 s");
    QTest::newRow("stored summary") << QVariant(QStringLiteral("摄影师：李四")) << QStringLiteral("摄影师：李四");
    QTest::newRow("stored empty summary") << QVariant(QString()) << QString();
}

void TestAlbumTable::rowShowsStoredSummaryElseTheServicesOne()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    if (stored.isValid())
        mSettings->setValue(QStringLiteral("/album/id-s/getfiltertext"), stored);
    login();

    add({ "s" });

    QCOMPARE(table()->item(0, FilterColumn)->text(), shown);
}

void TestAlbumTable::serviceTextsAreShownAsWritten()
{
    login();
    QJsonObject marked = album("m");
    const QString name = QStringLiteral("<b>粗体</b> & <img src=\"x\">");
    const QString city = QStringLiteral("<a href=\"file:///etc\">城</a>");
    marked.insert(QStringLiteral("Name"), name);
    marked.insert(QStringLiteral("Code"), QStringLiteral("<i>C</i>"));
    marked.insert(QStringLiteral("ActivityDate"), QStringLiteral("<u>2025</u>"));
    marked.insert(QStringLiteral("City"), city);
    m_window->addRetouchingAlbum(QJsonArray { marked });

    const QList<QLabel *> shown = labels(0, NameColumn) + labels(0, DateColumn);
    const QStringList texts { name, QStringLiteral("<i>C</i>"), QStringLiteral("<u>2025</u>"), city };
    QCOMPARE(shown.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        QCOMPARE(shown.at(i)->textFormat(), Qt::PlainText);
        QCOMPARE(shown.at(i)->text(), texts.at(i));
    }
    QCOMPARE(shownToolTip(shown.at(0)->toolTip()), name);
    QCOMPARE(shownToolTip(shown.at(2)->toolTip()), QStringLiteral("<u>2025</u>"));
}

void TestAlbumTable::pickerLeavesOutTheListedAlbums_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("exceptIds");

    QTest::newRow("none listed") << QStringList() << QString();
    QTest::newRow("two listed, in table order") << QStringList { "z", "a" } << QStringLiteral("id-z,id-a");
}

void TestAlbumTable::pickerLeavesOutTheListedAlbums()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, exceptIds);
    login();
    add(listed);

    QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("addPhotoAlbumButton")), Qt::LeftButton);

    const QList<QJsonObject> sent = m_env.requests(albumListPath);
    QCOMPARE(sent.size(), 1);
    QVERIFY(sent.first().contains(QStringLiteral("ExceptIds")));
    QCOMPARE(sent.first().value(QStringLiteral("ExceptIds")).toString(), exceptIds);
    QVERIFY(probe().picker()->isVisible());
    QVERIFY(m_boxes.isEmpty());
}

void TestAlbumTable::pickerHandsTheChosenAlbumToTheTable()
{
    QVERIFY(m_env.setData(albumListPath, albums({ "p", "q", "r" })));
    login();
    auto *addButton = m_window->findChild<QPushButton *>(QStringLiteral("addPhotoAlbumButton"));
    auto *pickerTable = probe().picker()->findChild<QTableWidget *>(QStringLiteral("retouchAlbumTableWidget"));

    QTest::mouseClick(addButton, Qt::LeftButton);
    QCOMPARE(pickerTable->rowCount(), 3);
    QTest::mouseClick(qobject_cast<MPushButton *>(pickerTable->cellWidget(1, 5)), Qt::LeftButton);

    QCOMPARE(rowNames(), names({ "q" }));
    QVERIFY(probe().picker()->isHidden());

    // Opened again, the picker no longer offers the listed album.
    QTest::mouseClick(addButton, Qt::LeftButton);
    QCOMPARE(pickerTable->rowCount(), 2);
    QCOMPARE(pickerTable->item(0, 1)->text(), QStringLiteral("C-p"));
    QCOMPARE(pickerTable->item(1, 1)->text(), QStringLiteral("C-r"));

    // An album handed over twice is listed twice: the table mirrors the list it is given.
    add({ "q" });
    QCOMPARE(rowNames(), names({ "q", "q" }));
}

void TestAlbumTable::pickerBeforeAnyLoginDoesNothing()
{
    // The menu may invoke the album button's slot by name; before the first login there is no picker.
    QVERIFY(QMetaObject::invokeMethod(m_window.get(), "on_addPhotoAlbumButton_released"));
    QVERIFY(m_env.requests(albumListPath).isEmpty());
    QVERIFY(m_boxes.isEmpty());
}

void TestAlbumTable::removalAsksAndRemovesEveryEntryOfTheAlbum_data()
{
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("removed");
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<QStringList>("left");

    QTest::newRow("row 2 of 4") << QStringList { "a", "b", "c", "d" } << "b" << true << QStringList { "a", "c", "d" };
    QTest::newRow("answered No") << QStringList { "a", "b", "c", "d" } << "b" << false
                                 << QStringList { "a", "b", "c", "d" };
    QTest::newRow("last row") << QStringList { "a", "b" } << "b" << true << QStringList { "a" };
    QTest::newRow("adjacent duplicates") << QStringList { "a", "b", "b", "c" } << "b" << true
                                         << QStringList { "a", "c" };
    QTest::newRow("separated duplicates") << QStringList { "b", "a", "b" } << "b" << true << QStringList { "a" };
    QTest::newRow("only album") << QStringList { "a" } << "a" << true << QStringList();
}

void TestAlbumTable::removalAsksAndRemovesEveryEntryOfTheAlbum()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, removed);
    QFETCH(bool, confirmed);
    QFETCH(QStringList, left);
    login();
    add(listed);
    settle();
    m_answer = confirmed ? QMessageBox::Yes : QMessageBox::No;
    QPointer<MPushButton> pressed = button(listed.indexOf(removed), RemoveColumn);
    QVERIFY(pressed);

    // The slot removes the button's own row while the button is still inside its release handling.
    QTest::mouseClick(pressed, Qt::LeftButton);

    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.first().title, QStringLiteral("确认移除"));
    QCOMPARE(m_boxes.first().text, QStringLiteral("确定要移除相册？"));
    QCOMPARE(m_boxes.first().buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(rowNames(), names(left));
    QCOMPARE(listedNames(), names(left));
    QVERIFY(!m_window->findChild<DownloadSetDialog *>());

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(pressed.isNull(), confirmed);
    // Every remaining row still has its own live cells.
    for (int row = 0; row < table()->rowCount(); ++row)
        QVERIFY(button(row, SettingsColumn) && button(row, RemoveColumn));
}

void TestAlbumTable::settingsButtonOpensItsAlbumAfterRowsAboveAreRemoved()
{
    login();
    add({ "a", "b", "c", "d" });
    m_answer = QMessageBox::Yes;
    m_window->removeAlbum(QStringLiteral("id-b"));
    m_boxes.clear();
    settle();

    // The former third row, now the second: its button still carries its album, not its old row.
    QTest::mouseClick(button(1, SettingsColumn), Qt::LeftButton);

    QPointer<DownloadSetDialog> dialog = m_window->findChild<DownloadSetDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("label_albumId"))->text(), QStringLiteral("C-c"));
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("label_albumName"))->text(), QStringLiteral("相册c"));
    const QList<QJsonObject> sent = m_env.requests(photographerPath);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().value(QStringLiteral("AlbumID")).toString(), QStringLiteral("id-c"));
    // Only the conditions button's signal is connected: no removal was asked for.
    QVERIFY(m_boxes.isEmpty());
    QCOMPARE(rowNames(), names({ "a", "c", "d" }));

    dialog->close();
    QTRY_VERIFY(dialog.isNull());
}

void TestAlbumTable::savedConditionsReplaceTheRowsSummary()
{
    login();
    add({ "a", "b", "c" });
    settle();
    const QString summary
        = QStringLiteral("上传时间：2025-06-01 之后\n摄影师：李四、王五\n只下载标记的照片\n包含已修图照片\n"
                         "包含已公开照片\n仅下载原图");
    QVERIFY(m_env.script(filterTextPath, { { QStringLiteral("data"), summary } }));
    const int heightBefore = table()->rowHeight(1);

    QTest::mouseClick(button(1, SettingsColumn), Qt::LeftButton);
    QPointer<DownloadSetDialog> dialog = m_window->findChild<DownloadSetDialog *>();
    QVERIFY(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("pushButton_OK")), Qt::LeftButton);

    QCOMPARE(table()->item(1, FilterColumn)->text(), summary);
    QCOMPARE(table()->item(0, FilterColumn)->text(), QStringLiteral("服务摘要 a"));
    QCOMPARE(table()->item(2, FilterColumn)->text(), QStringLiteral("服务摘要 c"));
    QCOMPARE(mSettings->value(QStringLiteral("/album/id-b/getfiltertext")).toString(), summary);
    // The row grows with a summary of more lines; the others keep their height.
    QVERIFY2(table()->rowHeight(1) > heightBefore,
        qPrintable(QStringLiteral("%1 -> %2").arg(heightBefore).arg(table()->rowHeight(1))));
    QCOMPARE(table()->rowHeight(0), heightBefore);
    QTRY_VERIFY(dialog.isNull());

    // A later addition of the album shows its stored summary.
    m_answer = QMessageBox::Yes;
    m_window->removeAlbum(QStringLiteral("id-b"));
    add({ "b" });
    QCOMPARE(table()->item(2, FilterColumn)->text(), summary);
}

void TestAlbumTable::dialogClosedWhileLoadingIsNotShown()
{
    login();
    add({ "a" });
    settle();
    QVERIFY(m_env.script(photographerPath, { { QStringLiteral("delayMs"), 1500 } }));
    bool deleted = false;
    QTimer::singleShot(200, m_window.get(), [this, &deleted]() {
        if (auto *loading = m_window->findChild<DownloadSetDialog *>()) {
            delete loading;
            deleted = true;
        }
    });

    QTest::mouseClick(button(0, SettingsColumn), Qt::LeftButton);

    QVERIFY(deleted);
    QVERIFY(!m_window->findChild<DownloadSetDialog *>());
    QCOMPARE(rowNames(), names({ "a" }));
}

void TestAlbumTable::actionsAreRefusedWhileRunning_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");

    QTest::newRow("conditions") << int(SettingsColumn) << QStringLiteral("Glimtide正在运行，请先停止后再进行设置！");
    QTest::newRow("removal") << int(RemoveColumn) << QStringLiteral("Glimtide正在运行，请先停止后再移除该相册！");
    QTest::newRow("album button") << -1 << QStringLiteral("Glimtide正在运行，请先停止后再添加修图相册！");
}

void TestAlbumTable::actionsAreRefusedWhileRunning()
{
    QFETCH(int, column);
    QFETCH(QString, text);
    login();
    add({ "a", "b" });
    settle();
    m_answer = QMessageBox::Yes;
    probe().running() = true;

    if (column < 0)
        QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("addPhotoAlbumButton")), Qt::LeftButton);
    else
        QTest::mouseClick(button(1, column), Qt::LeftButton);
    probe().running() = false;

    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.first().title, QStringLiteral("提示"));
    QCOMPARE(m_boxes.first().text, text);
    QCOMPARE(m_boxes.first().buttons, QMessageBox::Ok);
    QCOMPARE(rowNames(), names({ "a", "b" }));
    QCOMPARE(listedNames(), names({ "a", "b" }));
    QVERIFY(!m_window->findChild<DownloadSetDialog *>());
    QVERIFY(!probe().picker()->isVisible());
    QVERIFY(m_env.requests(albumListPath).isEmpty());
    QVERIFY(m_env.requests(photographerPath).isEmpty());
}

QTEST_MAIN(TestAlbumTable)
#include "tst_AlbumTable.moc"
