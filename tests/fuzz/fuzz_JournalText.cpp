// The completion journal's INI text as it is read at every batch's start: whatever the file holds, the records
// read from it are written back as a text that reads the same.
#include "FuzzSupport.h"
#include "JournalText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    bool damaged = false;
    const JournalText journal = JournalText::parse(FuzzSupport::bytes(data, size), &damaged);
    const QByteArray text = journal.text();
    bool again = true;
    const JournalText reread = JournalText::parse(text, &again);
    FUZZ_EXPECT(!again);
    FUZZ_EXPECT(reread.text() == text);
    return 0;
}
