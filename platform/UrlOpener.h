#pragma once

#include <QUrl>
#include <functional>

// Hands a folder or web address to the desktop's default handler (the file browser for a folder).
class UrlOpener
{
public:
    // False when no handler took it; callers show nothing either way.
    static bool open(const QUrl &url);

    // Tests see what would be opened instead; an empty function restores the desktop.
    static void setOpenerForTesting(std::function<bool(const QUrl &url)> opener);
};
