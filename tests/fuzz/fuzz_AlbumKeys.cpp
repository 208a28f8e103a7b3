// The album list: an album's id and code become settings keys, and what the picker takes must come back from the
// settings file unchanged.
#include "FuzzSupport.h"
#include "JsonAnswer.h"
#include "PlistFormat.h"
#include "SettingsStore.h"

#include <QBuffer>
#include <QJsonArray>

namespace {

void roundTrip(const QString &id, const QString &code)
{
    QSettings::SettingsMap written;
    written.insert(SettingsStore::albumKey(code, "ID"), id);
    written.insert(SettingsStore::albumKey(id, "code"), code);
    QByteArray file;
    QBuffer out(&file);
    out.open(QIODevice::WriteOnly);
    FUZZ_EXPECT(PlistFormat::write(out, written));
    out.close();
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    QSettings::SettingsMap read;
    FUZZ_EXPECT(PlistFormat::read(in, read));
    FUZZ_EXPECT(read == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    QJsonObject reply;
    int offset = 0;
    if (!JsonAnswer::read(FuzzSupport::bytes(data, size), &reply, &offset))
        return 0;
    for (const QJsonValue &album : reply.value(QStringLiteral("Data")).toArray()) {
        const QString id = album.toObject().value(QStringLiteral("ID")).toString();
        const QString code = album.toObject().value(QStringLiteral("Code")).toString();
        if (SettingsStore::isKeySegment(id) && SettingsStore::isKeySegment(code))
            roundTrip(id, code);
    }
    return 0;
}
