#include "AddRetouchAlbumDialog.h"
#include "AlbumTestEnvironment.h"
#include "ComSig.h"
#include "LogReader.h"
#include "MPushButton.h"

#include <QCheckBox>
#include <QJsonDocument>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

namespace {

const QString searchAlbumPath = QStringLiteral("/kvs/GtAbm/SearchAlbum");
const QString listFailedText = QStringLiteral("相册列表获取失败");

QJsonObject album(const QString &id, const QString &code, const QString &name)
{
    return { { QStringLiteral("ID"), id }, { QStringLiteral("Code"), code }, { QStringLiteral("Name"), name },
        { QStringLiteral("ActivityDate"), QStringLiteral("2025-03-08") },
        { QStringLiteral("City"), QStringLiteral("杭州") },
        { QStringLiteral("FolderName"), name + QStringLiteral("-folder") },
        { QStringLiteral("FilterText"), QStringLiteral("全部照片") }, { QStringLiteral("Extra"), 42 } };
}

const QJsonArray threeAlbums { album("a1", "C001", "春游"), album("a2", "C002", "婚礼"), album("a3", "C003", "毕业") };

QStringList idsOf(const QJsonArray &albums)
{
    QStringList ids;
    for (const QJsonValue &value : albums)
        ids << value.toObject().value(QStringLiteral("ID")).toString();
    return ids;
}

} // namespace

class TestAddRetouchAlbumDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void listLeavesOutTheExceptedAlbums_data();
    void listLeavesOutTheExceptedAlbums();
    void identityKeysAreWrittenForEveryListedAlbum();
    void albumsUnfitForSettingsKeysAreLeftOut_data();
    void albumsUnfitForSettingsKeysAreLeftOut();
    void failedListLeavesAnEmptyTable_data();
    void failedListLeavesAnEmptyTable();
    void selectAllFollowsTheRowsAndOnlyChecks();
    void clickInTheFirstColumnTogglesTheRow();
    void batchAddHandsOverTheCheckedAlbumsBottomFirst_data();
    void batchAddHandsOverTheCheckedAlbumsBottomFirst();
    void rowButtonHandsOverItsAlbumAndIsReleasedSafely();

private:
    QTableWidget *table() const
    {
        return m_dialog->findChild<QTableWidget *>(QStringLiteral("retouchAlbumTableWidget"));
    }
    QCheckBox *rowBox(int row) const { return table()->cellWidget(row, 0)->findChild<QCheckBox *>(); }
    void open(const QString &exceptIds);

    AlbumTestEnvironment m_env;
    std::unique_ptr<QWidget> m_mainWindow;
    QPointer<AddRetouchAlbumDialog> m_dialog;
    std::unique_ptr<QSignalSpy> m_errors;
};

void TestAddRetouchAlbumDialog::initTestCase()
{
    QVERIFY(m_env.start());
}

void TestAddRetouchAlbumDialog::init()
{
    QVERIFY(m_env.reset());
    QVERIFY(m_env.setData(searchAlbumPath, threeAlbums));
    m_mainWindow = std::make_unique<QWidget>();
    m_dialog = new AddRetouchAlbumDialog(m_mainWindow.get());
    m_errors = std::make_unique<QSignalSpy>(ComSig::getInstance(), &ComSig::sigErrorMsg);
}

void TestAddRetouchAlbumDialog::cleanup()
{
    m_errors.reset();
    m_mainWindow.reset();
    m_env.finish();
}

// As the main window's album button does.
void TestAddRetouchAlbumDialog::open(const QString &exceptIds)
{
    m_dialog->clearData();
    m_dialog->show();
    m_dialog->loadAlbumlist(exceptIds);
}

void TestAddRetouchAlbumDialog::listLeavesOutTheExceptedAlbums_data()
{
    QTest::addColumn<QString>("exceptIds");
    QTest::addColumn<QStringList>("codesShown");

    QTest::newRow("nothing listed yet") << QString() << QStringList { "C001", "C002", "C003" };
    QTest::newRow("two listed") << QStringLiteral("a1,a3") << QStringList { "C002" };
}

