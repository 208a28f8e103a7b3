#pragma once

#include <QByteArray>
#include <QJsonObject>

// The body of a service answer as the object it holds. Qt's reader keeps the value of a key an object names twice
// without ever releasing it, so such a body is refused before Qt reads it: no answer the program uses names a key
// twice, and a leak on every such answer is a leak without end.
class JsonAnswer
{
public:
    // The object the body holds; false for a body that is not one JSON object, or one that names a key twice in any
    // of its objects. errorOffset gets the offset in the body where the reading failed.
    static bool read(const QByteArray &body, QJsonObject *object, int *errorOffset);

    // The offset of the first key an object of text names a second time; -1 when there is none. Text that is not
    // JSON gives -1 where the repeat cannot be told: Qt's reader refuses it anyway.
    static int repeatedKeyOffset(const QByteArray &text);
};
