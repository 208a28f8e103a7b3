/*
 * Checks that JsonKeyWalk finds repeated object keys where Qt's JSON reader would, and that
 * JsonAnswer::read refuses such a body at the same offset. The replaced global allocation
 * operators count live and peak heap bytes in two atomics, so the second test can bound the memory
 * of a walk over bodies of up to 16 MiB. Bodies without a repeat are also parsed by QJsonDocument
 * or held to an expected nesting error, which ties the walk's member count and error offset to
 * Qt's behaviour.
 */
#include "JsonAnswer.h"
#include "JsonKeyWalk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

// The walk keeps its lists in standard containers; counting what operator new hands out while it runs gives its
// memory. Nothing else runs on other threads here.
namespace {

std::atomic<size_t> liveBytes { 0 };
std::atomic<size_t> peakBytes { 0 };

void *counted(size_t size)
{
    // malloc(0) may return null, which would be taken for a failed allocation, so an empty request
    // asks for one byte.
    void *block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    // Adds the block's usable size rather than the requested one, because uncounted can ask malloc
    // for the same figure again and the two cancel exactly.
    const size_t live = liveBytes += malloc_usable_size(block);
    size_t peak = peakBytes;
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) { }
    return block;
}

void uncounted(void *block) noexcept
{
    if (!block)
        return;
    // The size has to be read before free, since the block may not be touched afterwards.
    liveBytes -= malloc_usable_size(block);
    std::free(block);
}

} // namespace

void *operator new(size_t size)
{
    return counted(size);
}
void *operator new[](size_t size)
{
    return counted(size);
}
void operator delete(void *block) noexcept
{
    uncounted(block);
}
void operator delete[](void *block) noexcept
{
    uncounted(block);
}
// The size passed in is ignored: the counter works with usable sizes, and subtracting the
// requested size would leave a remainder.
void operator delete(void *block, size_t) noexcept
{
    uncounted(block);
}
void operator delete[](void *block, size_t) noexcept
{
    uncounted(block);
}

namespace {

// The members of every object within the value, as Qt's reader kept them.
int membersOf(const QJsonValue &value)
{
    // Adds the members of nested objects to the object's own: {"a":{"b":1}} gives 2, and
    // [{"a":1},{"a":2}] gives 2 as well, since array elements are not members themselves.
    int count = 0;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        count += object.size();
        for (auto it = object.begin(); it != object.end(); ++it)
            count += membersOf(it.value());
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array)
            count += membersOf(element);
    }
    return count;
}

// An object of count different keys of a few characters each.
QByteArray wideObject(int count)
{
    // Base 36 keeps keys short and distinct: the last of 100000 keys is "255r", so the text has
    // many keys for its size.
    QByteArray text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"" : "\"") + QByteArray::number(i, 36) + "\":0";
    return text + "}";
}

} // namespace

class TestJsonAnswer : public QObject
{
    Q_OBJECT

private slots:
    void keysAreComparedAsQtComparesThem_data();
    void keysAreComparedAsQtComparesThem();
    void walkStopsAtQtsNestingLimitWithinTwiceTheTextsSize_data();
    void walkStopsAtQtsNestingLimitWithinTwiceTheTextsSize();
};

void TestJsonAnswer::keysAreComparedAsQtComparesThem_data()
{
    QTest::addColumn<QByteArray>("body");
    // Both offsets point at a key's opening quote, and -1 means no repeat. In the first row the
    // keys open at bytes 1 and 10.
    QTest::addColumn<int>("repeatOffset");
    QTest::addColumn<int>("repeatedOffset");

    // Qt reads an escape JSON does not define as the byte itself.
    QTest::newRow("undefined escape") << QByteArray(R"({"\q":[1],"q":[2]})") << 10 << 1;
    // ... a byte above 0x7f sign-extended, into two units that a \u pair can name.
    QTest::newRow("escaped byte above 0x7f") << QByteArray("{\"\\\xc3\":[1],\"\\ud7bf\\udfc3\":[2]}") << 10 << 1;
    // A lone surrogate meets a key without escapes as U+FFFD.
    QTest::newRow("lone surrogate and U+FFFD") << QByteArray("{\"\\ud800\":[1],\"\xef\xbf\xbd\":[2]}") << 14 << 1;
    QTest::newRow("surrogate pair and the raw character")
        << QByteArray("{\"\\ud83d\\ude00\":[1],\"\xf0\x9f\x98\x80\":[2]}") << 20 << 1;
    // Keys without escapes are compared as C strings of one length: up to the first NUL.
    QTest::newRow("raw NUL, same length, other bytes after it")
        << QByteArray("{\"a\0b\":[1],\"a\0c\":[2]}", 21) << 11 << 1;
    QTest::newRow("raw NUL and escaped NUL") << QByteArray("{\"a\0b\":[1],\"a\\u0000b\":[2]}", 26) << 11 << 1;
    // Qt has finished and sorted the inner object before it meets the cut string.
    QTest::newRow("repeat before the text breaks") << QByteArray(R"({"a":{"x":[1],"x":[2]},"b":")") << 14 << 6;
    QTest::newRow("repeat in an object within an array")
        << QByteArray(R"([{"k":[1]},{"k":[2],"\u006b":[3]}])") << 20 << 12;
    // "b" repeats at 19 and "a" at 13; the smaller offset is expected, together with the first "a"
    // at 7.
    QTest::newRow("the earliest second key is told") << QByteArray(R"({"b":1,"a":2,"a":3,"b":4})") << 13 << 7;

    QTest::newRow("raw NUL, other length") << QByteArray("{\"a\0b\":[1],\"a\":[2]}", 19) << -1 << -1;
    QTest::newRow("raw NUL and escaped NUL, other bytes after it")
        << QByteArray("{\"a\0b\":[1],\"a\\u0000c\":[2]}", 26) << -1 << -1;
    QTest::newRow("two lone surrogates") << QByteArray(R"({"\ud800":[1],"\udc00":[2]})") << -1 << -1;
    QTest::newRow("escaped quote") << QByteArray(R"({"a\"":1,"a":2,"\"a":3})") << -1 << -1;
    // The last value is a string that merely looks like an object, so the repeated "a" inside it
    // counts for nothing.
    QTest::newRow("same key in sibling objects")
        << QByteArray(R"({"Code":0,"Data":[{"a":1},{"a":2}],"Msg":"{\"a\":1,\"a\":2}"})") << -1 << -1;
    // As UTF-16 units 0xD800 sorts before 0xFFFF, as code points U+10000 sorts after U+FFFF. These
    // four keys all differ, so neither order may produce a repeat.
    QTest::newRow("units and code points order differently")
        << QByteArray("{\"\\ud800\\udc00\":1,\"\\uffff\":2,\"\xf0\x90\x80\x81\":3,\"\xef\xbf\xbf!\":4}") << -1 << -1;
}