void TestAddRetouchAlbumDialog::listLeavesOutTheExceptedAlbums()
{
    QFETCH(QString, exceptIds);
    QFETCH(QStringList, codesShown);

    open(exceptIds);

    const QList<QJsonObject> sent = m_env.requests(searchAlbumPath);
    QCOMPARE(sent.size(), 1);
    const QJsonObject expected { { "ct", "8" }, { "cv", "37" }, { "tt", mToken }, { "Status", "0" },
        { "ExceptIds", exceptIds }, { "IDs", "" } };
    QCOMPARE(sent.first(), expected);

    QStringList shown;
    for (int row = 0; row < table()->rowCount(); ++row)
        shown << table()->item(row, 1)->text();
    QCOMPARE(shown, codesShown);
    QCOMPARE(m_errors->count(), 0);
}

void TestAddRetouchAlbumDialog::identityKeysAreWrittenForEveryListedAlbum()
{
    // A key of an earlier listing is overwritten with the service's current value.
    mSettings->setValue(QStringLiteral("/album/C002/foldername"), QStringLiteral("old-folder"));
    QSignalSpy added(m_dialog.data(), &AddRetouchAlbumDialog::addAlbum);

    open(QString());
    m_dialog->close();

    QCOMPARE(added.count(), 0);
    const auto settings = m_env.reopenedSettings();
    QStringList keys = settings->allKeys();
    keys.sort();
    QCOMPARE(keys.size(), 9);
    for (const QJsonValue &value : threeAlbums) {
        const QJsonObject record = value.toObject();
        const QString id = record.value("ID").toString();
        const QString code = record.value("Code").toString();
        QCOMPARE(settings->value("/album/" + code + "/foldername"), QVariant(record.value("FolderName").toString()));
        QCOMPARE(settings->value("/album/" + id + "/code"), QVariant(code));
        QCOMPARE(settings->value("/album/" + code + "/ID"), QVariant(id));
    }
}

void TestAddRetouchAlbumDialog::albumsUnfitForSettingsKeysAreLeftOut_data()
{
    QTest::addColumn<QJsonObject>("unfit");
    QTest::addColumn<QString>("member");

    QJsonObject emptyId = album("", "C009", "空ID");
    QJsonObject slashId = album("a/9", "C009", "斜杠ID");
    QJsonObject emptyCode = album("a9", "", "空编号");
    QJsonObject slashCode = album("a9", "C/009", "斜杠编号");
    QJsonObject numericId = album("a9", "C009", "数字ID");
    numericId.insert(QStringLiteral("ID"), 9);
    QJsonObject missingCode = album("a9", "C009", "无编号");
    missingCode.remove(QStringLiteral("Code"));

    QTest::newRow("empty id") << emptyId << "ID";
    QTest::newRow("id with slash") << slashId << "ID";
    QTest::newRow("empty code") << emptyCode << "Code";
    QTest::newRow("code with slash") << slashCode << "Code";
    QTest::newRow("id not a text") << numericId << "ID";
    QTest::newRow("code missing") << missingCode << "Code";
    // What the settings file cannot give back as it was stored: left out on save, changed, or cut at a restart.
    QTest::newRow("code with a carriage return") << album("a9", "C0\r09", "回车编号") << "Code";
    QTest::newRow("code with a control character")
        << album("a9", QStringLiteral("C0") + QChar(0x1f) + QStringLiteral("09"), "控制符编号") << "Code";
    QTest::newRow("id with NUL") << album(QStringLiteral("a") + QChar(0) + QStringLiteral("9"), "C009", "空字符ID")
                                 << "ID";
    QTest::newRow("id with a line feed") << album("a9\n", "C009", "换行ID") << "ID";
    // Kept as a value, but given back cut at the NUL or with "?": the photos would go to another folder.
    QJsonObject nulFolder = album("a9", "C009", "空字符文件夹");
    nulFolder.insert(QStringLiteral("FolderName"), QStringLiteral("秋") + QChar(0) + QStringLiteral("x"));
    QJsonObject halfPairFolder = album("a9", "C009", "代理项文件夹");
    halfPairFolder.insert(QStringLiteral("FolderName"), QStringLiteral("秋") + QChar(0xD83D));
    QTest::newRow("folder name with NUL") << nulFolder << "FolderName";
    QTest::newRow("folder name with half a surrogate pair") << halfPairFolder << "FolderName";
}

