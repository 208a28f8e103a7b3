/*
 * Checks how a photo's JSON record, the album's stored settings and the folders on disk become a
 * DownloadTask: which files are wanted, where they are saved and which targets are refused. A
 * planning test stores settings with setAlbum(), builds a record with photo() and hands it to
 * planDownloadTask() through plan(), whose callback plays the photographer lookup and records its
 * arguments. The settings travel through the global mSettings, so initTestCase() must set it
 * before anything is planned. init() then gives each data row an empty root and an empty store.
 * Other tests call the naming and path helpers directly, without a task.
 */
#include "DiskSync.h"
#include "DownloadPlanning.h"
#include "Globals.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Must match the middle part of ImageUrl in photo(). plan() passes no album code, so the planner
// can take it only from the record, and setAlbum() files the settings under the same code.
const QString album = QStringLiteral("AB12");

// The arguments of one photographer lookup, kept so a test can check both that the planner asked
// and what it asked for.
struct LookupCall
{
    QString albumCode;
    QString photoId;
    QString createUserId;
    bool original;
};

} // namespace

// Planning reads the album's settings and the folders already on disk; nothing here talks to a peer.
class TestDownloadPlanning : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    // Qt Test pairs a test with its table by name, so a function and its _data slot have to be
    // renamed together.
    void filesWanted_data();
    void filesWanted();
    void originalFolder_data();
    void originalFolder();
    void fileNameReduction_data();
    void fileNameReduction();
    void numberedNames_data();
    void numberedNames();
    void withoutFolderName();
    void photographerFolder_data();
    void photographerFolder();
    void failedPhotographerLookupSkipsPhoto();
    void refusedNames_data();
    void refusedNames();
    void printableNames_data();
    void printableNames();
    void linkOutOfRootIsRefused_data();
    void linkOutOfRootIsRefused();
    void linkInsideRootIsAccepted();
    void namesBeginningWithAColonArePlainNames();
    void rootTest_data();
    void rootTest();
    void pathKeys_data();
    void pathKeys();
    void symlinkTargetSharesPathKey();
    void newFoldersAreFlushedIntoTheirParents();
    void folderWhoseNameCannotBeFlushedIsNotLeft();

private:
    DownloadTask plan(const QJsonObject &photo);
    QJsonObject photo(const QJsonValue &original, const QJsonValue &live, const QString &fileName = "IMG_0001.JPG");
    void setAlbum(const QVariant &style, const QVariant &folderName = QStringLiteral("Album"),
        const QVariant &saveseat = QVariant());
    QStringList relativePaths(const DownloadTask &task) const;
    QStringList entriesBelow(const QString &folder) const;

    // Declared before settings because members are destroyed in reverse order: the store goes
    // first, while the folder holding its config.ini still exists.
    QTemporaryDir temp;
    // Owns the store; mSettings only borrows it.
    std::unique_ptr<SettingsStore> settings;
    QString root;
    // A sibling of root that serves as the far end of links leading out. Anything found in it
    // means planning wrote outside the root.
    QString outside;
    // Raised by init() and not reset, so folder names such as root1 and root2 are not reused
    // within a run and no row finds another's folders.
    int serial = 0;
    // The folder name the lookup callback hands back; empty means a successful lookup without a
    // name.
    QString photographer;
    // When false the callback reports failure and leaves the folder argument untouched.
    bool lookupResult = true;
    QVector<LookupCall> lookups;
};

void TestDownloadPlanning::initTestCase()
{
    QVERIFY(temp.isValid());
    settings = std::make_unique<SettingsStore>(temp.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    // planDownloadTask() has no settings parameter; the store reaches it through this global,
    // which init() and setAlbum() use as well.
    mSettings = settings.get();
}

// Drops the borrowed pointer while the store is still alive; the store itself goes with the test
// object.
void TestDownloadPlanning::cleanupTestCase()
{
    mSettings = nullptr;
}

// Qt Test runs this before each data row, not just once per test function, so the rows of a table
// are independent of each other.
void TestDownloadPlanning::init()
{
    ++serial;
    root = temp.filePath(QStringLiteral("root%1").arg(serial));
    outside = temp.filePath(QStringLiteral("outside%1").arg(serial));
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(outside));
    // setAlbum() skips invalid values instead of removing their keys, so a row such as "no style"
    // holds only if the previous row's keys are gone.
    for (const QString &key : mSettings->allKeys())
        mSettings->remove(key);
    photographer.clear();
    lookupResult = true;
    lookups.clear();
}

