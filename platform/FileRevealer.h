#pragma once

#include <QString>
#include <functional>

// Shows a file in the desktop's file manager. The file itself is never opened: a downloaded picture must not
// be handed to whatever program happens to be registered for its type.
class FileRevealer
{
public:
    // Asks the file manager to show and select the file, or opens its folder when no file manager offers that.
    // Returns false when neither could be asked.
    static bool reveal(const QString &path);

    // Tests see what would be revealed instead of starting a file manager; an empty function restores the desktop.
    static void setRevealerForTesting(std::function<bool(const QString &path)> revealer);
};
