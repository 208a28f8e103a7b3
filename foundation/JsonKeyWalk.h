#pragma once

#include <QByteArray>
#include <QJsonParseError>

#include <deque>
#include <vector>

// The keys of JSON text as Qt's reader takes them, found by a walk along the reader: the same grammar, the same
// decoding of escapes, the same comparison of keys, the same places to give up and the same nesting limit. Qt's
// reader keeps for good the values of keys it takes for one, so a repeat must be found as it would find it.
// The walk keeps its levels and the keys of the objects still open on lists of its own, never on the call stack: a key
// (four bytes of text at least, "":0) costs four bytes, in blocks that grow without copying.
class JsonKeyWalk
{
public:
    explicit JsonKeyWalk(const QByteArray &text);

    // The opening quote of the first key found that an object names a second time as Qt compares keys, and that of
    // the key it repeats; -1 when no object the reader would finish names a key twice. The walk stops there.
    int repeatOffset() const { return repeat; }
    int repeatedOffset() const { return repeated; }
    // The keys of every object the walk finished.
    int keyCount() const { return keys; }
    // Where and why Qt's reader gives up on the text (NoError and 0 when it reads it whole); known only when no key
    // is repeated.
    QJsonParseError::ParseError error() const { return parseError; }
    int errorOffset() const { return parseErrorOffset; }

private:
    struct Level
    {
        bool isObject = false;
        size_t firstKey = 0;
    };
    using KeyIterator = std::deque<int>::iterator;

    bool fail(QJsonParseError::ParseError error);
    bool eatSpace();
    char nextToken();
    bool openArray();
    bool openObject();
    bool readKey();
    bool continueLevel();
    bool closeLevel();
    bool readValue();
    bool readLiteral(const char *rest);
    bool readNumber();
    bool readString();
    bool readUtf8Character();
    bool readEscape();
    void findRepeat(size_t firstKey);

    const QByteArray &text;
    const char *data;
    int size;
    int position = 0;
    int nesting = 0;
    bool valuePending = false;
    std::vector<Level> levels;
    std::deque<int> openKeys;
    int repeat = -1;
    int repeated = -1;
    int keys = 0;
    QJsonParseError::ParseError parseError = QJsonParseError::NoError;
    int parseErrorOffset = 0;
};
