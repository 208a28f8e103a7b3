/*
 * Checks that settings survive the trip through a property list file. Values go in through a
 * SettingsStore or PlistFormat::write and come back through PlistFormat::read, with Python's
 * plistlib as a second, independent reader. The helpers in the unnamed namespace build documents
 * in memory or on disk and wrap the reader and writer, while each _data slot supplies the rows for
 * the slot it is named after. Tests that open a store on a path call PlistFormat::prepareFile on
 * it first. Most files land in one shared temporary directory, so every test picks file names of
 * its own.
 */
#include "PlistFormat.h"
#include "SettingsStore.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

#include <atomic>
#include <vector>

namespace {

// A setting "a" whose value is levels of open, around a true, each closed by close.
QByteArray nested(const char *open, const char *close, int levels)
{
    // The count leaves out the top dictionary: "<array>" with 2 levels gives
    // <array><array><true/></array></array> as the value of "a". For dictionaries, open has to
    // bring a key along, or the inner value would have none.
    return "<plist><dict><key>a</key>" + QByteArray(open).repeated(levels) + "<true/>" + QByteArray(close).repeated(levels)
        + "</dict></plist>";
}

struct Sample
{
    // Serves as the row's data tag and so becomes part of a file name in valuesKeepTheirTypes; a
    // slash in it would point into a directory that does not exist.
    const char *name;
    // Written with a leading "/", as callers of the store do; tests drop it with mid(1) before
    // looking in a map read from the file.
    QString key;
    QVariant value;
    int readType; // the type the value has when read back from the file
    QString pythonType; // what plistlib makes of it
};

// Every kind of value the program keeps in its settings.
std::vector<Sample> samples()
{
    // Whole seconds only, because the reader drops fractions. Local time makes the value pass
    // through the conversion to the UTC that the file holds.
    const QDateTime when(QDate(2024, 2, 29), QTime(23, 59, 58), Qt::LocalTime);
    // Keys must differ from each other, since plistlibReadsTheFile puts all samples into one store
    // and compares the counts. 1 << 40 is 1099511627776, too large for 32 bits, so it comes back
    // as LongLong where 42 comes back as Int. A list of texts alone, or an empty one, is expected
    // as a QStringList; the mixed one stays a QVariantList. The byte sample passes its length
    // because it starts with a zero byte, where a plain C string would end.
    return {
        { "integer", "/album/minfilesize", 42, QMetaType::Int, "int" },
        { "negative integer", "/test/negative", -7, QMetaType::Int, "int" },
        { "64-bit integer", "/test/large", qlonglong(1) << 40, QMetaType::LongLong, "int" },
        { "check state", "/album/A1/onlyFlag", int(Qt::Checked), QMetaType::Int, "int" },
        { "true", "/application/autoLogin", true, QMetaType::Bool, "bool" },
        { "false", "/user/isAuth", false, QMetaType::Bool, "bool" },
        { "text", "/user/phoneNumber", QStringLiteral("13800138000"), QMetaType::QString, "str" },
        { "text with markup and CJK", "/album/A1/foldername", QStringLiteral("<相册> & \"秋\" 'x'"), QMetaType::QString,
            "str" },
        { "text with line breaks", "/test/lines", QStringLiteral("a\r\nb\nc\td"), QMetaType::QString, "str" },
        { "empty text", "/user/password", QString(""), QMetaType::QString, "str" },
        { "text list", "/album/codelist", QStringList { QStringLiteral("C1"), QStringLiteral("代码2") },
            QMetaType::QStringList, "list" },
        { "empty list", "/album/A1/photographers", QStringList(), QMetaType::QStringList, "list" },
        { "mixed list", "/test/mixed", QVariantList { 1, QStringLiteral("x"), true }, QMetaType::QVariantList, "list" },
        { "map", "/test/map",
            QVariantMap { { QStringLiteral("count"), 3 },
                { QStringLiteral("nested"), QVariantMap { { QStringLiteral("name"), QStringLiteral("值") } } } },
            QMetaType::QVariantMap, "dict" },
        { "date and time", "/test/when", when, QMetaType::QDateTime, "datetime" },
        { "real", "/test/real", 2.5, QMetaType::Double, "float" },
        { "bytes", "/test/bytes", QByteArray("\x00\x01\xfe\xff", 4), QMetaType::QByteArray, "bytes" },
        { "key with a dot", "/album/a.b/code", QStringLiteral("dotted"), QMetaType::QString, "str" },
    };
}

// Sets ok to false both when the file cannot be opened and when its content is refused, so callers
// check ok before they use the map.
QSettings::SettingsMap readFile(const QString &path, bool *ok)
{
    QSettings::SettingsMap map;
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly) && PlistFormat::read(file, map);
    return map;
}

