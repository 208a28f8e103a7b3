#include "JsonKeyWalk.h"

#include <algorithm>
#include <cstring>

namespace {

// Qt's reader refuses text nested deeper than this.
constexpr int nestingLimit = 1024;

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

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The character whose UTF-8 form starts at begin, taken as strictly as Qt's reader takes it: shortest form only, no
// surrogates, nothing beyond U+10FFFF (noncharacters pass). Its length in bytes, or 0 when the bytes are no character.
int utf8Character(const char *begin, const char *end, uint *point)
{
    const uchar lead = uchar(*begin);
    if (lead < 0x80) {
        *point = lead;
        return 1;
    }
    int length = 0;
    uint minimum = 0;
    uint value = 0;
    if (lead <= 0xc1) {
        return 0;
    } else if (lead < 0xe0) {
        length = 2;
        minimum = 0x80;
        value = lead & 0x1f;
    } else if (lead < 0xf0) {
        length = 3;
        minimum = 0x800;
        value = lead & 0x0f;
    } else if (lead < 0xf5) {
        length = 4;
        minimum = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (end - begin < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(begin[i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3f);
    }
    if (value < minimum || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff)
        return 0;
    *point = value;
    return length;
}

// One key of a text the walk has already found well formed, as Qt's reader keeps it: the UTF-8 between its quotes
// when it holds no escape, else the UTF-16 its escapes and characters decode to.
class StoredKey
{
public:
    StoredKey(const QByteArray &text, int quote)
        : begin(text.constData() + quote + 1)
        , end(begin)
    {
        while (*end != '"') {
            if (*end == '\\') {
                utf16 = true;
                ++end;
            }
            ++end;
        }
    }

    bool isUtf16() const { return utf16; }

    // Keys kept as UTF-8 are compared by Qt as C strings of a known length: byte by byte up to the first NUL, then by
    // length. Two keys of one length that agree up to a NUL are one key to it, whatever follows the NUL.
    static int compareUtf8(const StoredKey &a, const StoredKey &b)
    {
        const int aPrefix = a.lengthBeforeNul();
        const int bPrefix = b.lengthBeforeNul();
        const int bytes = std::memcmp(a.begin, b.begin, size_t(std::min(aPrefix, bPrefix)));
        if (bytes != 0)
            return bytes;
        if (aPrefix != bPrefix)
            return aPrefix < bPrefix ? -1 : 1;
        return a.length() == b.length() ? 0 : a.length() < b.length() ? -1 : 1;
    }

    // Keys kept as UTF-16 are compared unit by unit, whole.
    static int compareUtf16(const StoredKey &a, const StoredKey &b)
    {
        return compareSequences<Units, ushort>(Units(a), Units(b));
    }

    // A key kept as UTF-8 and one kept as UTF-16 are compared by code points, a lone surrogate counting as U+FFFD.
    // UTF-8 keys among themselves are ordered the same way by their bytes.
    static int compareCodePoints(const StoredKey &a, const StoredKey &b)
    {
        if (!a.utf16 && !b.utf16) {
            const int bytes = std::memcmp(a.begin, b.begin, size_t(std::min(a.length(), b.length())));
            if (bytes != 0)
                return bytes;
            return a.length() == b.length() ? 0 : a.length() < b.length() ? -1 : 1;
        }
        return compareSequences<CodePoints, uint>(CodePoints(a), CodePoints(b));
    }

private:
    // The UTF-16 code units Qt's reader makes of the key.
    class Units
    {
    public:
        explicit Units(const StoredKey &key)
            : position(key.begin)
            , end(key.end)
        { }

        bool next(ushort *unit)
        {
            if (hasLow) {
                hasLow = false;
                *unit = low;
                return true;
            }
            if (position == end)
                return false;
            const uint character = *position == '\\' ? escape() : utf8();
            // An escaped byte above 0x7f reaches here sign-extended, far beyond U+10FFFF, as it does in Qt's reader:
            // it becomes the same two units there.
            if (character >= 0x10000) {
                *unit = ushort((character >> 10) + 0xd7c0);
                low = ushort(character % 0x400 + 0xdc00);
                hasLow = true;
            } else {
                *unit = ushort(character);
            }
            return true;
        }

    private:
        uint escape()
        {
            const char escaped = position[1];
            position += 2;
            switch (escaped) {
            case 'b':
                return 0x08;
            case 'f':
                return 0x0c;
            case 'n':
                return 0x0a;
            case 'r':
                return 0x0d;
            case 't':
                return 0x09;
            case 'u': {
                uint value = 0;
                for (int i = 0; i < 4; ++i)
                    value = value * 16 + uint(hexDigit(position[i]));
                position += 4;
                return value;
            }
            default:
                // Any other escaped byte stands for itself, taken as a char is taken.
                return uint(int(escaped));
            }
        }

        uint utf8()
        {
            uint point = 0;
            position += utf8Character(position, end, &point);
            return point;
        }

        const char *position;
        const char *end;
        ushort low = 0;
        bool hasLow = false;
    };

    class CodePoints
    {
    public:
        explicit CodePoints(const StoredKey &key)
            : units(key)
        { }

        bool next(uint *point)
        {
            ushort unit = 0;
            if (hasPending) {
                hasPending = false;
                unit = pending;
            } else if (!units.next(&unit)) {
                return false;
            }
            if (unit >= 0xd800 && unit <= 0xdbff) {
                ushort second = 0;
                if (units.next(&second)) {
                    if (second >= 0xdc00 && second <= 0xdfff) {
                        *point = 0x10000 + ((uint(unit) - 0xd800) << 10) + (uint(second) - 0xdc00);
                        return true;
                    }
                    pending = second;
                    hasPending = true;
                }
                *point = 0xfffd;
            } else if (unit >= 0xdc00 && unit <= 0xdfff) {
                *point = 0xfffd;
            } else {
                *point = unit;
            }
            return true;
        }

    private:
        Units units;
        ushort pending = 0;
        bool hasPending = false;
    };

    template <typename Reader, typename Item> static int compareSequences(Reader a, Reader b)
    {
        for (;;) {
            Item x = 0;
            Item y = 0;
            const bool hasX = a.next(&x);
            const bool hasY = b.next(&y);
            if (!hasX || !hasY)
                return int(hasX) - int(hasY);
            if (x != y)
                return x < y ? -1 : 1;
        }
    }

    int length() const { return int(end - begin); }

    int lengthBeforeNul() const
    {
        const void *nul = std::memchr(begin, 0, size_t(length()));
        return nul ? int(static_cast<const char *>(nul) - begin) : length();
    }

    const char *begin;
    const char *end;
    bool utf16 = false;
};

struct Repeat
{
    int earlier = -1;
    int later = -1;

    void consider(int a, int b)
    {
        const int first = std::min(a, b);
        const int second = std::max(a, b);
        if (later < 0 || second < later) {
            earlier = first;
            later = second;
        }
    }
};

using KeyIterator = std::deque<int>::iterator;
using Compare = int (*)(const StoredKey &, const StoredKey &);

// Sorted by the comparison and then by place, so that the first two of equal keys are the earliest two.
void sortKeys(const QByteArray &text, KeyIterator begin, KeyIterator end, Compare compare)
{
    std::sort(begin, end, [&text, compare](int a, int b) {
        const int order = compare(StoredKey(text, a), StoredKey(text, b));
        return order != 0 ? order < 0 : a < b;
    });
}

void findEqualNeighbours(const QByteArray &text, KeyIterator begin, KeyIterator end, Compare compare, Repeat *repeat)
{
    if (end - begin < 2)
        return;
    sortKeys(text, begin, end, compare);
    for (auto it = begin + 1; it != end; ++it) {
        if (compare(StoredKey(text, *(it - 1)), StoredKey(text, *it)) == 0)
            repeat->consider(*(it - 1), *it);
    }
}

} // namespace

JsonKeyWalk::JsonKeyWalk(const QByteArray &text)
    : text(text)
    , data(text.constData())
    , size(text.size())
{
    if (size - position > 3 && std::memcmp(data, "\xef\xbb\xbf", 3) == 0)
        position += 3;
    const char token = nextToken();
    bool going = token == '[' ? openArray() : token == '{' ? openObject() : fail(QJsonParseError::IllegalValue);
    while (going && !levels.empty() && repeat < 0)
        going = valuePending ? readValue() : continueLevel();
    if (going && repeat < 0) {
        eatSpace();
        if (position < size)
            fail(QJsonParseError::GarbageAtEnd);
    }
}

bool JsonKeyWalk::fail(QJsonParseError::ParseError error)
{
    parseError = error;
    parseErrorOffset = position;
    return false;
}

bool JsonKeyWalk::eatSpace()
{
    while (position < size) {
        const char c = data[position];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        ++position;
    }
    return position < size;
}

// The next structural character, or 0 for any other; the character is passed in both cases.
char JsonKeyWalk::nextToken()
{
    if (!eatSpace())
        return 0;
    const char token = data[position++];
    switch (token) {
    case '[':
    case '{':
    case ':':
    case ',':
    case ']':
    case '}':
    case '"':
        return token;
    default:
        return 0;
    }
}

bool JsonKeyWalk::openArray()
{
    if (++nesting > nestingLimit)
        return fail(QJsonParseError::DeepNesting);
    levels.push_back({ false, openKeys.size() });
    if (!eatSpace())
        return fail(QJsonParseError::UnterminatedArray);
    if (data[position] == ']') {
        nextToken();
        return closeLevel();
    }
    valuePending = true;
    return true;
}

bool JsonKeyWalk::openObject()
{
    if (++nesting > nestingLimit)
        return fail(QJsonParseError::DeepNesting);
    levels.push_back({ true, openKeys.size() });
    const char token = nextToken();
    if (token == '"')
        return readKey();
    if (token != '}')
        return fail(QJsonParseError::UnterminatedObject);
    return closeLevel();
}

// A member's key and separator; its value is read next.
bool JsonKeyWalk::readKey()
{
    openKeys.push_back(position - 1);
    if (!readString())
        return false;
    if (nextToken() != ':')
        return fail(QJsonParseError::MissingNameSeparator);
    if (!eatSpace())
        return fail(QJsonParseError::UnterminatedObject);
    valuePending = true;
    return true;
}

// After a value of the innermost level: its next member or element, or its end.
bool JsonKeyWalk::continueLevel()
{
    char token = nextToken();
    if (levels.back().isObject) {
        if (token == ',') {
            token = nextToken();
            if (token == '}')
                return fail(QJsonParseError::MissingObject);
            if (token == '"')
                return readKey();
        }
        if (token != '}')
            return fail(QJsonParseError::UnterminatedObject);
        return closeLevel();
    }
    if (token == ']')
        return closeLevel();
    if (token != ',')
        return fail(eatSpace() ? QJsonParseError::MissingValueSeparator : QJsonParseError::UnterminatedArray);
    if (!eatSpace())
        return fail(QJsonParseError::UnterminatedArray);
    valuePending = true;
    return true;
}

bool JsonKeyWalk::closeLevel()
{
    --nesting;
    const Level level = levels.back();
    levels.pop_back();
    valuePending = false;
    if (level.isObject) {
        findRepeat(level.firstKey);
        keys += int(openKeys.size() - level.firstKey);
        openKeys.resize(level.firstKey);
    }
    return true;
}

bool JsonKeyWalk::readValue()
{
    valuePending = false;
    switch (data[position++]) {
    case 'n':
        return readLiteral("ull");
    case 't':
        return readLiteral("rue");
    case 'f':
        return readLiteral("alse");
    case '"':
        return readString();
    case '[':
        return openArray();
    case '{':
        return openObject();
    case ',':
        return fail(QJsonParseError::IllegalValue);
    case ']':
    case '}':
        return fail(QJsonParseError::MissingObject);
    default:
        --position;
        return readNumber();
    }
}

bool JsonKeyWalk::readLiteral(const char *rest)
{
    // Qt's reader wants one byte more than the literal's rest before it looks.
    const int length = int(std::strlen(rest));
    if (size - position < length + 1)
        return fail(QJsonParseError::IllegalValue);
    for (int i = 0; i < length; ++i) {
        if (data[position++] != rest[i])
            return fail(QJsonParseError::IllegalValue);
    }
    return true;
}

bool JsonKeyWalk::readNumber()
{
    const int start = position;
    bool isInteger = true;
    if (position < size && data[position] == '-')
        ++position;
    if (position < size && data[position] == '0') {
        ++position;
    } else {
        while (position < size && isDigit(data[position]))
            ++position;
    }
    if (position < size && data[position] == '.') {
        isInteger = false;
        ++position;
        while (position < size && isDigit(data[position]))
            ++position;
    }
    if (position < size && (data[position] == 'e' || data[position] == 'E')) {
        isInteger = false;
        ++position;
        if (position < size && (data[position] == '-' || data[position] == '+'))
            ++position;
        while (position < size && isDigit(data[position]))
            ++position;
    }
    if (position >= size)
        return fail(QJsonParseError::TerminationByNumber);
    // The conversions Qt's reader uses decide which of the loosely scanned numbers it takes.
    const QByteArray number = QByteArray::fromRawData(data + start, position - start);
    bool ok = false;
    if (isInteger)
        number.toLongLong(&ok);
    if (!ok)
        number.toDouble(&ok);
    return ok || fail(QJsonParseError::IllegalNumber);
}

// A string whose opening quote was just passed. Qt's reader reads it once for UTF-8 up to the first escape, and
// again from its start when it holds one; each pass gives up at its own place.
bool JsonKeyWalk::readString()
{
    const int start = position;
    bool escaped = false;
    while (position < size && data[position] != '"') {
        if (data[position] == '\\') {
            escaped = true;
            break;
        }
        if (!readUtf8Character())
            return fail(QJsonParseError::IllegalUTF8String);
    }
    if (++position >= size)
        return fail(QJsonParseError::UnterminatedString);
    if (!escaped)
        return true;
    position = start;
    while (position < size && data[position] != '"') {
        if (data[position] == '\\') {
            if (!readEscape())
                return fail(QJsonParseError::IllegalEscapeSequence);
        } else if (!readUtf8Character()) {
            return fail(QJsonParseError::IllegalUTF8String);
        }
    }
    if (++position >= size)
        return fail(QJsonParseError::UnterminatedString);
    return true;
}

bool JsonKeyWalk::readUtf8Character()
{
    uint point = 0;
    const int length = utf8Character(data + position, data + size, &point);
    position += length;
    return length > 0;
}

// Qt's reader takes any byte after a backslash; only a cut or malformed \u escape is refused.
bool JsonKeyWalk::readEscape()
{
    if (++position >= size)
        return false;
    if (data[position++] != 'u')
        return true;
    if (position > size - 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (hexDigit(data[position]) < 0)
            return false;
        ++position;
    }
    return true;
}

// Qt's reader sorts a finished object's keys and drops all but the last of those it compares equal, and with them
// their values for good. Its comparison is not one equality: UTF-8 keys equal as C strings, UTF-16 keys equal unit by
// unit, and a UTF-8 and a UTF-16 key equal by code points. Each is looked for in a sort of its own.
void JsonKeyWalk::findRepeat(size_t firstKey)
{
    const KeyIterator begin = openKeys.begin() + std::ptrdiff_t(firstKey);
    const KeyIterator end = openKeys.end();
    if (end - begin < 2)
        return;
    const KeyIterator utf16Begin
        = std::partition(begin, end, [this](int quote) { return !StoredKey(text, quote).isUtf16(); });
    Repeat found;
    findEqualNeighbours(text, begin, utf16Begin, StoredKey::compareUtf8, &found);
    findEqualNeighbours(text, utf16Begin, end, StoredKey::compareUtf16, &found);
    if (begin != utf16Begin && utf16Begin != end) {
        sortKeys(text, begin, end, StoredKey::compareCodePoints);
        // Within a run of keys of equal code points, the earliest UTF-8 and the earliest UTF-16 key are a
        // repeat.
        for (KeyIterator run = begin; run != end;) {
            const StoredKey first(text, *run);
            int utf8 = -1;
            int utf16 = -1;
            KeyIterator next = run;
            for (; next != end && StoredKey::compareCodePoints(first, StoredKey(text, *next)) == 0; ++next) {
                int &earliest = StoredKey(text, *next).isUtf16() ? utf16 : utf8;
                if (earliest < 0)
                    earliest = *next;
            }
            if (utf8 >= 0 && utf16 >= 0)
                found.consider(utf8, utf16);
            run = next;
        }
    }
    repeat = found.later;
    repeated = found.earlier;
}
