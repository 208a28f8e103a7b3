#pragma once

#include "FileIdentity.h"
#include "FolderWatch.h"

class QFileSystemWatcher;

// The folder watch of every system: Qt's watch of the folder itself, which tells that its entries changed, not which,
// and nothing of writes into its files.
class EntriesFolderWatch : public FolderWatch
{
    Q_OBJECT
public:
    explicit EntriesFolderWatch(QObject *parent);

    bool watch(const QString &folder) override;
    void unwatch() override;
    bool watching() override;
    Changes takeChanges() override;

private:
    void entriesChanged();

    QFileSystemWatcher *m_watcher = nullptr;
    QString m_folder;
    // Qt's watch of a folder follows the folder when it is renamed; its name then leads elsewhere, or nowhere.
    FileIdentity m_identity;
    bool m_changed = false;
};