// A file that cannot be opened gives the same empty array as an empty file; the caller compares
// with content that is not empty, so either case fails there.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Takes the content by value because QBuffer needs an array it can point to, and this copy lives
// as long as the buffer.
QSettings::SettingsMap readBytes(QByteArray content, bool *ok)
{
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    *ok = PlistFormat::read(buffer, map);
    return map;
}

// The buffer writes straight into content, which is therefore complete once write returns. A
// failed write gives an empty array instead of a partial document.
QByteArray writtenBytes(const QSettings::SettingsMap &map)
{
    QByteArray content;
    QBuffer buffer(&content);
    buffer.open(QIODevice::WriteOnly);
    return PlistFormat::write(buffer, map) ? content : QByteArray();
}

// The code point as a text of its own, also a half of a surrogate pair.
QString character(char32_t code)
{
    // Above 0xFFFF the text holds two units, for example 0x1F4F7 becomes D83D DCF7. Anything lower
    // goes in as one unchecked unit, which is how a lone 0xD800 gets into a text.
    return code > 0xFFFF ? QString::fromUcs4(&code, 1) : QString(QChar(ushort(code)));
}

// XML 1.0's production Char: what an XML text can hold.
bool isXmlCharacter(char32_t code)
{
    // The gaps are the other control characters below 0x20, the surrogates D800 to DFFF, and FFFE
    // and FFFF. The matching values of higher planes are allowed: 0x1FFFE passes although 0xFFFE
    // does not.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
        || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The document text in UTF-16, either byte order, with or without a byte order mark.
QByteArray utf16(const QString &text, bool littleEndian, bool mark)
{
    QByteArray bytes;
    // The mark takes the same path as the text, so it comes out as FF FE in little-endian and FE
    // FF in big-endian order.
    const QString marked = mark ? QChar(QChar::ByteOrderMark) + text : text;
    // Works unit by unit without checking pairs, so the rows with half of a surrogate pair reach
    // the reader as they are. A little-endian U+00E9 becomes E9 00.
    for (const QChar c : marked) {
        const char high = char(c.unicode() >> 8);
        const char low = char(c.unicode() & 0xFF);
        bytes.append(littleEndian ? low : high);
        bytes.append(littleEndian ? high : low);
    }
    return bytes;
}

// Little-endian only: each code gives four bytes, lowest first, so the mark becomes FF FE 00 00.
QByteArray utf32(const QString &text, bool mark)
{
    QByteArray bytes;
    // Joins surrogate pairs into one code each, as UTF-32 has no pairs.
    QVector<uint> codes = text.toUcs4();
    if (mark)
        codes.prepend(0xFEFF);
    for (const uint code : codes) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.append(char((code >> shift) & 0xFF));
    }
    return bytes;
}

// The mask drops the file type bits, so a regular file's 0100600 gives 0600. A failed stat gives
// -1, which no real mode can equal.
int modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

// Qt Test runs a slot once for every row its _data slot adds, and just once where there is no such
// slot. Adding a test with rows takes both declarations, with matching names.
class TestPlistFormat : public QObject
{
    Q_OBJECT

private slots:
    void valuesKeepTheirTypes_data();
    void valuesKeepTheirTypes();
    void datesAndTimesOfDayConvertBack();
    void datesAreReadAsTheyAreWrittenBack_data();
    void datesAreReadAsTheyAreWrittenBack();
    void plistlibReadsTheFile();
    void malformedFilesAreRefused_data();
    void malformedFilesAreRefused();
    void nestingUpToTheBoundIsRead();
    void fileIsPrivate();
    void everyCharacterComesBackAsTheRulesSay();
    void fileInAnotherEncodingIsReadFaithfullyOrNotAtAll_data();
    void fileInAnotherEncodingIsReadFaithfullyOrNotAtAll();
    void unreadableFileIsKeptAside_data();
    void unreadableFileIsKeptAside();
    void everyDamagedFileKeepsACopyOfItsOwn();
    void threeThreadsShareTheStore();

private:
    // Lives as long as the test object, so files of earlier slots and rows are still there when
    // later ones run.
    QTemporaryDir m_dir;
};

