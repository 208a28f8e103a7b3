#pragma once

#include <QChar>
#include <QPair>
#include <QString>
#include <QVector>

// A file-name pattern read by QRegExp's grammar (Qt 5, RegExp syntax): the patterns it refuses, and the tree of the
// ones it takes, in the order QRegExp's parser meets their parts. Escapes, sets, intervals, back reference numbers
// and lookaheads mean what they mean there, down to its limits (13 lookaheads and back references up to 14 per
// automaton, counts up to 1,024).
class NamePatternSyntax
{
public:
    explicit NamePatternSyntax(const QString &pattern);

    enum class Refusal
    {
        None,
        // QRegExp refuses the pattern.
        Syntax,
        // A back reference whose number QRegExp reads as 0 (its digits wrap around at 65,536): QRegExp takes the
        // pattern and then reads outside its own tables, which ends the program.
        ReferenceZero,
    };
    Refusal refusal() const { return m_refusal; }

    // An anchor, as a bit of a condition: the four of the syntax, then one per lookahead of an automaton.
    static constexpr quint32 Dollar = 1;
    static constexpr quint32 Caret = 2;
    static constexpr quint32 Word = 4;
    static constexpr quint32 NonWord = 8;
    static constexpr quint32 FirstLookahead = 16;
    static constexpr int maxLookaheads = 13;
    static constexpr int maxReference = 14;
    // The largest count of an interval is 1,024; this one stands for "no upper bound".
    static constexpr int Unbounded = 1025;

    // One character set ("[...]", ".", "\d" and the like): QRegExp's categories and ranges.
    struct CharacterSet
    {
        bool negative = false;
        quint32 categories = 0; // bit QChar::Category
        QVector<QPair<ushort, ushort>> ranges;
        bool contains(QChar c) const;
    };

    struct Node
    {
        enum Kind
        {
            Character,
            Set,
            Anchor,
            Lookahead,
            Group,
            Reference,
            Sequence,
            Alternation,
            Repeat
        };
        Kind kind = Sequence;
        ushort character = 0;
        CharacterSet set;
        quint32 anchor = 0;
        bool negative = false; // a lookahead's
        bool capturing = false; // a group's
        int reference = 0;
        int least = 0; // a repeat's
        int most = 0;
        // A sequence's factors, an alternation's terms; a group's, a lookahead's or a repeat's one part.
        QVector<int> children;
    };
    // Only for a pattern QRegExp takes.
    const QVector<Node> &nodes() const { return m_nodes; }
    int root() const { return m_root; }

private:
    Refusal m_refusal = Refusal::Syntax;
    QVector<Node> m_nodes;
    int m_root = 0;
};
