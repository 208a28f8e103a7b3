#pragma once

#include <QString>
#include <functional>

class QWidget;

// The desktop's dialog for choosing a folder.
class FolderChooser
{
public:
    // The chosen folder, or the empty text when the user cancelled.
    static QString chooseFolder(QWidget *parent, const QString &caption, const QString &startFolder);

    // Tests answer here instead of a modal dialog; an empty function restores the dialog.
    using Chooser = std::function<QString(QWidget *parent, const QString &caption, const QString &startFolder)>;
    static void setChooserForTesting(Chooser chooser);
};