void TestPlistFormat::valuesKeepTheirTypes_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("readType");
    for (const Sample &sample : samples())
        QTest::newRow(sample.name) << sample.key << sample.value << sample.readType;
}

void TestPlistFormat::valuesKeepTheirTypes()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(int, readType);

    // The tag gives every row a file of its own; with a shared one, the key check below would also
    // find the keys of earlier rows.
    const QString path = m_dir.filePath(QStringLiteral("roundtrip-%1.plist").arg(QTest::currentDataTag()));
    PlistFormat::prepareFile(path);
    {
        SettingsStore store(path, PlistFormat::format());
        store.setValue(key, value);
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }

    // Read from the file itself: a second store on the same path would answer from Qt's in-process cache.
    bool ok = false;
    const QSettings::SettingsMap map = readFile(path, &ok);
    QVERIFY(ok);
    const QString storedKey = key.mid(1); // the store keeps keys without the leading "/"
    // Comparing the whole list shows that nothing else was written. It also checks the mapping of
    // levels: "album/a.b/code" must return with its slashes and its dot where they were.
    QCOMPARE(map.keys(), QStringList { storedKey });
    const QVariant read = map.value(storedKey);
    // The type is checked separately because QVariant's equality may convert, for instance between
    // int and qlonglong, so equal values alone would not prove that the type was kept.
    QCOMPARE(read.userType(), readType);
    QCOMPARE(read, value);
}

// The property list has no type for a date without time or for a time of day; the conditions dialog reads them
// back with toDate() and toTime().
void TestPlistFormat::datesAndTimesOfDayConvertBack()
{
    const QString path = m_dir.filePath(QStringLiteral("dates.plist"));
    PlistFormat::prepareFile(path);
    {
        SettingsStore store(path, PlistFormat::format());
        store.setValue(QStringLiteral("/album/A1/updateDate"), QDate(2020, 1, 1));
        store.setValue(QStringLiteral("/album/A1/updateTime"), QTime(13, 45, 30));
        store.sync();
    }
    bool ok = false;
    const QSettings::SettingsMap map = readFile(path, &ok);
    QVERIFY(ok);
    // Only the converted values are fixed here, not the type they are stored as, so a text that
    // toDate() and toTime() can parse would do.
    QCOMPARE(map.value(QStringLiteral("album/A1/updateDate")).toDate(), QDate(2020, 1, 1));
    QCOMPARE(map.value(QStringLiteral("album/A1/updateTime")).toTime(), QTime(13, 45, 30));
}

void TestPlistFormat::datesAreReadAsTheyAreWrittenBack_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("read"); // in UTC; empty when the file is unreadable

    QTest::newRow("as written") << QStringLiteral("2026-05-01T08:00:00Z") << QStringLiteral("2026-05-01T08:00:00Z");
    // 08:00 at eight hours ahead of UTC is midnight UTC of the same day.
    QTest::newRow("with an offset") << QStringLiteral("2026-05-01T08:00:00+08:00")
                                    << QStringLiteral("2026-05-01T00:00:00Z");
    QTest::newRow("first year") << QStringLiteral("0001-01-01T00:00:00Z") << QStringLiteral("0001-01-01T00:00:00Z");
    // Written back without it: read again, the setting would have changed.
    QTest::newRow("fraction of a second")
        << QStringLiteral("2026-05-01T08:00:00.999Z") << QStringLiteral("2026-05-01T08:00:00Z");
    // Written back as year 10000 or 0, which no reader takes: the next start lost every setting.
    QTest::newRow("after year 9999 in UTC") << QStringLiteral("9999-12-31T23:59:59-01:00") << QString();
    // One hour ahead of UTC, this midnight is 23:00 UTC on the last day before year 1. In the row
    // above, 23:59:59 at one hour behind is 00:59:59 UTC on the first day of year 10000. The
    // limits thus apply after the conversion to UTC, not to the year as written.
    QTest::newRow("before year 1 in UTC") << QStringLiteral("0001-01-01T00:00:00+01:00") << QString();
}

