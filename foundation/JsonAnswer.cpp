#include "JsonAnswer.h"

#include "JsonKeyWalk.h"

#include <QJsonDocument>

bool JsonAnswer::read(const QByteArray &body, QJsonObject *object, int *errorOffset)
{
    const JsonKeyWalk keys(body);
    if (keys.repeatOffset() >= 0) {
        *errorOffset = keys.repeatOffset();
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
