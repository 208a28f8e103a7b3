// The upload credentials' file-name pattern, searched in the retouched folder's file names: the input is the
// pattern, a NUL, then the name.
#include "FuzzSupport.h"
#include "UploadSelection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QByteArray input = FuzzSupport::bytes(data, size);
    const int split = input.indexOf('\0');
    const QString pattern = QString::fromUtf8(split < 0 ? input : input.left(split));
    const QString name = split < 0 ? QStringLiteral("AB12_0001.jpg") : QString::fromUtf8(input.mid(split + 1));
    const UploadSelection selection(QStringLiteral(".jpg"), pattern, 0, 1, { QStringLiteral("AB12") });
    const bool matches = selection.nameMatches(name);
    FUZZ_EXPECT(!matches || name.size() <= UploadSelection::maxNameLength);
    return 0;
}