void TestPlistFormat::datesAreReadAsTheyAreWrittenBack()
{
    QFETCH(QString, date);
    QFETCH(QString, read);

    bool ok = false;
    const QSettings::SettingsMap map
        = readBytes("<plist><dict><key>when</key><date>" + date.toUtf8() + "</date></dict></plist>", &ok);
    // Works both ways: a row with an expected date must be read, and a row without one must be
    // refused.
    QCOMPARE(ok, !read.isEmpty());
    if (!ok)
        return;
    // QDateTime compares points in time, so it does not matter whether the reader returns local
    // time or UTC.
    QCOMPARE(map.value(QStringLiteral("when")).toDateTime(), QDateTime::fromString(read, Qt::ISODate));
    // What was read must survive a save unchanged. With .999 seconds the first read already gives
    // 08:00:00; if the fraction stayed in the map until the save, the second map would differ.
    const QSettings::SettingsMap again = readBytes(writtenBytes(map), &ok);
    QVERIFY(ok);
    QCOMPARE(again, map);
}

void TestPlistFormat::plistlibReadsTheFile()
{
    const QString path = m_dir.filePath(QStringLiteral("plistlib.plist"));
    PlistFormat::prepareFile(path);
    {
        SettingsStore store(path, PlistFormat::format());
        // All samples share one file, so the writer also has to cope with every kind of value side
        // by side.
        for (const Sample &sample : samples())
            store.setValue(sample.key, sample.value);
        store.sync();
    }

    // Prints one JSON object that maps each top-level key to a pair of type name and plain value.
    // The type name is taken before plain() turns bytes into hex and dates into text, since JSON
    // has neither. With -c, sys.argv[1] is the first argument after the script, here the path.
    const char *script = R"(
import json, plistlib, sys
with open(sys.argv[1], "rb") as f:
    top = plistlib.load(f)
def plain(v):
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, list):
        return [plain(x) for x in v]
    if hasattr(v, "strftime"):
        return v.strftime("%Y-%m-%dT%H:%M:%SZ")  # plistlib gives UTC
    return v
print(json.dumps({k: [type(v).__name__, plain(v)] for k, v in top.items()}, ensure_ascii=False))
)";
    QProcess python;
    python.start(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(script), path });
    // Also false when python3 cannot be started, so this test needs it on the search path.
    QVERIFY(python.waitForFinished(30000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    const QJsonObject top = QJsonDocument::fromJson(python.readAllStandardOutput()).object();

    // Together with the lookup of every sample below, the equal count proves that the file holds
    // no further keys.
    QCOMPARE(top.size(), int(samples().size()));
    for (const Sample &sample : samples()) {
        // The file has one flat dictionary, so the levels of a store key are folded into one name:
        // "album/codelist" is looked up as "album.codelist".
        const QString fileKey = PlistFormat::fileKey(sample.key.mid(1));
        const QJsonArray entry = top.value(fileKey).toArray();
        QVERIFY2(!entry.isEmpty(), qPrintable(fileKey));
        QCOMPARE(entry.at(0).toString(), sample.pythonType);
        // For bool, float, list and dict only the type is checked here; valuesKeepTheirTypes
        // compares their values. Integers are compared as 64 bits because 1 << 40 does not fit an
        // int.
        if (sample.pythonType == QLatin1String("str"))
            QCOMPARE(entry.at(1).toString(), sample.value.toString());
        else if (sample.pythonType == QLatin1String("int"))
            QCOMPARE(entry.at(1).toVariant().toLongLong(), sample.value.toLongLong());
        else if (sample.pythonType == QLatin1String("bytes"))
            QCOMPARE(entry.at(1).toString(), QString::fromLatin1(sample.value.toByteArray().toHex()));
        else if (sample.pythonType == QLatin1String("datetime"))
            QCOMPARE(QDateTime::fromString(entry.at(1).toString(), Qt::ISODate), sample.value.toDateTime());
    }
    // Levels of a key are separated the way Qt on macOS writes them.
    QCOMPARE(top.value(QStringLiteral("album.codelist")).toArray().at(1).toArray().at(1).toString(),
        QStringLiteral("代码2"));
    // A dot inside a level is written as U+00B7, since a plain dot separates levels; otherwise
    // "a.b" would read back as two levels.
    QVERIFY(top.contains(QString::fromUtf8("album.a\u00b7b.code")));
}

void TestPlistFormat::malformedFilesAreRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not XML") << QByteArray("config = 1\n");
    QTest::newRow("cut short") << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>");
    // Apart from the missing plist element this would be a good file, so the row tests the root
    // check alone.
    QTest::newRow("root is not a plist") << QByteArray("<dict><key>a</key><true/></dict>");
    QTest::newRow("top level is an array") << QByteArray("<plist><array><true/></array></plist>");
    QTest::newRow("key without value") << QByteArray("<plist><dict><key>a</key></dict></plist>");
    QTest::newRow("integer that is no number") << QByteArray("<plist><dict><key>a</key><integer>x</integer>"
                                                             "</dict></plist>");
    QTest::newRow("unknown element") << QByteArray("<plist><dict><key>a</key><blob>1</blob></dict></plist>");
    // The percent sign is outside the Base64 alphabet. QByteArray::fromBase64 by default skips
    // such characters, which would turn this into empty data instead of an error.
    QTest::newRow("bad base64") << QByteArray("<plist><dict><key>a</key><data>%%%</data></dict></plist>");
    // Read level by level, such a file ran out of stack at every start.
    QTest::newRow("arrays nested 100,000 deep") << nested("<array>", "</array>", 100000);
    // 65 levels below the top dictionary are one too many; nestingUpToTheBoundIsRead takes 64 of
    // the same shape. If the bound changes, both numbers change with it.
    QTest::newRow("dictionaries nested one beyond the bound") << nested("<dict><key>k</key>", "</dict>", 65);
    QTest::newRow("arrays nested one beyond the bound") << nested("<array>", "</array>", 65);
}