// Plans one photo against this row's root. The position is an arbitrary value that filesWanted()
// expects back unchanged in the task.
DownloadTask TestDownloadPlanning::plan(const QJsonObject &photo)
{
    return planDownloadTask(QPoint(3, 7), photo, root,
        [this](const QString &albumCode, const QString &photoId, const QString &createUserId, bool original,
            QString &folder) {
            // Recorded before the result is decided, so a failed lookup is counted too;
            // failedPhotographerLookupSkipsPhoto() relies on that.
            lookups.append(LookupCall { albumCode, photoId, createUserId, original });
            if (lookupResult)
                folder = photographer;
            return lookupResult;
        });
}

// Builds the service's record for one photo. An undefined flag leaves its key out altogether,
// which is how a row tests a missing flag as opposed to a false one.
QJsonObject TestDownloadPlanning::photo(const QJsonValue &original, const QJsonValue &live, const QString &fileName)
{
    // ImageUrl does double duty: the task's objectKey must equal it whole, and AB12 inside it is
    // the album code.
    QJsonObject object { { QStringLiteral("ID"), QStringLiteral("p1") },
        { QStringLiteral("ImageUrl"), QStringLiteral("photos/AB12/p1.jpg") },
        { QStringLiteral("CreateUserID"), QStringLiteral("u7") }, { QStringLiteral("FileName"), fileName } };
    if (!original.isUndefined())
        object.insert(QStringLiteral("IsDownloadOrigi"), original);
    if (!live.isUndefined())
        object.insert(QStringLiteral("IsDownloadLive"), live);
    return object;
}

// Writes the keys planning reads, for example /album/AB12/photostyle. An invalid QVariant writes
// no key, while a valid empty string does, so "absent" and "empty" are separate cases.
void TestDownloadPlanning::setAlbum(const QVariant &style, const QVariant &folderName, const QVariant &saveseat)
{
    const QString prefix = QStringLiteral("/album/") + album;
    if (style.isValid())
        mSettings->setValue(prefix + QStringLiteral("/photostyle"), style);
    if (folderName.isValid())
        mSettings->setValue(prefix + QStringLiteral("/foldername"), folderName);
    if (saveseat.isValid())
        mSettings->setValue(prefix + QStringLiteral("/saveseat"), saveseat);
}

// Keeps the order of the items, so comparing the result also checks which file comes first. A path
// outside the root would show up with a leading "../".
QStringList TestDownloadPlanning::relativePaths(const DownloadTask &task) const
{
    QStringList paths;
    for (const DownloadItem &item : task.items)
        paths << QDir(root).relativeFilePath(item.localPath);
    return paths;
}

