// The settings file as it is read at every start: whatever it holds, what is read from it can be written and read
// again. A key the file's text cannot carry (one read from a file in another encoding, say) is left out of the
// written file, as the writer says in the log; nothing is added.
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
    for (auto it = reread.cbegin(); it != reread.cend(); ++it)
        FUZZ_EXPECT(map.contains(it.key()));
    return 0;
}
