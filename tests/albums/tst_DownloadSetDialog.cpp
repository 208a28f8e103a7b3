/*
 * Opens a DownloadSetDialog, works its child widgets and checks what it shows, stores in the
 * settings, sends to the service and reports as errors or signals. A test first prepares the
 * service's answers and the stored settings and only then calls openDialog(), because the dialog
 * loads both while it opens. confirm() then clicks the OK button, and its results are checked
 * directly afterwards, so the whole exchange with the service has to be over when the click
 * returns. init() and cleanup() run around each test and each data row, which keeps settings,
 * recorded requests and signal spies from leaking into the next one.
 */
#include "AlbumTestEnvironment.h"
#include "ComSig.h"
#include "DownloadSetDialog.h"
#include "LogReader.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QImage>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>

namespace {

// The same path selects the prepared answer and the recorded requests, so a path that differs from
// the dialog's makes the request checks find nothing.
const QString photographerPath = QStringLiteral("/kvs/GtAbm/SearchPhotographer");
const QString resetPath = QStringLiteral("/kvs/GtPho/ResetDownload");
const QString filterTextPath = QStringLiteral("/kvs/GtAbm/GetFilterText");
// Id and code differ, so a condition stored or read under the wrong one of the two shows up as a
// missing key.
const QString albumId = QStringLiteral("A1");
const QString albumCode = QStringLiteral("C1");
const QString summaryText = QStringLiteral("上传时间不限；摄影师：李四、王五");

// Keys count from 1 and names from 0: p1 is 张三, p2 is 李四, p7 is 周九. Beyond seven entries
// names.value() gives an empty text, so a larger count needs more names first.
QJsonArray photographerList(int count)
{
    static const QStringList names { "张三", "李四", "王五", "赵六", "钱七", "孙八", "周九" };
    QJsonArray list;
    for (int i = 0; i < count; ++i)
        list.append(QJsonObject { { "Key", QStringLiteral("p%1").arg(i + 1) }, { "Value", names.value(i) } });
    return list;
}

// An answer as the text Qt writes, which escapes half of a surrogate pair: the stand-in's own answers hold none.
QJsonObject rawAnswer(const QJsonValue &data)
{
    // These capitalised members are the body as it is sent, whereas the scripted replies further
    // down use lower-case code, msg and data. Because the JSON text holds NUL and lone surrogates
    // as escapes, it passes through fromUtf8() unchanged and they only reappear when the dialog
    // parses it.
    const QJsonObject reply { { "Code", 0 }, { "Msg", "" }, { "Data", data } };
    return { { "body", QString::fromUtf8(QJsonDocument(reply).toJson()) } };
}

// The suffix brings its own slash: "/onlyFlag" gives "/album/A1/onlyFlag".
QString albumKey(const QString &suffix)
{
    return QStringLiteral("/album/") + albumId + suffix;
}

// "/photostyle" gives "/album/C1/photostyle". The tests use this prefix for the photo style and
// the camera folder choice; the other conditions lie under albumKey().
QString codeKey(const QString &suffix)
{
    return QStringLiteral("/album/") + albumCode + suffix;
}

// The image of one primitive element as a style draws it.
QImage drawn(const QStyle *style, QStyle::PrimitiveElement element)
{
    // The element covers rows 8 to 27 of 40, so twelve free rows below it leave room for a shift
    // of three pixels.
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without the fill two equal drawings could compare as
    // different.
    image.fill(Qt::transparent);
    QStyleOptionButton option;
    option.rect = QRect(8, 8, 20, 20);
    // With State_On the mark inside the indicator is drawn too, so a style that moved only the
    // frame would be noticed.
    option.state = QStyle::State_Enabled | QStyle::State_On;
    QPainter painter(&image);
    // Without a widget the drawing depends on the style and the option alone, which makes two
    // styles comparable.
    style->drawPrimitive(element, &option, &painter, nullptr);
    return image;
}

// The rows freed at the top stay transparent and the lowest ones are cut off: moved by 3, source
// row 36 lands on row 39 and rows 37 to 39 are lost. The result is a true shift only while those
// rows are blank.
QImage movedDown(const QImage &image, int pixels)
{
    QImage moved(image.size(), image.format());
    moved.fill(Qt::transparent);
    QPainter painter(&moved);
    painter.drawImage(0, pixels, image);
    return moved;
}

} // namespace

// QtTest calls the private slots in the order declared here, with init() and cleanup() around each
// run. A slot ending in _data fills the table for the test of the same name, which then runs once
// for each row. A test declared outside the private slots is not run.
class TestDownloadSetDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void albumWithoutStoredConditionsOpensWithDefaults();
    void storedTimesWinOverToday_data();
    void storedTimesWinOverToday();
    void storedPhotographersSelectTheirBoxes_data();
    void storedPhotographersSelectTheirBoxes();
    void photographersFillAThreeColumnGrid_data();
    void photographersFillAThreeColumnGrid();
    void serviceTextsAreShownAsWritten();
    void allAndSinglePhotographersExcludeEachOther();
    void cameraFoldersFollowTheCodeKey_data();
    void cameraFoldersFollowTheCodeKey();
    void photoStyleIsLoadedAndStored_data();
    void photoStyleIsLoadedAndStored();
    void failedPhotographerListStillLoadsTheConditions_data();
    void failedPhotographerListStillLoadsTheConditions();
    void photographersTheSettingsCannotKeepAreLeftOut_data();
    void photographersTheSettingsCannotKeepAreLeftOut();
    void confirmWithoutPhotographerIsRefused();
    void confirmStoresTheConditionsAndPublishesTheSummary();
    void allPhotographersAreStoredAndSent_data();
    void allPhotographersAreStoredAndSent();
    void resetOfDownloads_data();
    void resetOfDownloads();
    void failedSummaryKeepsThePreviousOne_data();
    void failedSummaryKeepsThePreviousOne();
    void closedWhileTheServiceAnswers_data();
    void closedWhileTheServiceAnswers();
    void indicatorsAreDrawnThreePixelsLower();