// Lists direct children only, hidden ones included. A folder that does not exist also gives an
// empty list, so an empty result alone does not prove the folder is there.
QStringList TestDownloadPlanning::entriesBelow(const QString &folder) const
{
    QStringList entries;
    const QDir dir(folder);
    for (const QFileInfo &info : dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        entries << info.fileName();
    return entries;
}

void TestDownloadPlanning::filesWanted_data()
{
    QTest::addColumn<QVariant>("style");
    QTest::addColumn<QJsonValue>("original");
    QTest::addColumn<QJsonValue>("live");
    QTest::addColumn<QStringList>("paths");

    const QJsonValue yes(true);
    const QJsonValue none(QJsonValue::Undefined);
    const QString live = QStringLiteral("Album/IMG_0001.JPG");
    const QString original = QStringLiteral("Album/原图/IMG_0001.JPG");
    QTest::newRow("no style: live pictures only") << QVariant() << yes << yes << QStringList { live };
    QTest::newRow("empty style: live pictures only") << QVariant(QString()) << yes << yes << QStringList { live };
    QTest::newRow("0: live pictures only") << QVariant("0") << yes << yes << QStringList { live };
    QTest::newRow("1: originals only") << QVariant("1") << yes << yes << QStringList { original };
    // The order matters: the original is planned ahead of the live picture.
    QTest::newRow("2: original first, then live") << QVariant("2") << yes << yes << QStringList { original, live };
    QTest::newRow("2, only the live picture offered")
        << QVariant("2") << QJsonValue(false) << yes << QStringList { live };
    QTest::newRow("3: nothing") << QVariant("3") << yes << yes << QStringList();
    // The style is matched as text. Read as a number, "01" would equal 1 and ask for the original;
    // here it asks for nothing.
    QTest::newRow("01: nothing") << QVariant("01") << yes << yes << QStringList();
    QTest::newRow("blank: nothing") << QVariant(" ") << yes << yes << QStringList();
    // The flags count only as JSON booleans; the text "true" and the number 1 both leave the
    // original out.
    QTest::newRow("original flag as text") << QVariant("1") << QJsonValue("true") << yes << QStringList();
    QTest::newRow("original flag as number") << QVariant("1") << QJsonValue(1) << yes << QStringList();
    QTest::newRow("live flag missing") << QVariant("0") << yes << none << QStringList();
}

void TestDownloadPlanning::filesWanted()
{
    QFETCH(QVariant, style);
    QFETCH(QJsonValue, original);
    QFETCH(QJsonValue, live);
    QFETCH(QStringList, paths);

    setAlbum(style);
    const DownloadTask task = plan(photo(original, live));
    QCOMPARE(task.position, QPoint(3, 7));
    QCOMPARE(task.albumCode, album);
    QCOMPARE(task.photoId, QStringLiteral("p1"));
    QCOMPARE(task.objectKey, std::string("photos/AB12/p1.jpg"));
    QCOMPARE(task.index, 0);
    QVERIFY(!task.anyConfirmed && !task.credentialFailed);
    QCOMPARE(relativePaths(task), paths);
    // Rows that want nothing skip this loop, so for them the path comparison above carries the
    // check.
    for (const DownloadItem &item : task.items) {
        QVERIFY(item.pathAccepted);
        QVERIFY(!item.retried);
        // Telling originals by their folder works here because none of these rows starts with an
        // 原片 folder, which would be used in place of 原图.
        QCOMPARE(item.original, item.localPath.contains(QStringLiteral("原图")));
        // Planning makes the target folders itself: with style 1, Album/原图 is on disk once plan()
        // returns, though the test made neither level.
        QVERIFY(QFileInfo(item.localPath).absoluteDir().exists());
    }
    // No saveseat is stored here, so the photographer must not be asked for.
    QVERIFY(lookups.isEmpty());
}

// 原片 is used only when it is already on disk and 原图 is not; in the other two cases the original
// goes to 原图.
void TestDownloadPlanning::originalFolder_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("path");

    QTest::newRow("neither: a new 原图") << QStringList() << QStringLiteral("Album/原图/IMG_0001.JPG");
    QTest::newRow("only 原片") << QStringList { QStringLiteral("原片") } << QStringLiteral("Album/原片/IMG_0001.JPG");
    QTest::newRow("both") << QStringList { QStringLiteral("原片"), QStringLiteral("原图") }
                          << QStringLiteral("Album/原图/IMG_0001.JPG");
}

void TestDownloadPlanning::originalFolder()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, path);

    // Has to happen before plan(), since the choice between the two names depends on what is on
    // disk at that moment.
    for (const QString &folder : existing)
        QVERIFY(QDir().mkpath(root + QStringLiteral("/Album/") + folder));
    setAlbum("1");
    const DownloadTask task = plan(photo(true, true));
    QCOMPARE(relativePaths(task), QStringList { path });
    QVERIFY(QFileInfo(QFileInfo(task.items.first().localPath).path()).isDir());
}

