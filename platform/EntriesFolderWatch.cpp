#include "EntriesFolderWatch.h"

#include <QFileSystemWatcher>

EntriesFolderWatch::EntriesFolderWatch(QObject *parent)
    : FolderWatch(parent)
    , m_watcher(new QFileSystemWatcher(this))
{
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &EntriesFolderWatch::entriesChanged);
}

bool EntriesFolderWatch::watch(const QString &folder)
{
    unwatch();
    const FileIdentity identity = FileIdentity::of(folder);
    if (!identity.exists() || !m_watcher->addPath(folder))
        return false;
    m_folder = folder;
    m_identity = identity;
    return true;
}

void EntriesFolderWatch::unwatch()
{
    if (!m_folder.isEmpty())
        m_watcher->removePath(m_folder);
    m_folder.clear();
    m_identity = FileIdentity();
    m_changed = false;
}

bool EntriesFolderWatch::watching()
{
    // Qt drops the path of a folder that went away.
    return !m_folder.isEmpty() && m_watcher->directories().contains(m_folder)
        && FileIdentity::of(m_folder).sameFile(m_identity);
}

FolderWatch::Changes EntriesFolderWatch::takeChanges()
{
    Changes changes;
    changes.unnamed = m_changed;
    m_changed = false;
    return changes;
}

void EntriesFolderWatch::entriesChanged()
{
    if (m_changed)
        return;
    m_changed = true;
    emit changesWaiting();
}