void TestPlistFormat::nestingUpToTheBoundIsRead()
{
    // Arrays and dictionaries are tried separately because both have to count towards the bound
    // and accept the same depth.
    for (const auto &level : { std::make_pair("<array>", "</array>"), std::make_pair("<dict><key>k</key>", "</dict>") }) {
        QByteArray content = nested(level.first, level.second, 64);
        QBuffer buffer(&content);
        buffer.open(QIODevice::ReadOnly);
        QSettings::SettingsMap map;
        QVERIFY2(PlistFormat::read(buffer, map), level.first);
        QCOMPARE(map.keys(), QStringList { QStringLiteral("a") });
    }
}

void TestPlistFormat::malformedFilesAreRefused()
{
    QFETCH(QByteArray, content);
    QBuffer buffer(&content);
    buffer.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    // Only the result is checked; what the map holds after a refusal is left open.
    QVERIFY(!PlistFormat::read(buffer, map));
}

// Every character, in a key and in a text value, written and read back: a key comes back whole whenever XML can hold
// its characters (a carriage return included, which a save used to turn into a line feed), a value whenever the
// store's rule takes it, and every album id or code the picker takes comes back as a key.
void TestPlistFormat::everyCharacterComesBackAsTheRulesSay()
{
    // Takes every single UTF-16 unit, surrogate halves included, and a few codes above, among them
    // the first, the last and the two at the end of plane 1. The loop variable is wider than 16
    // bits, so it can pass 0xFFFF and end the loop.
    std::vector<char32_t> codes;
    for (char32_t code = 0; code <= 0xFFFF; ++code)
        codes.push_back(code);
    for (const char32_t code : { 0x10000, 0x1F4F7, 0x1FFFE, 0x1FFFF, 0xE0001, 0x10FFFD, 0x10FFFF })
        codes.push_back(code);

    QSettings::SettingsMap written;
    for (const char32_t code : codes) {
        // The code in hex names the entries, so a damaged character cannot hide its own test
        // entry. The letters around the character keep white space off the edges and keep a
        // surrogate half from meeting a partner.
        const QString hex = QString::number(uint(code), 16);
        const QString text = QStringLiteral("a") + character(code) + QStringLiteral("b");
        written.insert(QStringLiteral("value/") + hex, text);
        written.insert(QStringLiteral("list/") + hex, QStringList { text, QStringLiteral("c") });
        // Here the roles are swapped: the character is in the key and the hex number is the value,
        // so a key that came back as another one is noticed.
        written.insert(SettingsStore::albumKey(text, "code").mid(1), hex);
    }
    // The writer tells each key it leaves out; nothing else.
    static int leftOut;
    // Static because a lambda without captures, which a message handler has to be, can reach no
    // local variable. It is reset by assignment, as an initializer would run only once.
    leftOut = 0;
    const QtMessageHandler earlier
        = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
              if (message.endsWith(QLatin1String("that the settings file cannot keep; left out")))
                  ++leftOut;
              else
                  QFAIL(qPrintable(message));
          });
    // The handler is in place for this call alone and put back at once, so that later messages
    // reach Qt Test again. QFAIL inside it leaves only the handler, but still marks the test as
    // failed.
    const QByteArray file = writtenBytes(written);
    qInstallMessageHandler(earlier);
    bool ok = false;
    const QSettings::SettingsMap read = readBytes(file, &ok);
    QVERIFY(ok);

    int missingKeys = 0;
    for (const char32_t code : codes) {
        const QString hex = QString::number(uint(code), 16);
        const QString text = QStringLiteral("a") + character(code) + QStringLiteral("b");
        // The rule for values is wider than the one for keys. U+0001 is storable and has to return
        // in a value although XML cannot hold it, while a key with it is left out.
        const bool storable = SettingsStore::isStorableText(text);
        QVERIFY2(storable == (code != 0 && !(code >= 0xD800 && code <= 0xDFFF)), qPrintable(hex));
        // Comparing with storable tests both directions: a text the rule refuses must not come
        // back equal either.
        QVERIFY2((read.value(QStringLiteral("value/") + hex).toString() == text) == storable, qPrintable(hex));
        QVERIFY2((read.value(QStringLiteral("list/") + hex).toStringList() == QStringList { text, QStringLiteral("c") })
                == storable,
            qPrintable(hex));

        const QString key = SettingsStore::albumKey(text, "code").mid(1);
        QVERIFY2(read.contains(key) == isXmlCharacter(code), qPrintable(hex));
        missingKeys += isXmlCharacter(code) ? 0 : 1;
        // Holds in one direction only: a segment that is accepted must come back with its value,
        // while a refused one may still be readable as a key.
        if (SettingsStore::isKeySegment(text))
            QVERIFY2(read.value(key).toString() == hex, qPrintable(hex));
    }
    // One message for each key left out, and none for values that could not be kept.
    QCOMPARE(leftOut, missingKeys);
}

