/*
 * Compiles a file-name pattern once and answers searches on names from the compiled form. A
 * refused pattern leaves m_code null, which makes every verdict NotFound. foundIn reduces the
 * three verdicts to yes or no and logs an unsettled pattern once per process, through sets that
 * all instances share under one mutex.
 */
#include "NamePattern.h"

#include "NamePatternAutomaton.h"

#include <QMutex>
#include <QSet>
#include <QtGlobal>

namespace {

// Patterns already told of, each once: refused ones, and those the bound left unsettled on a name.
QMutex toldMutex;
QSet<QString> toldRefused;
QSet<QString> toldUnsettled;

// Lookup and insertion happen under one lock, so of several threads meeting the same pattern
// exactly one gets true and logs it.
bool firstTelling(QSet<QString> *told, const QString &pattern)
{
    QMutexLocker lock(&toldMutex);
    if (told->contains(pattern))
        return false;
    told->insert(pattern);
    return true;
}

} // namespace

struct NamePattern::Compiled
{
    explicit Compiled(const QString &pattern)
        : automaton(pattern)
    { }
    NamePatternAutomaton automaton;
};

NamePattern::NamePattern(const QString &pattern)
    : m_pattern(pattern)
{
    auto code = std::make_shared<const Compiled>(pattern);
    if (code->automaton.isValid()) {
        // Copies of this object share the compiled form, which is const from here on.
        m_code = std::move(code);
        return;
    }
    if (firstTelling(&toldRefused, pattern)) {
        if (code->automaton.refusal() == NamePatternAutomaton::Refusal::ReferenceZero)
            qWarning("Upload file-name pattern of %d characters refers to group 0, which QRegExp cannot search; "
                     "it admits no file",
                int(pattern.size()));
        else
            qWarning("Upload file-name pattern of %d characters is not valid in QRegExp's syntax; it admits no file",
                int(pattern.size()));
    }
}

NamePattern::Verdict NamePattern::verdictOn(const QString &name) const
{
    if (!m_code)
        return Verdict::NotFound;
    switch (m_code->automaton.search(name, searchWork)) {
    case NamePatternAutomaton::Result::Found:
        return Verdict::Found;
    case NamePatternAutomaton::Result::NotFound:
        return Verdict::NotFound;
    case NamePatternAutomaton::Result::Unsettled:
        break;
    }
    return Verdict::Unsettled;
}

bool NamePattern::foundIn(const QString &name) const
{
    const Verdict verdict = verdictOn(name);
    // The order matters: a settled verdict returns before firstTelling can record the pattern. An
    // unsettled one already told also returns here, as false.
    if (verdict != Verdict::Unsettled || !firstTelling(&toldUnsettled, m_pattern))
        return verdict == Verdict::Found;
    // Unsettled implies that m_code is set. An automaton beyond its size bound was emptied when
    // built, so it leaves every name unsettled, whatever the name; otherwise this name used up
    // searchWork.
    if (m_code->automaton.isComplete())
        qWarning("Upload file-name pattern of %d characters needs more work than allowed on a name of %d "
                 "characters; names it cannot settle count as not matching",
            int(m_pattern.size()), int(name.size()));
    else
        qWarning("Upload file-name pattern of %d characters repeats its parts beyond %d states or %d transitions; "
                 "it admits no file",
            int(m_pattern.size()), NamePatternAutomaton::maxStates, NamePatternAutomaton::maxTransitions);
    return false;
}
