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
    // of its objects as Qt's reader compares keys. errorOffset gets the offset in the body where the reading failed:
    // for a repeated key, its opening quote.
    static bool read(const QByteArray &body, QJsonObject *object, int *errorOffset);
};
