#include "UrlOpener.h"

#include <QDesktopServices>

namespace {

std::function<bool(const QUrl &)> &opener()
{
    static std::function<bool(const QUrl &)> value;
    return value;
}

} // namespace

bool UrlOpener::open(const QUrl &url)
{
    if (opener())
        return opener()(url);
    return QDesktopServices::openUrl(url);
}

void UrlOpener::setOpenerForTesting(std::function<bool(const QUrl &)> value)
{
    opener() = std::move(value);
}
