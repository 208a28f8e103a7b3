#pragma once

#include <QString>
#include <sys/types.h>

// Permission bits do not hold root back, so a test that needs a file the program may not read or write runs
// that part under an ordinary user id when the suite itself runs as root. The folder (and what is in it) is
// handed to that user first; the effective ids switch back when the object dies.
class OrdinaryUser
{
public:
    explicit OrdinaryUser(const QString &folder);
    ~OrdinaryUser();

    OrdinaryUser(const OrdinaryUser &) = delete;
    OrdinaryUser &operator=(const OrdinaryUser &) = delete;

    bool ok() const { return m_ok; }

private:
    bool m_switched = false;
    bool m_ok = true;
};