private:
    // The default name is the one albumWithoutStoredConditionsOpensWithDefaults expects in the
    // name label.
    QPointer<DownloadSetDialog> openDialog(const QString &name = QStringLiteral("春游"));
    // The search covers all descendants, layouts included, and gives null when type or object name
    // does not match. Callers use the result directly, so the names passed here must follow those
    // in the dialog.
    template <class T> T *child(const char *name) const { return m_dialog->findChild<T *>(QLatin1String(name)); }
    QList<QCheckBox *> photographerBoxes() const;
    QList<bool> photographerStates() const;
    QStringList errors() const;
    // mouseClick() delivers the press and release before it returns, so the dialog's handler runs
    // inside this call, including its wait for the service. Whatever should happen during that
    // wait has to be arranged beforehand, as closedWhileTheServiceAnswers does with timers.
    void confirm() { QTest::mouseClick(child<QPushButton>("pushButton_OK"), Qt::LeftButton); }

    AlbumTestEnvironment m_env;
    std::unique_ptr<QWidget> m_mainWindow;
    // Turns null when the dialog is deleted, whether by its own closing or with its parent; the
    // tests use that to tell a closed dialog from one that stayed open.
    QPointer<DownloadSetDialog> m_dialog;
    // Collects from opening to the end of the test, so errors raised while the dialog loads are
    // counted with those of confirm().
    std::unique_ptr<QSignalSpy> m_errors;
    // Replaced at each openDialog(), so it counts the signals of the latest dialog only. It does
    // not belong to the dialog and can still be read after the dialog is gone.
    std::unique_ptr<QSignalSpy> m_shown;
};

void TestDownloadSetDialog::initTestCase()
{
    // When this fails, QtTest runs none of the tests, so they need no check of their own that the
    // service is up.
    QVERIFY(m_env.start());
}

void TestDownloadSetDialog::init()
{
    // Several tests compare exact numbers of requests and message boxes or expect no stored
    // conditions, so the environment is put back before anything is written to the settings.
    QVERIFY(m_env.reset());
    // Written by the album picker for every album it lists.
    mSettings->setValue(albumKey("/code"), albumCode);
    // Not shown by the tests; it is the dialog's parent and owner, which
    // closedWhileTheServiceAnswers destroys on purpose.
    m_mainWindow = std::make_unique<QWidget>();
    // Connected before a dialog exists, because a failing photographer list is already reported
    // while the dialog opens.
    m_errors = std::make_unique<QSignalSpy>(ComSig::getInstance(), &ComSig::sigErrorMsg);
}

// Also runs after a failed check, so a dialog may still be open: destroying the main window
// deletes it as a child, before the environment is finished. A main window already destroyed by
// the test does no harm, since resetting an empty pointer does nothing.
void TestDownloadSetDialog::cleanup()
{
    m_shown.reset();
    m_errors.reset();
    m_mainWindow.reset();
    m_env.finish();
}

// As the album table opens it.
QPointer<DownloadSetDialog> TestDownloadSetDialog::openDialog(const QString &name)
{
    m_dialog = new DownloadSetDialog(m_mainWindow.get());
    // Closing then deletes the dialog through a deferred event, not at once. Tests that check the
    // deletion therefore flush DeferredDelete events first.
    m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Attached before init(), so a summary signal sent during loading would be counted as well.
    m_shown = std::make_unique<QSignalSpy>(m_dialog.data(), &DownloadSetDialog::showText);
    // The list request carries this id, while init() receives only the code and the name; the id
    // therefore has to be known before the dialog loads.
    m_dialog->setAlbumId(albumId);
    m_dialog->init(albumCode, name);
    m_dialog->show();
    return m_dialog;
}

// Gives the boxes in the order of the grid's items, which the tests expect to be the order of the
// service's list. Whether each box also sits in the right cell is checked separately in
// photographersFillAThreeColumnGrid.
QList<QCheckBox *> TestDownloadSetDialog::photographerBoxes() const
{
    QList<QCheckBox *> boxes;
    const QGridLayout *grid = child<QGridLayout>("gridLayout");
    // The grid must hold nothing but check boxes: another kind of item would put a null pointer
    // into the list, which photographerStates() would then follow.
    for (int i = 0; i < grid->count(); ++i)
        boxes << qobject_cast<QCheckBox *>(grid->itemAt(i)->widget());
    return boxes;
}

// One entry for each box in list order, so { false, true, false } means that only the second
// photographer is ticked.
QList<bool> TestDownloadSetDialog::photographerStates() const
{
    QList<bool> states;
    for (QCheckBox *box : photographerBoxes())
        states << box->isChecked();
    return states;
}

// The message text is the first argument of the signal. An empty list means that nothing was
// reported since init().
QStringList TestDownloadSetDialog::errors() const
{
    QStringList texts;
    for (const QList<QVariant> &signal : qAsConst(*m_errors))
        texts << signal.first().toString();
    return texts;
}

void TestDownloadSetDialog::albumWithoutStoredConditionsOpensWithDefaults()
{
    QVERIFY(m_env.setData(photographerPath, photographerList(3)));
    openDialog();

    const QList<QJsonObject> sent = m_env.requests(photographerPath);
    QCOMPARE(sent.size(), 1);
    // The whole object is compared, so an added member fails the test just like a missing one.
    // AlbumID holds A1, while the label checked below shows the code C1.
    QCOMPARE(sent.first(), (QJsonObject { { "ct", "8" }, { "cv", "37" }, { "tt", mToken }, { "AlbumID", albumId } }));

    QCOMPARE(child<QLabel>("label_albumId")->text(), albumCode);
    QCOMPARE(child<QLabel>("label_albumName")->text(), QStringLiteral("春游"));
    // Both editors of a group stay disabled as long as the group's box is off, but they already
    // hold usable values: today and midnight.
    for (const QString &group : { QStringLiteral("upload"), QStringLiteral("photograph") }) {
        auto *date = m_dialog->findChild<QDateEdit *>("dateEdit_" + group);
        auto *time = m_dialog->findChild<QTimeEdit *>("timeEdit_" + group);
        QCOMPARE(date->date(), QDate::currentDate());
        QVERIFY(!date->isEnabled());
        QCOMPARE(time->time(), QTime(0, 0));
        QVERIFY(!time->isEnabled());
    }
    QVERIFY(!child<QCheckBox>("checkBox_onlyUpload")->isChecked());
    QVERIFY(!child<QCheckBox>("checkBox_photograph")->isChecked());
    QVERIFY(child<QCheckBox>("checkBox_all")->isChecked());
    // "All" is expressed by its own box alone; the single boxes stay off although every
    // photographer is meant.
    QCOMPARE(photographerStates(), QList<bool>({ false, false, false }));
    for (const char *name : { "checkBox_onlyFlag", "checkBox_andRetouched", "checkBox_addPublic",
             "checkBox_saveDownload", "checkBox_ReDownload" })
        QVERIFY2(!child<QCheckBox>(name)->isChecked(), name);
    QVERIFY(child<QRadioButton>("radioButton_onlyLive")->isChecked());
    QCOMPARE(errors(), QStringList());
}