void TestDownloadPlanning::fileNameReduction_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("saved");

    QTest::newRow("plain") << "IMG_0001.JPG"
                           << "IMG_0001.JPG";
    QTest::newRow("two dots") << "a.b.jpg"
                              << "a.jpg";
    QTest::newRow("no dot") << "noext"
                            << "noext.";
    QTest::newRow("folder part") << "dir/sub/x.jpg"
                                 << "x.jpg";
    QTest::newRow("chinese") << "婚礼 01.jpeg"
                             << "婚礼 01.jpeg";
}

// Checks the helper alone and then through a whole plan, so the two cannot drift apart.
void TestDownloadPlanning::fileNameReduction()
{
    QFETCH(QString, fileName);
    QFETCH(QString, saved);

    QCOMPARE(reducedFileName(fileName), saved);
    setAlbum("0");
    const DownloadTask task = plan(photo(false, true, fileName));
    QCOMPARE(relativePaths(task), QStringList { QStringLiteral("Album/") + saved });
    QVERIFY(task.items.first().pathAccepted);
    // Messages name the file as it is saved.
    QCOMPARE(task.items.first().shownName, saved);
}

void TestDownloadPlanning::numberedNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("numbered");

    QTest::newRow("suffix") << "/r/Album/IMG_1.jpg"
                            << "/r/Album/IMG_1 (2).jpg";
    // This is the form reducedFileName() gives a name without a dot. The closing dot starts an
    // empty suffix, so the number goes before it.
    QTest::newRow("saved name without a suffix") << "/r/Album/noext."
                                                 << "/r/Album/noext (2).";
    // A dot in a folder's name is no suffix of the file's.
    QTest::newRow("dot in a folder only") << "/r/Album.v2/noext"
                                          << "/r/Album.v2/noext (2)";
}

// A photo saved beside another of its name: the number goes before the suffix, so the file keeps its kind.
void TestDownloadPlanning::numberedNames()
{
    QFETCH(QString, path);
    QFETCH(QString, numbered);
    QCOMPARE(numberedPath(path, 2), numbered);
}

void TestDownloadPlanning::withoutFolderName()
{
    // Without a folder name no album level is added and the files go straight into the root, with
    // 原图 directly below it.
    setAlbum("2", QVariant());
    const DownloadTask task = plan(photo(true, true));
    QCOMPARE(
        relativePaths(task), (QStringList { QStringLiteral("原图/IMG_0001.JPG"), QStringLiteral("IMG_0001.JPG") }));
    QVERIFY(task.items.at(0).pathAccepted && task.items.at(1).pathAccepted);
}

// Only a saveseat of 2 asks for the photographer, whose name then becomes a level between the
// album and 原图.
void TestDownloadPlanning::photographerFolder_data()
{
    QTest::addColumn<QVariant>("saveseat");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QStringList>("paths");

    const QStringList byZhang { QStringLiteral("Album/Zhang/原图/IMG_0001.JPG"),
        QStringLiteral("Album/Zhang/IMG_0001.JPG") };
    const QStringList plain { QStringLiteral("Album/原图/IMG_0001.JPG"), QStringLiteral("Album/IMG_0001.JPG") };
    QTest::newRow("2 as a number") << QVariant(2) << "Zhang" << true << byZhang;
    // An INI file gives its values back as text, so a stored number has to work in both forms.
    QTest::newRow("2 as a text") << QVariant("2") << "Zhang" << true << byZhang;
    // The lookup is made and succeeds here, so an empty name just adds no level; a failed lookup
    // drops the photo instead.
    QTest::newRow("empty folder name adds no level") << QVariant(2) << "" << true << plain;
    // The callback would answer "Zhang" if asked, so a request made by mistake would change the
    // paths as well as the count.
    QTest::newRow("0: no request") << QVariant(0) << "Zhang" << false << plain;
    QTest::newRow("absent: no request") << QVariant() << "Zhang" << false << plain;
    QTest::newRow("not a number: no request") << QVariant("yes") << "Zhang" << false << plain;
}

