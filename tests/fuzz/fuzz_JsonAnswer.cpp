// The service's answers: every body the service client reads goes through here before anything else sees it.
#include "FuzzSupport.h"
#include "JsonAnswer.h"
#include "PostJsonRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QByteArray body = FuzzSupport::bytes(data, size);
    QJsonObject object;
    int offset = -1;
    const bool read = JsonAnswer::read(body, &object, &offset);
    FUZZ_EXPECT(offset >= 0);
    FUZZ_EXPECT(read || object.isEmpty());
    int code = 0;
    if (read)
        PostJsonRequest::wholeNumber(object.value(QStringLiteral("Code")), &code);
    return 0;
}
