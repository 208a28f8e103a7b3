#include "JsonAnswer.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QString>
#include <QVector>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The string whose opening quote is at text[*position], its escapes decoded into value unless that is null;
// *position ends past the closing quote. false when the string does not end.
bool readString(const QByteArray &text, int *position, QString *value)
{
    QByteArray plain; // UTF-8 bytes between escapes
    int i = *position + 1;
    while (i < text.size()) {
        const char c = text.at(i);
        if (c == '"') {
            if (value)
                *value += QString::fromUtf8(plain);
            *position = i + 1;
            return true;
        }
        if (c != '\\') {
            if (value)
                plain += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        const char e = text.at(i + 1);
        i += 2;
        static const char simple[][2] = { { '"', '"' }, { '\\', '\\' }, { '/', '/' }, { 'b', '\b' }, { 'f', '\f' },
            { 'n', '\n' }, { 'r', '\r' }, { 't', '\t' } };
        char named = 0;
        for (const auto &pair : simple) {
            if (e == pair[0])
                named = pair[1];
        }
        if (e == 'u') {
            if (i + 4 > text.size())
                return false;
            int unit = 0;
            for (int k = 0; k < 4; ++k) {
                const int digit = hexDigit(text.at(i + k));
                if (digit < 0)
                    return false;
                unit = unit * 16 + digit;
            }
            i += 4;
            if (value) {
                *value += QString::fromUtf8(plain);
                plain.clear();
                *value += QChar(ushort(unit));
            }
            continue;
        }
        if (named == 0)
            return false;
        if (value)
            plain += named;
    }
    return false;
}

struct Level
{
    bool isObject = false;
    bool expectsKey = false;
    QSet<QString> keys;
};

} // namespace

int JsonAnswer::repeatedKeyOffset(const QByteArray &text)
{
    // Levels are kept on a list of their own, never on the call stack, so no nesting can exhaust it.
    QVector<Level> levels;
    int i = 0;
    while (i < text.size()) {
        const char c = text.at(i);
        if (c == '"') {
            const int start = i;
            const bool isKey = !levels.isEmpty() && levels.last().isObject && levels.last().expectsKey;
            QString value;
            if (!readString(text, &i, isKey ? &value : nullptr))
                return -1;
            if (isKey) {
                Level &level = levels.last();
                level.expectsKey = false;
                if (level.keys.contains(value))
                    return start;
                level.keys.insert(value);
            }
            continue;
        }
        if (c == '{' || c == '[') {
            Level level;
            level.isObject = c == '{';
            level.expectsKey = level.isObject;
            levels.append(level);
        } else if (c == '}' || c == ']') {
            if (levels.isEmpty())
                return -1;
            levels.removeLast();
        } else if (c == ',' && !levels.isEmpty() && levels.last().isObject) {
            levels.last().expectsKey = true;
        }
        ++i;
    }
    return -1;
}

bool JsonAnswer::read(const QByteArray &body, QJsonObject *object, int *errorOffset)
{
    const int repeated = repeatedKeyOffset(body);
    if (repeated >= 0) {
        *errorOffset = repeated;
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *errorOffset = parseError.offset;
        return false;
    }
    *object = document.object();
    *errorOffset = 0;
    return true;
}