void TestAddRetouchAlbumDialog::albumsUnfitForSettingsKeysAreLeftOut()
{
    QFETCH(QJsonObject, unfit);
    QFETCH(QString, member);
    // Sent as the text Qt writes, which escapes half of a surrogate pair: the stand-in's own answers hold none.
    const QJsonObject reply { { QStringLiteral("Code"), 0 }, { QStringLiteral("Msg"), QString() },
        { QStringLiteral("Data"), QJsonArray { threeAlbums.at(0), unfit, threeAlbums.at(2) } } };
    QVERIFY(m_env.script(
        searchAlbumPath, QJsonObject { { QStringLiteral("body"), QString::fromUtf8(QJsonDocument(reply).toJson()) } }));
    QSignalSpy added(m_dialog.data(), &AddRetouchAlbumDialog::addAlbum);

    open(QString());

    QCOMPARE(table()->rowCount(), 2);
    QCOMPARE(table()->item(0, 1)->text(), QStringLiteral("C001"));
    QCOMPARE(table()->item(1, 1)->text(), QStringLiteral("C003"));
    QCOMPARE(m_errors->count(), 1);
    QVERIFY(m_errors->first().first().toString().contains(unfit.value("Name").toString()));
    if (member == QLatin1String("FolderName"))
        QCOMPARE(m_errors->first().first().toString(),
            QStringLiteral("相册 %1 的文件夹名称无效，未列入相册列表").arg(unfit.value("Name").toString()));
    const QList<QJsonObject> refused = LogReader::events(QStringLiteral("album.list.refused"));
    QVERIFY(!refused.isEmpty());
    QCOMPARE(refused.last().value(QStringLiteral("member")).toString(), member);
    QCOMPARE(mSettings->allKeys().size(), 6);

    // Rows and albums stay paired: the second row's button hands over the third album.
    auto *button = qobject_cast<MPushButton *>(table()->cellWidget(1, 5));
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(added.count(), 1);
    QCOMPARE(added.first().first().toJsonArray(), QJsonArray { threeAlbums.at(2) });
}

void TestAddRetouchAlbumDialog::failedListLeavesAnEmptyTable_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("no usable answer") << QJsonObject { { "status", 500 }, { "body", "" } }
                                      << QStringList { listFailedText };
    QTest::newRow("data not a list") << QJsonObject { { "code", 0 }, { "data", QJsonObject { { "ID", "a1" } } } }
                                     << QStringList { listFailedText };
    QTest::newRow("refused") << QJsonObject { { "code", 7 }, { "msg", "<b>无权查看</b>" } }
                             << QStringList { QStringLiteral("<b>无权查看</b>") };
    QTest::newRow("refused quietly") << QJsonObject { { "code", 1000 }, { "msg", "静默" } } << QStringList();
}

void TestAddRetouchAlbumDialog::failedListLeavesAnEmptyTable()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, errors);

    open(QString());
    QCOMPARE(table()->rowCount(), 3);
    QVERIFY(m_env.script(searchAlbumPath, reply));
    mSettings->remove(QStringLiteral("/album"));

    open(QString());

    QCOMPARE(table()->rowCount(), 0);
    QStringList seen;
    for (const QList<QVariant> &signal : qAsConst(*m_errors))
        seen << signal.first().toString();
    QCOMPARE(seen, errors);
    QVERIFY(mSettings->allKeys().isEmpty());
}