void TestDownloadSetDialog::storedTimesWinOverToday_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("enabled");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");

    // The upload time is stored under "update" although its widgets are called "upload"; the test
    // translates between the two. 2 and 0 are the values of Qt::Checked and Qt::Unchecked.
    for (const char *group : { "update", "photograph" }) {
        QTest::addRow("%s on with date and time", group) << group << 2 << QDate(2024, 5, 6) << QTime(7, 8, 9);
        // An invalid date or time means that the key is not written, so the editors must fall back
        // to today and 0:00 even though the box is on.
        QTest::addRow("%s on without date", group) << group << 2 << QDate() << QTime();
        // A switched-off group still shows its stored date and time; only the editors are
        // disabled.
        QTest::addRow("%s off with date", group) << group << 0 << QDate(2023, 1, 2) << QTime(3, 4, 5);
    }
}

void TestDownloadSetDialog::storedTimesWinOverToday()
{
    QFETCH(QString, group);
    QFETCH(int, enabled);
    QFETCH(QDate, date);
    QFETCH(QTime, time);

    mSettings->setValue(albumKey("/" + group + "Enabled"), enabled);
    // Skipping the write leaves the key missing, which is the case meant here; writing the invalid
    // date would create the key.
    if (date.isValid())
        mSettings->setValue(albumKey("/" + group + "Date"), date);
    if (time.isValid())
        mSettings->setValue(albumKey("/" + group + "Time"), time);
    openDialog();

    // Settings key and widget names part here: "update" leads to dateEdit_upload, timeEdit_upload
    // and checkBox_onlyUpload, while "photograph" is used as it stands.
    const bool upload = group == QLatin1String("update");
    const QString editorSuffix = upload ? QStringLiteral("upload") : group;
    const char *boxName = upload ? "checkBox_onlyUpload" : "checkBox_photograph";
    auto *dateEdit = m_dialog->findChild<QDateEdit *>("dateEdit_" + editorSuffix);
    auto *timeEdit = m_dialog->findChild<QTimeEdit *>("timeEdit_" + editorSuffix);
    QCOMPARE(child<QCheckBox>(boxName)->isChecked(), enabled == 2);
    QCOMPARE(dateEdit->date(), date.isValid() ? date : QDate::currentDate());
    QCOMPARE(timeEdit->time(), time.isValid() ? time : QTime(0, 0));
    QCOMPARE(dateEdit->isEnabled(), enabled == 2);
    QCOMPARE(timeEdit->isEnabled(), enabled == 2);
}

void TestDownloadSetDialog::storedPhotographersSelectTheirBoxes_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QList<bool>>("boxes");
    QTest::addColumn<bool>("all");

    const QList<bool> none { false, false, false, false, false };
    // Stored as p4, p2 but expected in list order, so the second and fourth box are ticked:
    // selection goes by key, not by position.
    QTest::newRow("two of five") << QVariant(QStringList { "p4", "p2" })
                                 << QList<bool> { false, true, false, true, false } << false;
    // A stored selection that covers the whole list comes back as "all" with the single boxes off,
    // the same state as with nothing stored.
    QTest::newRow("all five") << QVariant(QStringList { "p1", "p2", "p3", "p4", "p5" }) << none << true;
    // When no stored key is in the list any more, the dialog returns to "all" and does not open
    // with an empty selection.
    QTest::newRow("none listed") << QVariant(QStringList { "gone" }) << none << true;
    QTest::newRow("nothing stored") << QVariant() << none << true;
}

void TestDownloadSetDialog::storedPhotographersSelectTheirBoxes()
{
    QFETCH(QVariant, stored);
    QFETCH(QList<bool>, boxes);
    QFETCH(bool, all);

    QVERIFY(m_env.setData(photographerPath, photographerList(5)));
    // An invalid QVariant stands for a key that was never stored.
    if (stored.isValid())
        mSettings->setValue(albumKey("/photographers"), stored);
    openDialog();

    QCOMPARE(photographerStates(), boxes);
    QCOMPARE(child<QCheckBox>("checkBox_all")->isChecked(), all);
}

// The expected height is 40 for up to one row and 20 more for each further row of three: four
// photographers need two rows and 60, seven need three rows and 80. An empty list keeps the height
// of one row.
void TestDownloadSetDialog::photographersFillAThreeColumnGrid_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("height");

    QTest::newRow("none") << 0 << 40;
    QTest::newRow("three") << 3 << 40;
    QTest::newRow("four") << 4 << 60;
    QTest::newRow("seven") << 7 << 80;
}

void TestDownloadSetDialog::photographersFillAThreeColumnGrid()
{
    QFETCH(int, count);
    QFETCH(int, height);

    const QJsonArray list = photographerList(count);
    QVERIFY(m_env.setData(photographerPath, list));
    openDialog();

    QCOMPARE(child<QWidget>("scrollAreaWidgetContents")->height(), height);
    const QList<QCheckBox *> boxes = photographerBoxes();
    QCOMPARE(boxes.size(), count);
    QGridLayout *grid = child<QGridLayout>("gridLayout");
    for (int i = 0; i < count; ++i) {
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(boxes.at(i)), &row, &column, &rowSpan, &columnSpan);
        // The grid fills row by row: the fifth box, i = 4, belongs in column 4 % 3 = 1 and row 4 /
        // 3 = 1. Packing both into a QPoint reports a wrong cell in one comparison.
        QCOMPARE(QPoint(column, row), QPoint(i % 3, i / 3));
        QCOMPARE(rowSpan * columnSpan, 1);
        QCOMPARE(boxes.at(i)->text(), list.at(i).toObject().value("Value").toString());
        // The style objects themselves are compared, so boxes created at run time must share the
        // very style of the fixed one; otherwise their indicators would sit at another height.
        QCOMPARE(boxes.at(i)->style(), child<QCheckBox>("checkBox_all")->style());
    }
}