void TestPlistFormat::fileInAnotherEncodingIsReadFaithfullyOrNotAtAll_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("readable");

    // The text goes beyond ASCII, so a wrong decoding changes it, and the dot in the key must be
    // read as a separator of levels.
    const QString body = QStringLiteral("<plist version=\"1.0\"><dict><key>user.name</key><string>婚礼 é</string>"
                                        "</dict></plist>");
    const QString declaredUtf16 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>") + body;
    QTest::newRow("UTF-8") << (QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + body.toUtf8()) << true;
    QTest::newRow("UTF-8 declared in lower case")
        << (QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + body.toUtf8()) << true;
    QTest::newRow("UTF-8 with a byte order mark") << (QByteArray("\xEF\xBB\xBF") + body.toUtf8()) << true;
    QTest::newRow("UTF-16 little-endian with a mark") << utf16(declaredUtf16, true, true) << true;
    QTest::newRow("UTF-16 big-endian with a mark") << utf16(declaredUtf16, false, true) << true;
    // The zero byte in the opening 3C 00 is all that tells the reader the encoding here.
    QTest::newRow("UTF-16 without a mark or a declaration") << utf16(body, true, false) << true;
    QTest::newRow("UTF-16LE declared, without a mark")
        << utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>") + body, true, false) << true;

    // Keys of halves of surrogate pairs: lost at the next save.
    QTest::newRow("UTF-7") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-7\"?><plist><dict>"
                                         "<key>a+2D3-b</key><string>x</string></dict></plist>")
                           << false;
    // An unknown byte read as U+FFFD, or a byte read as another character than the one meant.
    QTest::newRow("US-ASCII") << QByteArray("<?xml version=\"1.0\" encoding=\"US-ASCII\"?><plist><dict>"
                                            "<key>a\xE9</key><string>x</string></dict></plist>")
                              << false;
    // Valid in its own encoding, where E9 is é, and refused all the same.
    QTest::newRow("ISO-8859-1") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><dict>"
                                              "<key>a\xE9</key><string>x</string></dict></plist>")
                                << false;
    QTest::newRow("GB18030") << QByteArray("<?xml version=\"1.0\" encoding=\"GB18030\"?><plist><dict>"
                                           "<key>a</key><string>x\xE9</string></dict></plist>")
                             << false;
    QTest::newRow("UTF-32 with a mark") << utf32(body, true) << false;
    QTest::newRow("UTF-32 declared") << utf32(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-32\"?>") + body,
        false) << false;
    // The declaration contradicts the bytes; following either one alone is not accepted.
    QTest::newRow("UTF-16 declared over UTF-8 bytes") << (declaredUtf16.toUtf8()) << false;
    // D83D needs a low half after it but is followed by "y". The next row has the opposite case, a
    // low half without a high one, in a key and in big-endian order.
    QTest::newRow("UTF-16 holding half of a surrogate pair") << utf16(
        QStringLiteral("<plist><dict><key>a</key><string>x") + QChar(0xD83D)
            + QStringLiteral("y</string></dict></plist>"),
        true, true) << false;
    QTest::newRow("UTF-16 key holding half of a surrogate pair") << utf16(QStringLiteral("<plist><dict><key>a")
            + QChar(0xDCA1) + QStringLiteral("</key><string>x</string></dict></plist>"),
        false, true) << false;
}

