#pragma once

#include <functional>

// Whether any process holds a file open for writing. An editor that stalls in the middle of an export (a large file,
// a slow drive) leaves its file quiet for seconds while it still means to write the rest: no look at the file's size
// or times can tell that pause from the end, but the system knows who has the file open.
//
// The answer is "unknown" wherever the system cannot vouch for every writer, never "no writer" on a guess: on a
// network share or a user-space file system of another machine's files, a writer elsewhere is out of sight.
class OpenWriters
{
public:
    enum class Answer
    {
        // Nothing holds the file open for writing, as far as this system sees every writer of its volume.
        None,
        // Some process holds it open for writing (or opened it so while it was asked).
        Some,
        // The system cannot tell.
        Unknown
    };

    // Asks about the file open as fd, which must be open for reading only. On Linux the file is held for an instant
    // under a read lease, which the system grants only while nobody has the file open for writing; a writer that
    // opens it in that instant waits for the lease to be let go, and is counted.
    static Answer of(int fd);

    // Called with fd while the lease is held (Linux); lets a test open the file for writing at that very moment. An
    // empty hook removes it.
    static void setHoldHookForTesting(std::function<void(int fd)> hook);
};