void TestDownloadSetDialog::serviceTextsAreShownAsWritten()
{
    QVERIFY(m_env.setData(photographerPath, QJsonArray { QJsonObject { { "Key", "p1" }, { "Value", "R&D 摄影" } } }));
    openDialog(QStringLiteral("<b>婚礼</b> & <i>晚宴</i>"));

    // The format has to be checked besides the text: text() returns the same string either way,
    // but under QLabel's default AutoText the tags of such a name would be rendered as formatting.
    QCOMPARE(child<QLabel>("label_albumName")->textFormat(), Qt::PlainText);
    QCOMPARE(child<QLabel>("label_albumId")->textFormat(), Qt::PlainText);
    QCOMPARE(child<QLabel>("label_albumName")->text(), QStringLiteral("<b>婚礼</b> & <i>晚宴</i>"));
    // An "&" in a name neither disappears nor turns a letter into a keyboard shortcut.
    QCOMPARE(QKeySequence::mnemonic(photographerBoxes().first()->text()), QKeySequence());
    // In a button text "&&" is displayed as one "&", so the doubled form is folded back before it
    // is compared with the service's name.
    QCOMPARE(photographerBoxes().first()->text().replace("&&", "&"), QStringLiteral("R&D 摄影"));
}

void TestDownloadSetDialog::allAndSinglePhotographersExcludeEachOther()
{
    QVERIFY(m_env.setData(photographerPath, photographerList(3)));
    openDialog();
    QCheckBox *all = child<QCheckBox>("checkBox_all");
    const QList<QCheckBox *> boxes = photographerBoxes();
    QVERIFY(all->isChecked());

    // Ticking a single photographer switches "all" off, and a second one may be added without
    // switching off the first.
    boxes.at(1)->setChecked(true);
    QVERIFY(!all->isChecked());
    boxes.at(2)->setChecked(true);
    QCOMPARE(photographerStates(), QList<bool>({ false, true, true }));

    all->setChecked(true);
    QCOMPARE(photographerStates(), QList<bool>({ false, false, false }));
    // Switching "all" off selects nobody in its place, and clearing the last single box does not
    // bring "all" back. Both leave an empty selection, which confirmWithoutPhotographerIsRefused
    // covers at the OK button.
    all->setChecked(false);
    QCOMPARE(photographerStates(), QList<bool>({ false, false, false }));
    boxes.at(0)->setChecked(true);
    boxes.at(0)->setChecked(false);
    QVERIFY(!all->isChecked());
}

// Confirming stores the choice twice, as shootfolder under the album id and as saveseat under the
// code, but loading looks at saveseat alone. The rows set the two against each other to show which
// one counts.
void TestDownloadSetDialog::cameraFoldersFollowTheCodeKey_data()
{
    QTest::addColumn<QVariant>("shootfolder");
    QTest::addColumn<QVariant>("saveseat");
    QTest::addColumn<bool>("checked");

    QTest::newRow("album key on, code key off") << QVariant(2) << QVariant(0) << false;
    QTest::newRow("album key off, code key on") << QVariant(0) << QVariant(2) << true;
    // There is no fallback: without the code key the box opens unchecked even though the album key
    // says on.
    QTest::newRow("album key on, code key missing") << QVariant(2) << QVariant() << false;
}

void TestDownloadSetDialog::cameraFoldersFollowTheCodeKey()
{
    QFETCH(QVariant, shootfolder);
    QFETCH(QVariant, saveseat);
    QFETCH(bool, checked);

    mSettings->setValue(albumKey("/shootfolder"), shootfolder);
    if (saveseat.isValid())
        mSettings->setValue(codeKey("/saveseat"), saveseat);
    openDialog();
    QCOMPARE(child<QCheckBox>("checkBox_saveDownload")->isChecked(), checked);
}

// The style is kept as text. A missing key means "0", but a text other than the known ones is
// treated as "2", not as the default.
void TestDownloadSetDialog::photoStyleIsLoadedAndStored_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("style");

    QTest::newRow("missing") << QVariant() << "radioButton_onlyLive"
                             << "0";
    QTest::newRow("live") << QVariant("0") << "radioButton_onlyLive"
                          << "0";
    QTest::newRow("originals") << QVariant("1") << "radioButton_onlyOrigi"
                               << "1";
    QTest::newRow("both") << QVariant("2") << "radioButton_liveAndOrigi"
                          << "2";
    // Confirming replaces the unknown value: "7" selects the box for both, and "2" is then sent
    // and stored.
    QTest::newRow("unknown text") << QVariant("7") << "radioButton_liveAndOrigi"
                                  << "2";
}

void TestDownloadSetDialog::photoStyleIsLoadedAndStored()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, radio);
    QFETCH(QString, style);

    if (stored.isValid())
        mSettings->setValue(codeKey("/photostyle"), stored);
    openDialog();
    QVERIFY(m_dialog->findChild<QRadioButton *>(radio)->isChecked());

    // No photographers were prepared, yet confirming goes through, because "all" is ticked and
    // counts as a selection even with an empty list.
    confirm();
    // value(0) on an empty list yields an empty object, so a request that was not sent fails this
    // comparison and does not stop the program.
    QCOMPARE(m_env.requests(filterTextPath).value(0).value("PhotoStyle").toString(), style);
    QCOMPARE(mSettings->value(codeKey("/photostyle")), QVariant(style));
}

