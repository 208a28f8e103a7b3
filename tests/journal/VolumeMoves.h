#pragma once

#include "ExclusiveRename.h"

#include <QMetaType>

#include <cerrno>

// How the volume answers the ways of moving a name while the object lives (ExclusiveRename's steps).
class VolumeMoves
{
public:
    enum Kind
    {
        Offered, // every way works
        WithoutLinks, // exFAT's answers: no exclusive rename, no hard link, a plain rename
        Refused, // no way moves the file
    };

    explicit VolumeMoves(Kind kind)
    {
        ExclusiveRename::setFaultHookForTesting([kind](ExclusiveRename::Step step) {
            if (kind == Refused)
                return EACCES;
            if (kind == WithoutLinks && step == ExclusiveRename::Step::ExclusiveRename)
                return EINVAL;
            if (kind == WithoutLinks && step == ExclusiveRename::Step::Link)
                return EPERM;
            return 0;
        });
    }
    ~VolumeMoves() { ExclusiveRename::setFaultHookForTesting({}); }

    VolumeMoves(const VolumeMoves &) = delete;
    VolumeMoves &operator=(const VolumeMoves &) = delete;
};

Q_DECLARE_METATYPE(VolumeMoves::Kind)
