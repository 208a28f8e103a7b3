#pragma once

#include <QString>
#include <functional>

class QObject;

// Shows a file in the desktop's file manager. The file itself is never opened: a downloaded picture must not
// be handed to whatever program happens to be registered for its type.
class FileRevealer
{
public:
    // Asks the file manager to show and select the file, or opens its folder when no file manager offers that.
    // The file manager answers later, so failed may run after reveal has returned: it runs once neither could be
    // asked, and never after context is gone.
    static void reveal(const QString &path, QObject *context, std::function<void()> failed);

    // Tests see what would be revealed instead of starting a file manager (false: it could not be revealed); an
    // empty function restores the desktop.
    static void setRevealerForTesting(std::function<bool(const QString &path)> revealer);
};