void TestDownloadSetDialog::failedPhotographerListStillLoadsTheConditions_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("expectedErrors");

    const QString failed = QStringLiteral("摄影师列表获取失败");
    // An unusable answer gets the dialog's own message, while a refusal shows the service's text
    // word for word. Code 1000 is a refusal without any message to the user, so its text must not
    // appear.
    QTest::newRow("no usable answer") << QJsonObject { { "status", 502 }, { "body", "" } } << QStringList { failed };
    QTest::newRow("data not a list") << QJsonObject { { "code", 0 }, { "data", "p1" } } << QStringList { failed };
    QTest::newRow("refused") << QJsonObject { { "code", 4 }, { "msg", "相册不存在" } } << QStringList { "相册不存在" };
    QTest::newRow("refused quietly") << QJsonObject { { "code", 1000 }, { "msg", "静默" } } << QStringList();
}

void TestDownloadSetDialog::failedPhotographerListStillLoadsTheConditions()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, expectedErrors);

    // A usable list is prepared as well, but the scripted reply must be the one that answers this
    // request; otherwise three boxes would appear.
    QVERIFY(m_env.setData(photographerPath, photographerList(3)));
    QVERIFY(m_env.script(photographerPath, reply));
    mSettings->setValue(albumKey("/photographers"), QStringList { "p2" });
    mSettings->setValue(albumKey("/onlyFlag"), 2);
    openDialog();

    QCOMPARE(errors(), expectedErrors);
    // Without a list there is no box for the stored p2, so "all" is ticked. The remaining
    // conditions must load all the same, which the onlyFlag box proves.
    QVERIFY(photographerBoxes().isEmpty());
    QVERIFY(child<QCheckBox>("checkBox_all")->isChecked());
    QVERIFY(child<QCheckBox>("checkBox_onlyFlag")->isChecked());
}

void TestDownloadSetDialog::photographersTheSettingsCannotKeepAreLeftOut_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("member");

    // Stored with the conditions, and given back cut at the NUL or with "?": another photographer's photos.
    QTest::newRow("key with NUL") << (QStringLiteral("p") + QChar(0) + QStringLiteral("9")) << "钱七"
                                  << "Key";
    // 0xDCA1 is the second half of a surrogate pair with no first half before it; the last row has
    // the opposite case, a first half followed by an ordinary character.
    QTest::newRow("key with half a surrogate pair") << (QStringLiteral("p9") + QChar(0xDCA1)) << "钱七"
                                                    << "Key";
    QTest::newRow("name with NUL") << "p9" << (QStringLiteral("钱") + QChar(0) + QStringLiteral("七")) << "Value";
    QTest::newRow("name with half a surrogate pair") << "p9" << (QChar(0xD83D) + QStringLiteral("钱七")) << "Value";
}

void TestDownloadSetDialog::photographersTheSettingsCannotKeepAreLeftOut()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, member);

    // The unusable entry sits between two good ones, so finding both neighbours shows that it
    // alone was skipped and that reading went on after it.
    const QJsonArray listed { photographerList(1).at(0), QJsonObject { { "Key", key }, { "Value", name } },
        QJsonObject { { "Key", "p3" }, { "Value", "王五" } } };
    QVERIFY(m_env.script(photographerPath, rawAnswer(listed)));
    QVERIFY(m_env.setData(filterTextPath, summaryText));
    openDialog();

    QCOMPARE(photographerBoxes().size(), 2);
    QCOMPARE(photographerBoxes().at(0)->text(), QStringLiteral("张三"));
    QCOMPARE(photographerBoxes().at(1)->text(), QStringLiteral("王五"));
    // The message names the photographer by the unaltered name, also in the rows where the key is
    // the unusable part.
    QCOMPARE(errors(), QStringList { QStringLiteral("摄影师 %1 的编号或名称无效，未列入摄影师列表").arg(name) });
    const QList<QJsonObject> told = LogReader::events(QStringLiteral("album.photographer.refused"));
    QVERIFY(!told.isEmpty());
    // Earlier rows may have logged the same event, so the newest one is examined.
    QCOMPARE(told.last().value(QStringLiteral("member")).toString(), member);
    QCOMPARE(told.last().value(QStringLiteral("albumId")).toString(), albumId);

    // "全部" stores and sends the photographers listed, and nothing altered.
    QVERIFY(child<QCheckBox>("checkBox_all")->isChecked());
    confirm();
    // Keys and names are stored as two parallel lists; the skipped entry must be absent from both,
    // or the names would no longer match the keys.
    QCOMPARE(mSettings->value(albumKey("/photographers")).toStringList(), (QStringList { "p1", "p3" }));
    QCOMPARE(mSettings->value(albumKey("/photographersName")).toStringList(), (QStringList { "张三", "王五" }));
    QCOMPARE(m_env.requests(filterTextPath).value(0).value("PhotographerIds").toString(), QStringLiteral("p1,p3"));
}

void TestDownloadSetDialog::confirmWithoutPhotographerIsRefused()
{
    QVERIFY(m_env.setData(photographerPath, photographerList(3)));
    openDialog();
    child<QCheckBox>("checkBox_all")->setChecked(false);
    // Gives the dialog a changed condition: had it stored anything before refusing, the onlyFlag
    // key would appear among the keys compared below.
    child<QCheckBox>("checkBox_onlyFlag")->setChecked(true);
    const QStringList keysBefore = mSettings->allKeys();

    confirm();

    QCOMPARE(m_env.boxes.size(), 1);
    QCOMPARE(m_env.boxes.first().title, QStringLiteral("提示"));
    QCOMPARE(m_env.boxes.first().text, QStringLiteral("请选择摄影师！"));
    QCOMPARE(mSettings->allKeys(), keysBefore);
    QVERIFY(m_env.requests(filterTextPath).isEmpty());
    // A deletion already posted would take effect here, so the two checks below prove that the
    // refusal left the dialog open.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(m_dialog);
    QVERIFY(m_dialog->isVisible());
}