void TestDownloadPlanning::photographerFolder()
{
    QFETCH(QVariant, saveseat);
    QFETCH(QString, folder);
    QFETCH(bool, asked);
    QFETCH(QStringList, paths);

    setAlbum("2", QStringLiteral("Album"), saveseat);
    photographer = folder;
    const DownloadTask task = plan(photo(true, true));
    QCOMPARE(relativePaths(task), paths);
    // One lookup serves the whole photo, although style 2 plans two files from it.
    QCOMPARE(lookups.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(lookups.first().albumCode, album);
        QCOMPARE(lookups.first().photoId, QStringLiteral("p1"));
        QCOMPARE(lookups.first().createUserId, QStringLiteral("u7"));
        QVERIFY(lookups.first().original);
    }
}

// A failed lookup leaves the task without items. Not even the album folder may be made, so the
// lookup has to come before any folder is created.
void TestDownloadPlanning::failedPhotographerLookupSkipsPhoto()
{
    setAlbum("0", QStringLiteral("Album"), 2);
    lookupResult = false;
    const DownloadTask task = plan(photo(true, true));
    QVERIFY(task.items.isEmpty());
    QCOMPARE(lookups.size(), 1);
    // Style 0 wants just the live picture, and the lookup is told so; with style 2 the same
    // argument is true.
    QVERIFY(!lookups.first().original);
    QVERIFY(entriesBelow(root).isEmpty());
}

// A name from the service that is not exactly one path component would put the file somewhere else than the
// album's folder; such a target is refused and no folder is made for it.
void TestDownloadPlanning::refusedNames_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::addColumn<QString>("photographer");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("shownName");

    const QString ok = QStringLiteral("IMG_1.jpg");
    QTest::newRow("album folder with a separator") << "a/b" << QString() << ok << ok;
    // From the root this leads to a folder named escape beside it, as does the photographer
    // "../../escape" from within Album. refusedNames() looks for that folder by name.
    QTest::newRow("album folder leading out") << "../escape" << QString() << ok << ok;
    QTest::newRow("album folder ..") << ".." << QString() << ok << ok;
    QTest::newRow("album folder .") << "." << QString() << ok << ok;
    QTest::newRow("album folder with a backslash") << "a\\b" << QString() << ok << ok;
    QTest::newRow("album folder with a control character") << QStringLiteral("a\x01") << QString() << ok << ok;
    // Put together from pieces because a plain C string would be cut off at the NUL.
    QTest::newRow("album folder with NUL")
        << (QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << QString() << ok << ok;
    QTest::newRow("photographer leading out") << "Album"
                                              << "../../escape" << ok << ok;
    QTest::newRow("photographer ..") << "Album"
                                     << ".." << ok << ok;
    QTest::newRow("photographer with a line feed") << "Album"
                                                   << "Zh\nang" << ok << ok;
    // The saved name would be "."; the service's own name tells the retoucher which photo it was.
    QTest::newRow("file name ..") << "Album" << QString() << ".."
                                  << "..";
    QTest::newRow("file name .") << "Album" << QString() << "."
                                 << ".";
    // Nothing stands before the first dot or after the last, so just the joining dot remains, and
    // "." names a folder, not a file.
    QTest::newRow("file name ..., reduced to .") << "Album" << QString() << "..."
                                                 << "...";
    QTest::newRow("file name empty") << "Album" << QString() << ""
                                     << "";
    // The message doubles the backslash, as printableName() does, so the expected text holds two.
    QTest::newRow("file name with a backslash") << "Album" << QString() << "a\\b.jpg"
                                                << "a\\\\b.jpg";
    QTest::newRow("file name with a tab") << "Album" << QString() << "a\tb.jpg"
                                          << "a\\u0009b.jpg";
    // An accepted photo is shown by its reduced name; a refused one keeps the service's full name,
    // so "b.c" survives here and only the tab is escaped.
    QTest::newRow("file name with a tab and two dots") << "Album" << QString() << "a\tb.c.jpg"
                                                       << "a\\u0009b.c.jpg";
}

