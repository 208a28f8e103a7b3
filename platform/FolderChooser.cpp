#include "FolderChooser.h"

#include <QFileDialog>

namespace {

FolderChooser::Chooser &chooser()
{
    static FolderChooser::Chooser value;
    return value;
}

} // namespace

QString FolderChooser::chooseFolder(QWidget *parent, const QString &caption, const QString &startFolder)
{
    if (chooser())
        return chooser()(parent, caption, startFolder);
    return QFileDialog::getExistingDirectory(parent, caption, startFolder, QFileDialog::ShowDirsOnly);
}

void FolderChooser::setChooserForTesting(Chooser value)
{
    chooser() = std::move(value);
}