void TestDownloadSetDialog::confirmStoresTheConditionsAndPublishesTheSummary()
{
    QVERIFY(m_env.setData(photographerPath, photographerList(4)));
    QVERIFY(m_env.setData(filterTextPath, summaryText));
    openDialog();

    // The upload-time box stays off, yet its editors' values are stored.
    child<QDateEdit>("dateEdit_upload")->setDate(QDate(2025, 3, 8));
    child<QTimeEdit>("timeEdit_upload")->setTime(QTime(14, 5));
    child<QCheckBox>("checkBox_photograph")->setChecked(true);
    child<QDateEdit>("dateEdit_photograph")->setDate(QDate(2024, 12, 31));
    child<QTimeEdit>("timeEdit_photograph")->setTime(QTime(23, 59, 58));
    // Ticking these boxes switches "all" off, leaving p2 and p3 as the selection that is sent and
    // stored.
    photographerBoxes().at(1)->setChecked(true);
    photographerBoxes().at(2)->setChecked(true);
    child<QCheckBox>("checkBox_onlyFlag")->setChecked(true);
    child<QCheckBox>("checkBox_saveDownload")->setChecked(true);
    child<QRadioButton>("radioButton_onlyOrigi")->click();

    confirm();

    QVERIFY(m_env.requests(resetPath).isEmpty());
    const QList<QJsonObject> sent = m_env.requests(filterTextPath);
    QCOMPARE(sent.size(), 1);
    // The upload time is absent because its box is off; a condition that is off is left out here,
    // not sent as false or empty.
    const QJsonObject expected { { "ct", "8" }, { "cv", "37" }, { "tt", mToken }, { "AlbumID", albumId },
        { "PhotographerIds", "p2,p3" }, { "ShootTime", "2024-12-31 23:59:58" }, { "IsOnlySign", true },
        { "IsShootFolder", true }, { "PhotoStyle", "1" } };
    QCOMPARE(sent.first(), expected);

    // Reading through freshly opened settings shows what really reached the store, with the types
    // that survived it, rather than values still held in memory.
    const auto settings = m_env.reopenedSettings();
    const auto stored = [&settings](const QString &key, const QVariant &value) {
        const QVariant actual = settings->value(key);
        // Comparing two QVariants may convert them, so a text "2" could pass for the number 2. The
        // type is compared first to rule that out.
        if (actual.userType() != value.userType() || actual != value) {
            // QVERIFY would report only a false result; this line tells which key differed and
            // how.
            qWarning() << key << actual << "expected" << value;
            return false;
        }
        return true;
    };
    // The upload group is switched off, but its date and time are kept so that the next opening
    // can offer them again.
    QVERIFY(stored(albumKey("/updateEnabled"), 0));
    QVERIFY(stored(albumKey("/updateDate"), QDate(2025, 3, 8)));
    QVERIFY(stored(albumKey("/updateTime"), QTime(14, 5)));
    QVERIFY(stored(albumKey("/photographEnabled"), 2));
    QVERIFY(stored(albumKey("/photographDate"), QDate(2024, 12, 31)));
    QVERIFY(stored(albumKey("/photographTime"), QTime(23, 59, 58)));
    QVERIFY(stored(albumKey("/photographersAll"), 0));
    QVERIFY(stored(albumKey("/photographers"), QStringList { "p2", "p3" }));
    QVERIFY(stored(albumKey("/photographersName"), QStringList { "李四", "王五" }));
    QVERIFY(stored(albumKey("/onlyFlag"), 2));
    QVERIFY(stored(albumKey("/retouched"), 0));
    QVERIFY(stored(albumKey("/public"), 0));
    // One check box feeds two keys: shootfolder here and saveseat under the code below. Only the
    // latter decides the box at the next opening.
    QVERIFY(stored(albumKey("/shootfolder"), 2));
    QVERIFY(stored(albumKey("/reDownload"), 0));
    QVERIFY(stored(codeKey("/saveseat"), 2));
    QVERIFY(stored(codeKey("/photostyle"), QStringLiteral("1")));
    QVERIFY(stored(albumKey("/getfiltertext"), summaryText));

    QCOMPARE(m_shown->count(), 1);
    // The signal carries the id, not the code, which lets the receiver find the album the summary
    // belongs to.
    QCOMPARE(m_shown->first(), QVariantList({ summaryText, albumId }));
    QCOMPARE(errors(), QStringList());
    // A successful confirmation closes the dialog; the flush carries out the deletion that closing
    // has posted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!m_dialog);

    // The next opening shows what was stored.
    openDialog();
    QVERIFY(!child<QCheckBox>("checkBox_onlyUpload")->isChecked());
    QCOMPARE(child<QDateEdit>("dateEdit_upload")->date(), QDate(2025, 3, 8));
    QCOMPARE(photographerStates(), QList<bool>({ false, true, true, false }));
    QVERIFY(child<QRadioButton>("radioButton_onlyOrigi")->isChecked());
    QVERIFY(child<QCheckBox>("checkBox_saveDownload")->isChecked());
}

void TestDownloadSetDialog::allPhotographersAreStoredAndSent_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("keys");

    QTest::newRow("four listed") << 4 << QStringList { "p1", "p2", "p3", "p4" };
    // With nobody listed "all" is still a valid choice, so confirming is accepted with an empty
    // list of keys.
    QTest::newRow("none listed") << 0 << QStringList();
}

void TestDownloadSetDialog::allPhotographersAreStoredAndSent()
{
    QFETCH(int, count);
    QFETCH(QStringList, keys);

    QVERIFY(m_env.setData(photographerPath, photographerList(count)));
    openDialog();
    QVERIFY(child<QCheckBox>("checkBox_all")->isChecked());
    child<QCheckBox>("checkBox_onlyUpload")->setChecked(true);
    child<QDateEdit>("dateEdit_upload")->setDate(QDate(2025, 3, 8));
    child<QTimeEdit>("timeEdit_upload")->setTime(QTime(14, 5));

    confirm();

    QCOMPARE(mSettings->value(albumKey("/photographers")).toStringList(), keys);
    // toStringList() gives an empty list for a missing key too, so the row without photographers
    // needs this check to show that the key was written.
    QVERIFY(mSettings->contains(albumKey("/photographers")));
    QCOMPARE(mSettings->value(albumKey("/photographersAll")), QVariant(2));
    const QJsonObject sent = m_env.requests(filterTextPath).value(0);
    // The editor was set to 14:05; the request must spell out the seconds as well.
    QCOMPARE(sent.value("CreateTime").toString(), QStringLiteral("2025-03-08 14:05:00"));
    // An empty selection leaves the member out altogether, as opposed to sending an empty text.
    if (keys.isEmpty())
        QVERIFY(!sent.contains("PhotographerIds"));
    else
        QCOMPARE(sent.value("PhotographerIds").toString(), keys.join(','));
}

