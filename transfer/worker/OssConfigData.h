#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The "Data" object of a credential answer (OssConfigData): the temporary storage credential, and for uploads
// the key prefix and the file-selection settings that come with it.
namespace OssDownload {

// Copies the answer's "Data" into data whenever it is an object, then checks the fields a source is built from, and
// for an upload answer (requireRootPath) those it stores. A failed check is logged under label with the field's
// name, never its value.
bool validateOssConfigData(const QJsonObject &reply, const QString &label, bool requireRootPath, QJsonObject &data);

// A JSON number that is a whole number in the 32-bit range, else fallback.
int wholeNumber(const QJsonValue &value, int fallback);

} // namespace OssDownload