// A file that is read gives exactly its texts, and what is read is written back and read again unchanged.
void TestPlistFormat::fileInAnotherEncodingIsReadFaithfullyOrNotAtAll()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, readable);

    bool ok = false;
    const QSettings::SettingsMap read = readBytes(content, &ok);
    QCOMPARE(ok, readable);
    if (!readable)
        return;
    QCOMPARE(read.keys(), QStringList { QStringLiteral("user/name") });
    QCOMPARE(read.value(QStringLiteral("user/name")).toString(), QStringLiteral("婚礼 é"));
    // The second read takes the writer's own output, so the settings must not depend on the
    // encoding they first came in.
    const QSettings::SettingsMap again = readBytes(writtenBytes(read), &ok);
    QVERIFY(ok);
    QCOMPARE(again, read);
}

void TestPlistFormat::fileIsPrivate()
{
    const QString fresh = m_dir.filePath(QStringLiteral("fresh.plist"));
    PlistFormat::prepareFile(fresh);
    QVERIFY(QFile::exists(fresh));
    QCOMPARE(modeOf(fresh), 0600);
    {
        SettingsStore store(fresh, PlistFormat::format());
        QCOMPARE(store.status(), QSettings::NoError);
        store.setValue(QStringLiteral("/user/phoneNumber"), QStringLiteral("13800138000"));
        store.sync();
    }
    // The write-back replaced the file; the replacement is still the user's own.
    QCOMPARE(modeOf(fresh), 0600);

    const QString older = m_dir.filePath(QStringLiteral("older.plist"));
    {
        QFile file(older);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Set explicitly because the mode of a new file depends on the umask. 0644 lets group and
    // others read, which prepareFile must take away from a file that already exists.
    QVERIFY(::chmod(QFile::encodeName(older).constData(), 0644) == 0);
    PlistFormat::prepareFile(older);
    QCOMPARE(modeOf(older), 0600);
}

void TestPlistFormat::unreadableFileIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("broken");
    QTest::newRow("cut short") << QByteArray("<plist><dict><key>user.phoneNumber</key><string>1380");
    QTest::newRow("declared UTF-7") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-7\"?><plist><dict>"
                                                  "<key>album.+2D3-.code</key><string>x</string></dict></plist>");
}

void TestPlistFormat::unreadableFileIsKeptAside()
{
    QFETCH(QByteArray, broken);
    // A name for each row also keeps the copies apart, as their names are derived from the path.
    const QString path = m_dir.filePath(QStringLiteral("broken-%1.plist").arg(QTest::currentDataTag()));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(broken);
    }
    PlistFormat::prepareFile(path);

    QFile aside(path + QStringLiteral(".unreadable"));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    // The copy has to match byte for byte, while the original path is left with an empty file.
    QCOMPARE(aside.readAll(), broken);
    QCOMPARE(QFileInfo(path).size(), 0);

    SettingsStore store(path, PlistFormat::format());
    // An empty file counts as having no settings and not as an error, so the program can start and
    // save again.
    QCOMPARE(store.status(), QSettings::NoError);
    QVERIFY(store.allKeys().isEmpty());
}