// The conditions are saved only once the reset has been confirmed. Declining the question sends
// nothing, and a failed or refused reset leaves the settings as they were. An empty reply object
// means that nothing is scripted and the environment's usual answer applies.
void TestDownloadSetDialog::resetOfDownloads_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("resetSent");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QStringList>("expectedErrors");

    const int yes = QMessageBox::Yes;
    QTest::newRow("declined") << int(QMessageBox::No) << QJsonObject() << false << false << QStringList();
    QTest::newRow("accepted") << yes << QJsonObject() << true << true << QStringList();
    QTest::newRow("no answer") << yes << QJsonObject { { "status", 500 }, { "body", "" } } << true << false
                               << QStringList { "未收到重新下载的确认，本次设置未保存" };
    QTest::newRow("refused") << yes << QJsonObject { { "code", 9 }, { "msg", "相册已归档" } } << true << false
                             << QStringList { "相册已归档" };
    QTest::newRow("refused quietly") << yes << QJsonObject { { "code", 1000 }, { "msg", "静默" } } << true << false
                                     << QStringList();
}

void TestDownloadSetDialog::resetOfDownloads()
{
    QFETCH(int, answer);
    QFETCH(QJsonObject, reply);
    QFETCH(bool, resetSent);
    QFETCH(bool, saved);
    QFETCH(QStringList, expectedErrors);

    QVERIFY(m_env.setData(photographerPath, photographerList(2)));
    if (!reply.isEmpty())
        QVERIFY(m_env.script(resetPath, reply));
    openDialog();
    child<QCheckBox>("checkBox_ReDownload")->setChecked(true);
    child<QCheckBox>("checkBox_saveDownload")->setChecked(true);
    child<QCheckBox>("checkBox_addPublic")->setChecked(true);
    // Has to be set before confirm(), since the question is asked and answered inside that call.
    m_env.questionAnswer = QMessageBox::StandardButton(answer);
    // Counted after opening, so a key written while loading would not be mistaken for a saved
    // condition.
    const int keysBefore = mSettings->allKeys().size();

    confirm();

    QCOMPARE(m_env.boxes.size(), 1);
    QCOMPARE(m_env.boxes.first().title, QStringLiteral("确认提示"));
    QCOMPARE(m_env.boxes.first().text, QStringLiteral("确定将该条件下已下载的照片重新下载？"));
    const QList<QJsonObject> resets = m_env.requests(resetPath);
    QCOMPARE(resets.size(), resetSent ? 1 : 0);
    if (resetSent) {
        // "All" is sent as the listed keys, p1 and p2. The camera folder box is ticked too but has
        // no member here, as the exact comparison shows.
        const QJsonObject expected { { "ct", "8" }, { "cv", "37" }, { "tt", mToken }, { "AlbumID", albumId },
            { "PhotographerIds", "p1,p2" }, { "IsHasDisplay", true }, { "PhotoStyle", "0" } };
        QCOMPARE(resets.first(), expected);
    }
    QCOMPARE(errors(), expectedErrors);
    QCOMPARE(m_env.requests(filterTextPath).size(), saved ? 1 : 0);
    // An invalid QVariant is what a missing key returns, so an unsaved row requires that
    // reDownload was not written at all.
    QCOMPARE(mSettings->value(albumKey("/reDownload")), saved ? QVariant(2) : QVariant());
    if (!saved)
        QCOMPARE(mSettings->allKeys().size(), keysBefore);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Without a confirmed reset the dialog stays open with the choices made, and the user can try
    // again.
    QCOMPARE(m_dialog.isNull(), saved);

    if (saved) { // stored, yet the box opens unchecked the next time
        openDialog();
        QVERIFY(!child<QCheckBox>("checkBox_ReDownload")->isChecked());
    }
}

void TestDownloadSetDialog::failedSummaryKeepsThePreviousOne_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("expectedErrors");
    QTest::addColumn<bool>("toldInLog");

    const QString failed = QStringLiteral("下载筛选摘要获取失败，保留上次摘要");
    // toldInLog is true only for summaries with characters the settings cannot keep. The first two
    // rows show the same message to the user but must not log that event.
    QTest::newRow("no usable answer") << QJsonObject { { "closeEarly", true } } << QStringList { failed } << false;
    QTest::newRow("data not a text") << QJsonObject { { "code", 0 }, { "data", QJsonArray { "x" } } }
                                     << QStringList { failed } << false;
    QTest::newRow("refused") << QJsonObject { { "code", 3 }, { "msg", "条件无效" } } << QStringList { "条件无效" }
                             << false;
    QTest::newRow("refused quietly") << QJsonObject { { "code", 1000 }, { "msg", "静默" } } << QStringList() << false;
    // Shown from the file after a restart cut at the NUL, or with "?".
    QTest::newRow("summary with NUL") << rawAnswer(QStringLiteral("摄影师：李四") + QChar(0) + QStringLiteral("x"))
                                      << QStringList { failed } << true;
    QTest::newRow("summary with half a surrogate pair")
        << rawAnswer(QStringLiteral("摄影师：李四") + QChar(0xD83D)) << QStringList { failed } << true;
}

void TestDownloadSetDialog::failedSummaryKeepsThePreviousOne()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, expectedErrors);
    QFETCH(bool, toldInLog);

    // The log can already hold events of earlier rows, so the test compares the increase and not
    // the total.
    const int refusedBefore = LogReader::events(QStringLiteral("album.filter_text.refused")).size();
    mSettings->setValue(albumKey("/getfiltertext"), QStringLiteral("旧摘要"));
    QVERIFY(m_env.script(filterTextPath, reply));
    openDialog();
    child<QCheckBox>("checkBox_onlyFlag")->setChecked(true);

    confirm();

    QCOMPARE(errors(), expectedErrors);
    // A failing summary does not undo the confirmation: the conditions are stored and the dialog
    // closes, while the old summary stays and no signal announces a new one.
    QCOMPARE(mSettings->value(albumKey("/onlyFlag")), QVariant(2));
    QCOMPARE(mSettings->value(albumKey("/getfiltertext")), QVariant(QStringLiteral("旧摘要")));
    QCOMPARE(m_shown->count(), 0);
    QCOMPARE(
        LogReader::events(QStringLiteral("album.filter_text.refused")).size(), refusedBefore + (toldInLog ? 1 : 0));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!m_dialog);
}