void TestAddRetouchAlbumDialog::selectAllFollowsTheRowsAndOnlyChecks()
{
    auto *selectAll = m_dialog->findChild<QPushButton *>(QStringLiteral("selectAllAlbums"));
    m_dialog->show();
    QVERIFY(!selectAll->isEnabled());

    m_dialog->loadAlbumlist(QString());
    QVERIFY(selectAll->isEnabled());
    rowBox(1)->setChecked(true);

    for (int press = 0; press < 2; ++press) {
        QTest::mouseClick(selectAll, Qt::LeftButton);
        for (int row = 0; row < 3; ++row)
            QVERIFY(rowBox(row)->isChecked());
    }

    m_dialog->clearData();
    QVERIFY(!selectAll->isEnabled());
}

void TestAddRetouchAlbumDialog::clickInTheFirstColumnTogglesTheRow()
{
    open(QString());
    QWidget *viewport = table()->viewport();
    const auto cellCentre
        = [this](int row, int column) { return table()->visualRect(table()->model()->index(row, column)).center(); };

    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellCentre(1, 0));
    QVERIFY(rowBox(1)->isChecked());
    QVERIFY(rowBox(1)->hasFocus());
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellCentre(1, 0));
    QVERIFY(!rowBox(1)->isChecked());

    for (int column = 1; column <= 4; ++column)
        QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, cellCentre(2, column));
    QVERIFY(!rowBox(2)->isChecked());
    QVERIFY(table()->selectionModel()->isRowSelected(2, QModelIndex()));
}

void TestAddRetouchAlbumDialog::batchAddHandsOverTheCheckedAlbumsBottomFirst_data()
{
    QTest::addColumn<QList<int>>("checkedRows");
    QTest::addColumn<QStringList>("handedOver");
    QTest::addColumn<QStringList>("codesLeft");

    QTest::newRow("first and third") << QList<int> { 0, 2 } << QStringList { "a3", "a1" } << QStringList { "C002" };
    QTest::newRow("none") << QList<int>() << QStringList() << QStringList { "C001", "C002", "C003" };
}

void TestAddRetouchAlbumDialog::batchAddHandsOverTheCheckedAlbumsBottomFirst()
{
    QFETCH(QList<int>, checkedRows);
    QFETCH(QStringList, handedOver);
    QFETCH(QStringList, codesLeft);

    open(QString());
    for (int row : checkedRows)
        rowBox(row)->setChecked(true);
    QSignalSpy added(m_dialog.data(), &AddRetouchAlbumDialog::addAlbum);

    QTest::mouseClick(m_dialog->findChild<QPushButton *>(QStringLiteral("addBatchAlbum")), Qt::LeftButton);

    QCOMPARE(added.count(), 1);
    const QJsonArray albums = added.first().first().toJsonArray();
    QCOMPARE(idsOf(albums), handedOver);
    if (!albums.isEmpty())
        QCOMPARE(albums.first().toObject(), threeAlbums.at(2).toObject()); // every member as listed
    QVERIFY(m_dialog->isHidden());
    QStringList left;
    for (int row = 0; row < table()->rowCount(); ++row)
        left << table()->item(row, 1)->text();
    QCOMPARE(left, codesLeft);
}

void TestAddRetouchAlbumDialog::rowButtonHandsOverItsAlbumAndIsReleasedSafely()
{
    open(QStringLiteral("a9"));
    QSignalSpy added(m_dialog.data(), &AddRetouchAlbumDialog::addAlbum);
    QPointer<MPushButton> button = qobject_cast<MPushButton *>(table()->cellWidget(1, 5));
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("添加"));

    // The slot removes the button's own row while the button is still inside its release handling.
    QTest::mouseClick(button, Qt::LeftButton);

    QCOMPARE(added.count(), 1);
    QCOMPARE(added.first().first().toJsonArray(), QJsonArray { threeAlbums.at(1) });
    QVERIFY(m_dialog->isHidden());
    QCOMPARE(table()->rowCount(), 2);
    QCOMPARE(table()->item(1, 1)->text(), QStringLiteral("C003"));

    QVERIFY(button); // released, not yet deleted
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!button);
}

QTEST_MAIN(TestAddRetouchAlbumDialog)
#include "tst_AddRetouchAlbumDialog.moc"