void TestDownloadPlanning::refusedNames()
{
    QFETCH(QString, folderName);
    QFETCH(QString, photographer);
    QFETCH(QString, fileName);
    QFETCH(QString, shownName);

    // An empty photographer column means no saveseat key, so those rows plan without a lookup.
    setAlbum("2", folderName, photographer.isEmpty() ? QVariant() : QVariant(2));
    // The fetched local hides the member of the same name, and the callback reads the member.
    this->photographer = photographer;
    const DownloadTask task = plan(photo(true, true, fileName));
    // Refused targets stay in the task, marked by pathAccepted, unlike the photo whose lookup
    // failed, which has no items.
    QCOMPARE(task.items.size(), 2);
    for (const DownloadItem &item : task.items) {
        QVERIFY(!item.pathAccepted);
        QCOMPARE(item.shownName, shownName);
    }
    QVERIFY(entriesBelow(root).isEmpty());
    // entriesBelow() is empty for a missing folder too, so this makes sure the root itself is
    // still there.
    QVERIFY(entriesBelow(QFileInfo(root).path()).contains(QFileInfo(root).fileName()));
    QVERIFY(!QFileInfo::exists(QFileInfo(root).path() + QStringLiteral("/escape")));
}

// Every character of a name reaches the message the retoucher reads; nothing in it can hide or reorder the rest.
void TestDownloadPlanning::printableNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");

    QTest::newRow("plain") << "IMG_0001.JPG"
                           << "IMG_0001.JPG";
    QTest::newRow("chinese with a blank") << "婚礼 01.jpeg"
                                          << "婚礼 01.jpeg";
    // In UTF-16 this character is a pair of surrogates. It has to be read as one printable
    // character, while the lone surrogate further down is escaped.
    QTest::newRow("emoji outside the basic plane")
        << QStringLiteral("\U0001F4F7.jpg") << QStringLiteral("\U0001F4F7.jpg");
    QTest::newRow("dots") << ".."
                          << "..";
    QTest::newRow("NUL") << (QStringLiteral("a") + QChar(0) + QStringLiteral(".jpg")) << "a\\u0000.jpg";
    QTest::newRow("line feed and delete") << QStringLiteral("a\n\x7f.jpg") << "a\\u000A\\u007F.jpg";
    QTest::newRow("C1 control") << QStringLiteral("a\u0085.jpg") << "a\\u0085.jpg";
    // Shown raw, the override would turn the rest around and the name would read as aexe.jpg,
    // hiding that it ends in .exe.
    QTest::newRow("right-to-left override") << QStringLiteral("a\u202Egpj.exe") << "a\\u202Egpj.exe";
    QTest::newRow("zero-width space") << QStringLiteral("a\u200B.jpg") << "a\\u200B.jpg";
    QTest::newRow("line separator") << QStringLiteral("a\u2028.jpg") << "a\\u2028.jpg";
    QTest::newRow("tag outside the basic plane") << QStringLiteral("a\U000E0041.jpg") << "a\\U000E0041.jpg";
    QTest::newRow("lone surrogate") << (QStringLiteral("a") + QChar(0xD800) + QStringLiteral(".jpg")) << "a\\uD800.jpg";
    QTest::newRow("backslash") << "a\\u0001.jpg"
                               << "a\\\\u0001.jpg";
}

void TestDownloadPlanning::printableNames()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(printableName(name), shown);
}

// The names in these rows are plain single components, so a check of the text alone would accept
// them; the link on disk has to be resolved to see that the target leaves the root.
void TestDownloadPlanning::linkOutOfRootIsRefused_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("style");

    QTest::newRow("album folder is a link, live") << "Album"
                                                  << "0";
    QTest::newRow("album folder is a link, original") << "Album"
                                                      << "1";
    QTest::newRow("原图 is a link") << QStringLiteral("Album/原图") << "1";
}

void TestDownloadPlanning::linkOutOfRootIsRefused()
{
    QFETCH(QString, link);
    QFETCH(QString, style);

    const QString linkPath = root + QLatin1Char('/') + link;
    // For 原图 this makes a real Album to hold the link; for Album the parent is the root, which
    // already exists.
    QVERIFY(QDir().mkpath(QFileInfo(linkPath).path()));
    QVERIFY(QFile::link(outside, linkPath));
    setAlbum(style);
    const DownloadTask task = plan(photo(true, true));
    QCOMPARE(task.items.size(), 1);
    QVERIFY(!task.items.first().pathAccepted);
    // Nothing is made at the link's far end.
    QVERIFY(entriesBelow(outside).isEmpty());
}

