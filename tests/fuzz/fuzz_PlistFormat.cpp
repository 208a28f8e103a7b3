// The settings file as it is read at every start: whatever it holds, what is read from it can be written and read
// again.
#include "FuzzSupport.h"
#include "PlistFormat.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    QByteArray file = FuzzSupport::bytes(data, size);
    QBuffer in(&file);
    in.open(QIODevice::ReadOnly);
    QSettings::SettingsMap map;
    if (!PlistFormat::read(in, map))
        return 0;
    QByteArray rewritten;
    QBuffer out(&rewritten);
    out.open(QIODevice::WriteOnly);
    FUZZ_EXPECT(PlistFormat::write(out, map));
    out.close();
    QBuffer again(&rewritten);
    again.open(QIODevice::ReadOnly);
    QSettings::SettingsMap reread;
    FUZZ_EXPECT(PlistFormat::read(again, reread));
    FUZZ_EXPECT(reread.keys() == map.keys());
    return 0;
}