void TestDownloadSetDialog::closedWhileTheServiceAnswers_data()
{
    QTest::addColumn<QString>("awaited");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("mainWindowCloses");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QStringList>("expectedErrors");

    // The answer comes after 1500 ms, the window is closed at 200 ms and inspected at 800 ms, so
    // both happen while confirm() is still waiting.
    const QJsonObject summary { { "delayMs", 1500 }, { "data", summaryText } };
    const QJsonObject reset { { "delayMs", 1500 }, { "code", 0 } };
    const QJsonObject refused { { "delayMs", 1500 }, { "code", 9 }, { "msg", "相册已归档" } };
    QTest::newRow("summary awaited, dialog closed") << filterTextPath << summary << false << true << QStringList();
    QTest::newRow("reset awaited, dialog closed") << resetPath << reset << false << true << QStringList();
    // The refusal must reach the user although the dialog is already closed, and the conditions
    // must not be stored.
    QTest::newRow("reset awaited and refused, dialog closed")
        << resetPath << refused << false << false << QStringList { "相册已归档" };
    // The dialog is then deleted inside the wait, with its parent; nothing may touch it afterwards.
    QTest::newRow("summary awaited, main window closed") << filterTextPath << summary << true << true << QStringList();
    QTest::newRow("reset awaited, main window closed") << resetPath << reset << true << true << QStringList();
}

// Once the service has answered, the reset has happened: the conditions and their summary must not be lost because
// the retoucher closed the dialog while waiting.
void TestDownloadSetDialog::closedWhileTheServiceAnswers()
{
    QFETCH(QString, awaited);
    QFETCH(QJsonObject, reply);
    QFETCH(bool, mainWindowCloses);
    QFETCH(bool, stored);
    QFETCH(QStringList, expectedErrors);

    // The summary is prepared for every row, because after a reset the dialog asks for it as well;
    // only the awaited path gets the delayed reply.
    QVERIFY(m_env.setData(filterTextPath, summaryText));
    QVERIFY(m_env.script(awaited, reply));
    mSettings->setValue(albumKey("/getfiltertext"), QStringLiteral("旧摘要"));
    openDialog();
    child<QCheckBox>("checkBox_onlyFlag")->setChecked(true);
    if (awaited == resetPath) {
        child<QCheckBox>("checkBox_ReDownload")->setChecked(true);
        m_env.questionAnswer = QMessageBox::Yes;
    }
    QPointer<DownloadSetDialog> dialog = m_dialog;
    bool closedWhileWaiting = false;
    // The timers fire only while confirm() waits in an event loop. Both functions refer to local
    // variables, so the reply's delay must stay longer than the later of the two timers.
    QTimer::singleShot(200, this, [&]() {
        // Destroying the main window deletes the dialog at once, while its own confirm handler is
        // still running further up the stack. close() takes the gentler way and hides it first.
        if (mainWindowCloses)
            m_mainWindow.reset();
        else
            dialog->close();
    });
    // Covers both kinds of closing: a deleted dialog has turned the pointer null, a closed one may
    // still exist but is hidden.
    QTimer::singleShot(800, this, [&]() { closedWhileWaiting = !dialog || !dialog->isVisible(); });

    confirm();

    // Proves that the dialog was gone before the answer came; without it a reply that arrived too
    // early would let the remaining checks pass for the wrong reason.
    QVERIFY(closedWhileWaiting);
    QCOMPARE(m_env.requests(awaited).size(), 1);
    QCOMPARE(errors(), expectedErrors);
    QCOMPARE(mSettings->value(albumKey("/onlyFlag")), stored ? QVariant(2) : QVariant());
    QCOMPARE(mSettings->value(albumKey("/getfiltertext")).toString(), stored ? summaryText : QStringLiteral("旧摘要"));
    // The album row hears of the new summary while the main window is there to show it.
    const bool shown = stored && !mainWindowCloses;
    QCOMPARE(m_shown->count(), shown ? 1 : 0);
    if (shown)
        QCOMPARE(m_shown->first(), QVariantList({ summaryText, albumId }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!dialog);
}

void TestDownloadSetDialog::indicatorsAreDrawnThreePixelsLower()
{
    QVERIFY(m_env.setData(photographerPath, photographerList(2)));
    openDialog();
    const auto *style = qobject_cast<const QProxyStyle *>(child<QCheckBox>("checkBox_all")->style());
    QVERIFY(style);
    // The base style's drawing is the reference, so the test holds whatever look the platform
    // gives the indicators.
    const QStyle *base = style->baseStyle();

    for (QAbstractButton *button : m_dialog->findChildren<QAbstractButton *>()) {
        const bool indicatorButton = qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button);
        // Checks both directions: each check box and radio button has the special style, those
        // made for the two photographers included, and other buttons such as OK do not.
        QCOMPARE(button->style() == style, indicatorButton);
    }
    for (const QStyle::PrimitiveElement element : { QStyle::PE_IndicatorCheckBox, QStyle::PE_IndicatorRadioButton }) {
        const QImage own = drawn(style, element);
        // Rules out an empty result: two blank images would satisfy the shifted comparison below
        // as well.
        QVERIFY(own != drawn(base, element));
        QCOMPARE(own, movedDown(drawn(base, element), 3));
    }
    // Other elements must pass through unmoved; a button panel stands for them.
    QCOMPARE(drawn(style, QStyle::PE_PanelButtonCommand), drawn(base, QStyle::PE_PanelButtonCommand));
}

// Supplies main() with a QApplication, which the widgets need. The .moc file has to be included
// here because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestDownloadSetDialog)
#include "tst_DownloadSetDialog.moc"
