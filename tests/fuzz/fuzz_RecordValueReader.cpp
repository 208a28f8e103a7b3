// A journal record's value in the stream format: what the reader takes must be what Qt's stream writes for it.
#include "FuzzSupport.h"
#include "RecordValueReader.h"

#include <QDataStream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QByteArray bytes = FuzzSupport::bytes(data, size);
    QVariant value;
    if (!RecordValueReader::read(bytes, &value))
        return 0;
    QByteArray written;
    QDataStream stream(&written, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    stream << value;
    QVariant again;
    FUZZ_EXPECT(RecordValueReader::read(written, &again));
    FUZZ_EXPECT(again.userType() == value.userType());
    FUZZ_EXPECT(written.size() == bytes.size());
    return 0;
}
