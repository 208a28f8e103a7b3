// The repeated-key check against Qt's own reader. A body the check passes loses no member when Qt reads it, and the
// check gives up where and as the reader gives up; a body it refuses holds two keys of one object that the reader
// takes for one. Qt's reader leaks the values of such keys, so it is given only bodies the check passes (a leak there
// is a finding too) and, for a refusal, the two keys alone with plain values.
// Keys that Qt's decoding and comparison take for one are rare in whole bodies, so objects of two keys are checked
// besides the input itself: the input's two parts (split at its first 0xff byte), and its first part beside the key
// Qt reads it as, written again with \u escapes and as plain UTF-8.
#include "FuzzSupport.h"
#include "JsonAnswer.h"
#include "JsonKeyWalk.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The members of every object within the value.
int membersOf(const QJsonValue &value)
{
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

// The key whose opening quote is at quote, quotes included.
QByteArray keyAt(const QByteArray &body, int quote)
{
    FUZZ_EXPECT(quote >= 0 && quote < body.size() && body.at(quote) == '"');
    int end = quote + 1;
    while (end < body.size() && body.at(end) != '"')
        end += body.at(end) == '\\' ? 2 : 1;
    FUZZ_EXPECT(end < body.size());
    return body.mid(quote, end + 1 - quote);
}

QByteArray twoKeys(const QByteArray &first, const QByteArray &second)
{
    return "{\"" + first + "\":[1],\"" + second + "\":[2]}";
}

void check(const QByteArray &body)
{
    const JsonKeyWalk keys(body);
    QJsonObject object;
    int offset = -1;
    const bool read = JsonAnswer::read(body, &object, &offset);

    if (keys.repeatOffset() >= 0) {
        FUZZ_EXPECT(keys.repeatedOffset() >= 0 && keys.repeatedOffset() < keys.repeatOffset());
        const QByteArray pair
            = "{" + keyAt(body, keys.repeatedOffset()) + ":0," + keyAt(body, keys.repeatOffset()) + ":0}";
        QJsonParseError pairError;
        const QJsonDocument pairDocument = QJsonDocument::fromJson(pair, &pairError);
        FUZZ_EXPECT(pairError.error == QJsonParseError::NoError);
        FUZZ_EXPECT(pairDocument.object().size() == 1);
        FUZZ_EXPECT(!read && offset == keys.repeatOffset());
        return;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    FUZZ_EXPECT(keys.error() == error.error);
    FUZZ_EXPECT(keys.errorOffset() == error.offset);
    if (error.error == QJsonParseError::NoError) {
        const QJsonValue whole = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        FUZZ_EXPECT(membersOf(whole) == keys.keyCount());
    }
    FUZZ_EXPECT(read == (error.error == QJsonParseError::NoError && document.isObject()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QByteArray input = FuzzSupport::bytes(data, size);
    check(input);
    const int split = input.indexOf('\xff');
    const QByteArray first = split >= 0 ? input.left(split) : input;
    if (split >= 0)
        check(twoKeys(first, input.mid(split + 1)));
    QJsonObject alone;
    int offset = 0;
    if (JsonAnswer::read("{\"" + first + "\":0}", &alone, &offset) && alone.size() == 1) {
        const QString key = alone.begin().key();
        QByteArray escaped;
        for (const QChar unit : key)
            escaped += "\\u" + QByteArray::number(unit.unicode(), 16).rightJustified(4, '0');
        check(twoKeys(first, escaped));
        check(twoKeys(first, key.toUtf8()));
    }
    return 0;
}