// A link is no reason for refusal by itself. Its target lies below the root, so the 原图 folder is
// made through it and appears under Real.
void TestDownloadPlanning::linkInsideRootIsAccepted()
{
    QVERIFY(QDir().mkpath(root + QStringLiteral("/Real")));
    QVERIFY(QFile::link(root + QStringLiteral("/Real"), root + QStringLiteral("/Album")));
    setAlbum("1");
    const DownloadTask task = plan(photo(true, true));
    QCOMPARE(task.items.size(), 1);
    QVERIFY(task.items.first().pathAccepted);
    QVERIFY(QFileInfo(root + QStringLiteral("/Real/原图")).isDir());
}

// Qt reads a path beginning with ":" as one of its resources; a name from the service is a plain name.
void TestDownloadPlanning::namesBeginningWithAColonArePlainNames()
{
    // The album, the photographer and the file each begin with a colon, so every level of the path
    // is covered.
    setAlbum("2", QStringLiteral(":Album"), 2);
    photographer = QStringLiteral(":Zhang");
    const DownloadTask task = plan(photo(true, true, QStringLiteral(":IMG_1.jpg")));
    QCOMPARE(task.items.size(), 2);
    for (const DownloadItem &item : task.items)
        QVERIFY(item.pathAccepted);
    QCOMPARE(relativePaths(task),
        QStringList({ QStringLiteral(":Album/:Zhang/原图/:IMG_1.jpg"), QStringLiteral(":Album/:Zhang/:IMG_1.jpg") }));
    // Looks on disk as well, since a correct path in the task does not show that the folder was
    // made under that name.
    QVERIFY(QFileInfo(root + QStringLiteral("/:Album/:Zhang/原图")).isDir());
}

// These paths are judged by their text: the tests never make /data/root, and ".." steps are worked
// out before the comparison.
void TestDownloadPlanning::rootTest_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");

    QTest::newRow("file in root") << "/data/root/a.jpg" << true;
    QTest::newRow("nested") << "/data/root/Album/原图/a.jpg" << true;
    QTest::newRow("dot dot inside") << "/data/root/Album/../a.jpg" << true;
    QTest::newRow("dot dot out") << "/data/root/../a.jpg" << false;
    // A bare prefix test would accept this, as "/data/root2" starts with "/data/root"; the match
    // has to end at a separator.
    QTest::newRow("sibling with the root's name as prefix") << "/data/root2/a.jpg" << false;
    QTest::newRow("elsewhere") << "/etc/a.jpg" << false;
    // Relative to the root this is "..a.jpg", which starts with two dots but does not climb to the
    // parent.
    QTest::newRow("a name beginning with dots") << "/data/root/..a.jpg" << true;
    QTest::newRow("a name beginning with a colon") << "/data/root/:a.jpg" << true;
    QTest::newRow("a folder beginning with a colon") << "/data/root/:Album/:/a.jpg" << true;
    // Two steps up from :x arrive at /data/a.jpg, one level above the root.
    QTest::newRow("a colon name leading out") << "/data/root/:x/../../a.jpg" << false;
    QTest::newRow("the root itself") << "/data/root/" << true;
    QTest::newRow("the root's parent") << "/data" << false;
}

void TestDownloadPlanning::rootTest()
{
    QFETCH(QString, path);
    QFETCH(bool, inside);
    QCOMPARE(liesInsideRoot(QStringLiteral("/data/root"), path), inside);
}

// Names that a file system ignoring letter case or Unicode composition would treat as one file
// must give equal keys.
void TestDownloadPlanning::pathKeys_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("same");

    QTest::newRow("letter case") << "IMG_1.JPG"
                                 << "img_1.jpg" << true;
    // The same visible name in two spellings: é as one code point, and a plain e followed by the
    // combining accent U+0301.
    QTest::newRow("composed and decomposed")
        << QStringLiteral("caf\u00e9.jpg") << QStringLiteral("cafe\u0301.jpg") << true;
    QTest::newRow("different names") << "IMG_1.jpg"
                                     << "IMG_2.jpg" << false;
}

