#pragma once

#include <QString>

#include <memory>

// A file-name pattern from the service, written in QRegExp's syntax, searched for in file names at a bounded cost:
// the service's pattern reaches every file of every batch, and QRegExp's backtracking lets one pattern of a
// thousand characters hold a single name for seconds. The pattern is carried over into PCRE2's syntax construct
// by construct and matched with a limit on the matcher's steps; a name on which a large pattern reaches the limit
// counts as not matching, told once per pattern in the log.
class NamePattern
{
public:
    explicit NamePattern(const QString &pattern = QString());

    // Whether the pattern can be used: its syntax is QRegExp's and the engine took it.
    bool isValid() const { return m_code != nullptr; }
    // Whether the pattern is found somewhere in name (a search, not a whole-name match); never for an invalid one.
    bool foundIn(const QString &name) const;

    // The matcher's steps on one name (PCRE2's match limit) for a short pattern without groups, far more than a
    // sensible pattern needs; a long pattern, or one with groups kept for back references, gets fewer, so that no
    // name costs more than about a millisecond. A small pattern that runs out of them is settled by the engine's
    // automaton instead.
    static constexpr qint64 matchSteps = 5000;

private:
    struct Compiled;
    QString m_pattern;
    std::shared_ptr<const Compiled> m_code;
};
