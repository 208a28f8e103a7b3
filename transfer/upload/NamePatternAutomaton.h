#pragma once

#include "NamePatternSyntax.h"

#include <QString>
#include <QVector>

// The automaton QRegExp (Qt 5, RegExp syntax, case-sensitive) builds from a file-name pattern, built here by the
// same rules and searched the way QRegExp searches it, so that the pattern means to the upload selection exactly
// what it means to QRegExp: the same patterns are refused (NamePatternSyntax), and a name is found by the same
// states, transitions, anchors and captures. Every character or set is one state; a transition carries the anchors
// that must hold where it is taken; a lookahead is an automaton of its own.
//
// Unlike QRegExp's, a search here counts its work and stops at a bound. Without back references every way through
// the automaton is followed at once, for all starting positions in one pass over the name, so its cost grows with
// the name and the automaton, never with the number of ways. With them, what a back reference matches depends on
// which captures QRegExp keeps where two ways meet, and the search follows QRegExp's own, one starting position
// after the other, at the same cost as QRegExp's.
class NamePatternAutomaton
{
public:
    explicit NamePatternAutomaton(const QString &pattern);

    using Refusal = NamePatternSyntax::Refusal;
    Refusal refusal() const { return m_refusal; }
    bool isValid() const { return m_refusal == Refusal::None; }
    // Whether the automaton was built in full: a valid pattern whose automaton would exceed the size bound (its
    // repeats multiply its states) is never searched.
    bool isComplete() const { return !m_engines.isEmpty(); }

    enum class Result
    {
        Found,
        NotFound,
        Unsettled
    };
    // Whether the pattern is found somewhere in subject, as QRegExp::indexIn finds it; Unsettled once the search
    // has used up work (about one unit per transition examined), and for an incomplete automaton.
    Result search(const QString &subject, qint64 work) const;

    // The size bound: beyond it the automaton is not complete.
    static constexpr int maxStates = 20000;
    static constexpr int maxTransitions = 200000;

    struct State
    {
        enum Kind : quint8
        {
            Start,
            Character,
            Set,
            BackReference,
            Final
        };
        Kind kind = Start;
        ushort character = 0;
        int set = -1;
        int reference = 0;
        int atom = 0; // the group or item of the pattern the state belongs to
    };

    // One automaton: the pattern's own, or a lookahead's.
    struct Engine
    {
        QVector<State> states; // 0 is the start, 1 the end
        QVector<NamePatternSyntax::CharacterSet> sets;
        // The transitions of state s are out*[outBegin[s] .. outBegin[s + 1]); outReenter is the atom a transition
        // enters anew (its captures start over), 0 for none.
        QVector<int> outBegin;
        QVector<int> outTo;
        QVector<int> outCondition;
        QVector<int> outReenter;
        // Condition c (1 and up; 0 asks nothing) holds where any of its terms holds; a term holds where all of its
        // anchors hold.
        QVector<QVector<quint32>> conditions;
        QVector<int> lookaheads; // the engine of each lookahead anchor
        QVector<bool> negativeLookahead;
        bool startNeedsCaret = false; // every way out of the start asks for the name's start
        // Captures, for back references: the atoms' tree (a parent's index is below its children's) and the capture
        // each keeps (-1 for none), and the capture each back reference number reads.
        QVector<int> atomParent;
        QVector<int> atomCapture;
        int captureCount = 0;
        QVector<int> referenceCapture;
        bool hasReferences = false;
        bool referencesWithin = false; // in it or in one of its lookaheads
        int shortest = 0; // the length of its shortest match
    };

private:
    struct SearchState;
    Result run(int engine, int base, bool everyStart, bool relaxed, SearchState &state) const;
    Result runWithCaptures(int engine, int start, int base, SearchState &state) const;
    int lookaheadHolds(int engine, int position, bool relaxed, SearchState &state) const;
    int conditionHolds(const Engine &engine, int condition, int position, int base, const int *captureBegin,
        bool relaxed, SearchState &state) const;

    Refusal m_refusal = Refusal::Syntax;
    QVector<Engine> m_engines; // 0 is the pattern's own; none when incomplete
};
