#include "OrdinaryUser.h"

#include <QDirIterator>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

OrdinaryUser::OrdinaryUser(const QString &folder)
{
    if (geteuid() != 0)
        return;
    const passwd *user = getpwnam("nobody");
    if (!user) {
        m_ok = false;
        return;
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    m_ok = ::chown(QFile::encodeName(folder).constData(), uid, gid) == 0;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        m_ok = ::lchown(QFile::encodeName(it.next()).constData(), uid, gid) == 0 && m_ok;
    m_ok = m_ok && ::setegid(gid) == 0 && ::seteuid(uid) == 0;
    m_switched = true;
}

OrdinaryUser::~OrdinaryUser()
{
    if (!m_switched)
        return;
    if (::seteuid(0) != 0 || ::setegid(0) != 0)
        qFatal("could not return to the test's own user id");
}
