#include "FileSizeLimit.h"

#include <cstdlib>

FileSizeLimit::FileSizeLimit(off_t bytes)
{
    SignalAction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::getrlimit(RLIMIT_FSIZE, &m_saved) != 0 || ::sigaction(SIGXFSZ, &ignore, &m_savedAction) != 0)
        return;
    m_saveValid = true;
    rlimit limit = m_saved;
    limit.rlim_cur = rlim_t(bytes);
    m_ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (!m_saveValid)
        return;
    // The rest of the run writes files again; a test that cannot lift the limit must not go on.
    if (::setrlimit(RLIMIT_FSIZE, &m_saved) != 0 || ::sigaction(SIGXFSZ, &m_savedAction, nullptr) != 0)
        std::abort();
}
