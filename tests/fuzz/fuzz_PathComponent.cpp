// Names from the service that become path components: a name that passes is one level inside the download root,
// whatever Qt might read into it.
#include "DownloadPlanning.h"
#include "FuzzSupport.h"
#include "PathComponent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QString name = FuzzSupport::text(data, size);
    const QString root = QStringLiteral("/data/root");
    const QString reduced = reducedFileName(name);
    printableName(name);
    if (isSinglePathComponent(name)) {
        FUZZ_EXPECT(liesInsideRoot(root, root + QLatin1Char('/') + name));
        FUZZ_EXPECT(liesInsideRoot(root, root + QLatin1Char('/') + name + QStringLiteral("/原图")));
    }
    if (isSinglePathComponent(reduced))
        FUZZ_EXPECT(liesInsideRoot(root, root + QStringLiteral("/Album/") + reduced));
    liesInsideRoot(root, name);
    return 0;
}
