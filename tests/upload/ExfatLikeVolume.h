#pragma once

#include "ExclusiveRename.h"

#include <cerrno>

// While it lives, every move of a name meets what an exFAT volume answers under Linux's exfat-fuse: the exclusive
// rename is refused with EINVAL and a new link with EPERM; looking a name up and a plain rename work.
class ExfatLikeVolume
{
public:
    ExfatLikeVolume() { ExclusiveRename::setFaultHookForTesting(&fault); }
    ~ExfatLikeVolume() { ExclusiveRename::setFaultHookForTesting({}); }
    ExfatLikeVolume(const ExfatLikeVolume &) = delete;
    ExfatLikeVolume &operator=(const ExfatLikeVolume &) = delete;

    static int fault(ExclusiveRename::Step step)
    {
        if (step == ExclusiveRename::Step::ExclusiveRename)
            return EINVAL;
        return step == ExclusiveRename::Step::Link ? EPERM : 0;
    }
};
