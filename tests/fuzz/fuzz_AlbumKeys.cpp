// The album list: an album's id and code become settings keys and its folder name a value, and what the picker
// takes must come back from the settings file unchanged.
#include "FuzzSupport.h"
#include "JsonAnswer.h"
#include "PlistFormat.h"
#include "SettingsStore.h"

#include <QBuffer>
#include <QJsonArray>

namespace {

void roundTrip(const QString &id, const QString &code, const QString &folderName)
{
    QSettings::SettingsMap written;
    written.insert(SettingsStore::albumKey(code, "ID"), id);
    written.insert(SettingsStore::albumKey(id, "code"), code);
    written.insert(SettingsStore::albumKey(code, "foldername"), folderName);
    QByteArray file;
    QBuffer out(&file);
    out.open(QIODevice::WriteOnly);
    FUZZ_EXPECT(PlistFormat::write(out, written));
    out.close();
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    QSettings::SettingsMap read;
    FUZZ_EXPECT(PlistFormat::read(in, read));
    FUZZ_EXPECT(read.keys() == written.keys());
    FUZZ_EXPECT(read.value(SettingsStore::albumKey(code, "ID")) == id);
    FUZZ_EXPECT(read.value(SettingsStore::albumKey(id, "code")) == code);
    // A folder name the XML cannot hold as text comes back as its bytes, read as the same text.
    FUZZ_EXPECT(read.value(SettingsStore::albumKey(code, "foldername")).toString() == folderName);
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
        const QString folderName = album.toObject().value(QStringLiteral("FolderName")).toString();
        if (SettingsStore::isKeySegment(id) && SettingsStore::isKeySegment(code)
            && SettingsStore::isStorableText(folderName))
            roundTrip(id, code, folderName);
    }
    return 0;
}
