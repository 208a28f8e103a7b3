#pragma once

#include <QString>

#include <memory>

// A file-name pattern from the service, written for QRegExp (Qt 5, RegExp syntax, case-sensitive), searched for in
// file names with QRegExp's meaning at a bounded cost: the service's pattern reaches every file of every batch, and
// QRegExp lets one pattern of a thousand characters hold a single name for seconds.
//
// The pattern is read by QRegExp's rules into the automaton QRegExp builds from it and searched as QRegExp searches
// it, but with a bound on the work one name may cost (NamePatternAutomaton). A name the bound leaves unsettled
// counts as not matching, told once per pattern in the log; so does every name for a pattern whose automaton
// would exceed its size bound.
class NamePattern
{
public:
    explicit NamePattern(const QString &pattern = QString());

    // Whether the pattern can be used: QRegExp takes it, and it is not one of the patterns QRegExp takes but cannot
    // search (told once in the log when not).
    bool isValid() const { return m_code != nullptr; }

    enum class Verdict
    {
        Found,
        NotFound,
        Unsettled
    };
    // Whether the pattern is found somewhere in name (a search, not a whole-name match), or that the bound left it
    // unsettled; never found for an invalid pattern.
    Verdict verdictOn(const QString &name) const;
    // Found, as verdictOn tells it; an unsettled name is told once per pattern and counts as not matching.
    bool foundIn(const QString &name) const;

    // The work one name's search may cost, in transitions examined: some milliseconds at most. A search QRegExp
    // answers at once costs a small part of it.
    static constexpr qint64 searchWork = qint64(1) << 22;

private:
    struct Compiled;
    QString m_pattern;
    std::shared_ptr<const Compiled> m_code;
};