// Each start on a damaged file keeps that file under a new name, private to the user, and leaves earlier copies
// as they were; a readable file keeps nothing aside.
void TestPlistFormat::everyDamagedFileKeepsACopyOfItsOwn()
{
    // A directory of its own, because the test counts the files in it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("config.plist"));
    // Three different contents, so that a copy overwritten or mixed up with another would show.
    const QList<QByteArray> damaged { QByteArray("<plist><dict><key>first</key>"), QByteArray("second\n"),
        QByteArray("<plist><array/></plist>") };
    const QStringList expectedNames { path + QStringLiteral(".unreadable"), path + QStringLiteral(".unreadable-2"),
        path + QStringLiteral(".unreadable-3") };

    for (int start = 0; start < damaged.size(); ++start) {
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damaged.at(start));
        }
        // As an older version left it: readable by everyone.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);

        // prepareFile returns the path of the copy it made, or an empty text when nothing had to
        // be kept.
        QCOMPARE(PlistFormat::prepareFile(path), expectedNames.at(start));
        QCOMPARE(QFileInfo(path).size(), 0);
        // All copies so far are checked again in each round, because a later start must not touch
        // them.
        for (int earlier = 0; earlier <= start; ++earlier) {
            QCOMPARE(readAll(expectedNames.at(earlier)), damaged.at(earlier));
            QCOMPARE(modeOf(expectedNames.at(earlier)), 0600);
        }
    }
    // Three copies and config.plist itself.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 4);

    // The fresh file is readable: nothing more is kept aside.
    QCOMPARE(PlistFormat::prepareFile(path), QString());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 4);
}

// The interface thread and both workers use one store; meanwhile its deferred write-back runs on the thread that
// created it. Every write must reach the file and every thread must read back its own values.
void TestPlistFormat::threeThreadsShareTheStore()
{
    const QString path = m_dir.filePath(QStringLiteral("shared.plist"));
    PlistFormat::prepareFile(path);
    SettingsStore store(path, PlistFormat::format());

    constexpr int rounds = 400;
    // The workers count errors and the test thread checks the total, since a failing QCOMPARE
    // inside the lambda would return from the lambda alone.
    std::atomic<int> mismatches { 0 };
    std::atomic<int> running { 3 };
    std::vector<QThread *> threads;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because it changes while the threads start; the rest is shared by
        // reference and has to outlive them.
        threads.push_back(QThread::create([&, t]() {
            const QString own = QStringLiteral("/thread%1/value").arg(t);
            for (int i = 0; i < rounds; ++i) {
                store.setValue(own, i);
                store.setValue(
                    QStringLiteral("/album/codelist"), QStringList { QString::number(t), QString::number(i) });
                // Only this thread writes its own key, so it must read back exactly i. All three
                // write the shared list, so just its size is certain: any thread's list has two
                // entries.
                if (store.value(own).toInt() != i)
                    ++mismatches;
                if (store.value(QStringLiteral("/album/codelist")).toStringList().size() != 2)
                    ++mismatches;
            }
            --running;
        }));
        threads.back()->start();
    }
    // Every write is flushed to the disk, so how long the threads take is the disk's business: a loaded machine
    // took 66 s. The test waits for them without a deadline of its own (ctest's bounds the whole run), serving the
    // write-back meanwhile.
    while (running.load() != 0)
        QTest::qWait(20);
    // The counter reaches zero slightly before the threads end, and deleting a QThread that still
    // runs is fatal, so each is waited for first.
    for (QThread *thread : threads) {
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    QCOMPARE(mismatches.load(), 0);

    // Gets any pending change into the file before it is read without the store.
    store.sync();
    bool ok = false;
    const QSettings::SettingsMap map = readFile(path, &ok);
    QVERIFY(ok);
    // The last round writes 399, so an older number here would mean that a write was lost.
    for (int t = 0; t < 3; ++t)
        QCOMPARE(map.value(QStringLiteral("thread%1/value").arg(t)).toInt(), rounds - 1);
    QCOMPARE(map.value(QStringLiteral("album/codelist")).toStringList().size(), 2);
}

// Creates a QCoreApplication, which gives qWait and QProcess what they need without a display. The
// moc output is included below because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPlistFormat)
#include "tst_PlistFormat.moc"