void TestDownloadPlanning::pathKeys()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, same);
    QCOMPARE(pathKey(root + QLatin1Char('/') + first) == pathKey(root + QLatin1Char('/') + second), same);
}

// A link and the file it leads to are one file, so both paths must give the same key.
void TestDownloadPlanning::symlinkTargetSharesPathKey()
{
    QFile real(root + QStringLiteral("/real.jpg"));
    QVERIFY(real.open(QIODevice::WriteOnly));
    real.close();
    QVERIFY(QFile::link(real.fileName(), root + QStringLiteral("/link.jpg")));
    QCOMPARE(pathKey(root + QStringLiteral("/link.jpg")), pathKey(real.fileName()));
    // A folder given through a link resolves too, also for a file that does not exist yet.
    QVERIFY(QFile::link(root, temp.filePath(QStringLiteral("rootlink%1").arg(serial))));
    QCOMPARE(pathKey(temp.filePath(QStringLiteral("rootlink%1/new.jpg").arg(serial))),
        pathKey(root + QStringLiteral("/new.jpg")));
}

// A power cut keeps a folder's name only once its parent was flushed after it was made; a photo saved into a folder
// whose name is lost is lost with it, after the service was told. Each level made (album, photographer, 原图) is
// therefore flushed into its parent, at once, and levels already there cost nothing.
void TestDownloadPlanning::newFoldersAreFlushedIntoTheirParents()
{
    setAlbum("2", QStringLiteral("Album"), 2);
    photographer = QStringLiteral("Lin");
    QStringList flushed;
    DiskSync::setFolderFlushHookForTesting([&](const QString &folder) {
        // The flush of a parent comes after its new child was made: the child must already be in it.
        const QStringList children = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Notes what the folder held at the moment of its flush; a flush made before its child
        // existed would leave nothing after "holding".
        flushed << QDir(root).relativeFilePath(folder) + QStringLiteral(" holding ") + children.join(QLatin1Char(','));
        return true;
    });
    const DownloadTask task = plan(photo(true, false));
    // Planning the same photo again finds the levels in place, so the list must still have just
    // three entries.
    const DownloadTask again = plan(photo(true, false));
    // Taken down before the comparisons, because a failing QCOMPARE returns at once and would
    // leave a hook that refers to a local list already gone.
    DiskSync::setFolderFlushHookForTesting(nullptr);

    QCOMPARE(relativePaths(task), QStringList { QStringLiteral("Album/Lin/原图/IMG_0001.JPG") });
    QCOMPARE(relativePaths(again), relativePaths(task));
    QCOMPARE(flushed,
        QStringList({ QStringLiteral(". holding Album"), QStringLiteral("Album holding Lin"),
            QStringLiteral("Album/Lin holding 原图") }));
}

void TestDownloadPlanning::folderWhoseNameCannotBeFlushedIsNotLeft()
{
    setAlbum("2", QStringLiteral("Album"), 2);
    photographer = QStringLiteral("Lin");
    // Only the flush of Album fails, which is the one due after Lin is made in it. The root's own
    // flush succeeds, so Album is kept.
    DiskSync::setFolderFlushHookForTesting(
        [&](const QString &folder) { return !folder.endsWith(QLatin1String("/Album")); });
    const DownloadTask task = plan(photo(true, false));
    DiskSync::setFolderFlushHookForTesting(nullptr);

    // The transfer into the missing folder fails and says so, rather than saving a photo that may not stay.
    QCOMPARE(task.items.size(), 1);
    // The item remains in the task although its folder Album/Lin/原图 does not exist.
    QVERIFY(!QFileInfo::exists(QFileInfo(task.items.first().localPath).path()));
    QCOMPARE(entriesBelow(root), QStringList { QStringLiteral("Album") });
    // Lin was made before the failed flush, so it has to be removed again, and 原图 is never
    // reached.
    QVERIFY(entriesBelow(root + QStringLiteral("/Album")).isEmpty());
}

// Runs without a GUI application, since nothing here opens a window. The .moc include after it is
// needed because a class with Q_OBJECT is defined in this source file itself.
QTEST_GUILESS_MAIN(TestDownloadPlanning)
#include "tst_DownloadPlanning.moc"