void TestJsonAnswer::keysAreComparedAsQtComparesThem()
{
    QFETCH(QByteArray, body);
    QFETCH(int, repeatOffset);
    QFETCH(int, repeatedOffset);

    const JsonKeyWalk keys(body);
    QCOMPARE(keys.repeatOffset(), repeatOffset);
    QCOMPARE(keys.repeatedOffset(), repeatedOffset);
    QJsonObject object;
    int offset = -1;
    const bool read = JsonAnswer::read(body, &object, &offset);
    if (repeatOffset >= 0) {
        QVERIFY(!read);
        QCOMPARE(offset, repeatOffset);
        return;
    }
    // Qt's reader keeps every member of a body that passes.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    QVERIFY(!document.isNull());
    // A dropped duplicate would make Qt's count smaller than the walk's.
    QCOMPARE(
        membersOf(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array())), keys.keyCount());
    QCOMPARE(read, document.isObject());
}

void TestJsonAnswer::walkStopsAtQtsNestingLimitWithinTwiceTheTextsSize_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("repeatOffset");
    QTest::addColumn<int>("errorOffset");

    constexpr int largest = 16 * 1024 * 1024;
    QTest::newRow("16 MiB of [") << QByteArray(largest, '[') << -1 << 1025;
    // The opening unit is four bytes long, so the 1025th brace is byte 4096 and the error is
    // expected just past it, at 4097.
    QTest::newRow("16 MiB of {\"\":") << QByteArray("{\"\":").repeated(largest / 4) << -1 << 1025 * 4 - 3;
    QTest::newRow("one key two hundred thousand times")
        << "{\"\":0" + QByteArray(",\"\":0").repeated(200 * 1000) + "}" << 6 << 0;
    QTest::newRow("a hundred thousand keys") << wideObject(100 * 1000) << -1 << 0;
    QTest::newRow("a hundred thousand keys with escapes")
        << wideObject(100 * 1000).replace("\"0", "\"\\u0030") << -1 << 0;
}

void TestJsonAnswer::walkStopsAtQtsNestingLimitWithinTwiceTheTextsSize()
{
    QFETCH(QByteArray, body);
    QFETCH(int, repeatOffset);
    QFETCH(int, errorOffset);

    const size_t before = liveBytes;
    // The body is already allocated here, so resetting the peak to the current level leaves only
    // what the walk itself takes.
    peakBytes = before;
    const JsonKeyWalk keys(body);
    const size_t used = peakBytes - before;
    QVERIFY2(used <= 2 * size_t(body.size()), qPrintable(QString::number(used)));
    QCOMPARE(keys.repeatOffset(), repeatOffset);
    if (repeatOffset < 0) {
        QCOMPARE(keys.errorOffset(), errorOffset);
        QCOMPARE(keys.error(), errorOffset ? QJsonParseError::DeepNesting : QJsonParseError::NoError);
    }
    QJsonObject object;
    int offset = -1;
    QCOMPARE(JsonAnswer::read(body, &object, &offset), repeatOffset < 0 && errorOffset == 0);
    // The offset starts at -1, so a successful read must have written 0 to it; a repeat takes
    // precedence over a nesting error.
    QCOMPARE(offset, repeatOffset >= 0 ? repeatOffset : errorOffset);
}

QTEST_GUILESS_MAIN(TestJsonAnswer)
#include "tst_JsonAnswer.moc"
