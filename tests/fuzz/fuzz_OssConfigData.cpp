// The credential answers: what passes the checks becomes a storage client, its key id and token request headers, and
// an upload answer's selection settings come back from the settings file as they were stored.
#include "FuzzSupport.h"
#include "JsonAnswer.h"
#include "OssConfigData.h"
#include "PlistFormat.h"

#include <QBuffer>

namespace {

// Writes both fields to a property list in memory and reads them back through a second buffer; a
// field that is absent or no string goes in as empty text.
void storedAsSent(const QJsonObject &data)
{
    QSettings::SettingsMap written;
    for (const char *field : { "FileExts", "FileNameRegex" })
        written.insert(QLatin1String(field), data.value(QLatin1String(field)).toString());
    QByteArray file;
    QBuffer out(&file);
    out.open(QIODevice::WriteOnly);
    FUZZ_EXPECT(PlistFormat::write(out, written));
    out.close();
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    QSettings::SettingsMap read;
    FUZZ_EXPECT(PlistFormat::read(in, read));
    // Compared as text, since a value the XML cannot hold as text comes back as bytes.
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        FUZZ_EXPECT(read.value(it.key()).toString() == it.value().toString());
}

bool fitsHeader(const QString &value)
{
    for (const QChar c : value) {
        // A CR or LF would end a header line early. Tab (0x09) fails too, while a space (0x20) and
        // anything above 0x7f pass.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// A refused reply is no finding; only what validation accepts, as left in data, must hold the
// properties below.
void check(const QJsonObject &reply, const char *label, bool requireRootPath)
{
    QJsonObject data;
    if (!OssDownload::validateOssConfigData(reply, QLatin1String(label), requireRootPath, data))
        return;
    FUZZ_EXPECT(fitsHeader(data.value(QStringLiteral("AccessKeyID")).toString()));
    FUZZ_EXPECT(fitsHeader(data.value(QStringLiteral("SecurityToken")).toString()));
    FUZZ_EXPECT(!data.value(QStringLiteral("Endpoint")).toString().trimmed().isEmpty());
    FUZZ_EXPECT(OssDownload::wholeNumber(data.value(QStringLiteral("Expire")), -1) >= 0);
    FUZZ_EXPECT(!requireRootPath || !data.value(QStringLiteral("RootPath")).toString().trimmed().isEmpty());
    if (requireRootPath)
        storedAsSent(data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    QJsonObject reply;
    int offset = 0;
    if (!JsonAnswer::read(FuzzSupport::bytes(data, size), &reply, &offset))
        return 0;
    // The same reply is tried under both rules: only the first demands a RootPath and stores the
    // selection settings, so a reply refused there can still be checked by the second.
    check(reply, "Upload config", true);
    check(reply, "Original download config", false);
    return 0;
}
