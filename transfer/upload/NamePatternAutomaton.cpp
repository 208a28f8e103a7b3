#include "NamePatternAutomaton.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

namespace {

using Engine = NamePatternAutomaton::Engine;
using CharacterSet = NamePatternSyntax::CharacterSet;
using Node = NamePatternSyntax::Node;
using State = NamePatternAutomaton::State;

constexpr int Unbounded = NamePatternSyntax::Unbounded;
constexpr int maxReference = NamePatternSyntax::maxReference;
// The terms of one condition, beyond which the automaton is not complete.
constexpr int maxTerms = 256;

// The anchors of a transition's condition, as bits of a term: the pattern's own, then "group n captured nothing",
// which lets a back reference match empty.
constexpr quint32 Dollar = NamePatternSyntax::Dollar;
constexpr quint32 Caret = NamePatternSyntax::Caret;
constexpr quint32 Word = NamePatternSyntax::Word;
constexpr quint32 NonWord = NamePatternSyntax::NonWord;
constexpr quint32 FirstLookahead = NamePatternSyntax::FirstLookahead;
constexpr quint32 ReferenceEmpty(int reference)
{
    return (FirstLookahead << NamePatternSyntax::maxLookaheads) << (reference - 1);
}

// QRegExp's word characters, for "\b" and "\B": letters, numbers, marks and "_".
bool isWord(QChar c)
{
    return c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_');
}

// --- The automaton, built as QRegExp builds it ---------------------------------------------------------------------

// A piece of the automaton: the states a match of it may begin and end with, the conditions for entering and
// leaving through them, and the condition for matching it empty. QRegExp's rules for joining pieces are followed
// to the letter, so that every transition asks for exactly the anchors it asks for there.
struct End
{
    int state;
    int condition;
    bool operator<(const End &other) const { return state < other.state; }
};

struct Fragment
{
    QVector<End> first; // by state; the condition for entering there
    QVector<End> last; // by state; the condition for leaving from there
    int skip = 0;
    int shortest = 0; // the length of its shortest match, as QRegExp counts it
};

// The ends of two pieces, which never share a state.
QVector<End> united(const QVector<End> &a, const QVector<End> &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    QVector<End> result;
    result.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result));
    return result;
}

// Pairs of small numbers as keys: Qt's hash of a 64-bit number folds their halves onto each other.
struct PairHash
{
    size_t operator()(quint64 key) const
    {
        key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ULL;
        key = (key ^ (key >> 27)) * 0x94d049bb133111ebULL;
        return size_t(key ^ (key >> 31));
    }
};

quint64 pairKey(int a, int b)
{
    return (quint64(quint32(a)) << 32) | quint32(b);
}

struct Totals
{
    int states = 0;
    int transitions = 0;
    bool complete = true;
};

// Builds one automaton, as QRegExp's parser does while it reads the pattern: the pattern's factors in the order it
// reads them, a repeated atom once more per further copy its count needs, and an atom per factor for the captures.
class EngineBuilder
{
public:
    EngineBuilder(const QVector<Node> &nodes, QVector<Engine> *engines, Totals *totals)
        : m_nodes(nodes)
        , m_engines(engines)
        , m_totals(totals)
    {
        m_engine.conditions.append(QVector<quint32>()); // condition 0 asks nothing
    }

    // Builds the automaton of root into a new engine and returns its index.
    int build(int root)
    {
        const int index = m_engines->size();
        m_engines->append(Engine());
        const int top = startAtom(false);
        Fragment whole = single(newState(State::Start));
        Fragment end = single(newState(State::Final));
        const Fragment middle = expression(root, true);
        finishAtom(top);
        cat(&whole, middle);
        cat(&whole, end);
        finish();
        m_engine.shortest = middle.shortest;
        m_engine.referencesWithin = m_engine.hasReferences;
        for (int lookahead : qAsConst(m_engine.lookaheads))
            m_engine.referencesWithin = m_engine.referencesWithin || m_engines->at(lookahead).referencesWithin;
        (*m_engines)[index] = std::move(m_engine);
        return index;
    }

private:
    bool full() const { return !m_totals->complete; }

    int startAtom(bool capturing)
    {
        m_engine.atomParent.append(m_atom);
        m_official.append(capturing);
        m_atom = m_engine.atomParent.size() - 1;
        return m_atom;
    }

    void finishAtom(int atom) { m_atom = m_engine.atomParent.at(atom); }

    int newState(State::Kind kind)
    {
        if (++m_totals->states > NamePatternAutomaton::maxStates)
            m_totals->complete = false;
        State state;
        state.kind = kind;
        state.atom = m_atom;
        m_engine.states.append(state);
        m_out.emplace_back();
        m_marked.push_back(0);
        m_existing.push_back(0);
        return m_engine.states.size() - 1;
    }

    static Fragment single(int state, int shortest = 1)
    {
        Fragment fragment;
        fragment.first = { End { state, 0 } };
        fragment.last = fragment.first;
        fragment.shortest = shortest;
        return fragment;
    }

    Fragment expression(int index, bool mayCapture)
    {
        const Node &node = m_nodes.at(index);
        if (node.kind != Node::Alternation)
            return term(index, mayCapture);
        Fragment alternation = term(node.children.first(), mayCapture);
        for (int i = 1; i < node.children.size(); ++i)
            orx(&alternation, term(node.children.at(i), mayCapture));
        return alternation;
    }

    Fragment term(int index, bool mayCapture)
    {
        const Node &node = m_nodes.at(index);
        Fragment sequence;
        for (int i = 0; i < node.children.size() && !full(); ++i) {
            if (i == 0)
                sequence = factor(node.children.at(i), mayCapture);
            else
                cat(&sequence, factor(node.children.at(i), mayCapture));
        }
        return sequence;
    }

    // The atom is built once for the quantifier itself and once more per further copy the count needs, the copies
    // chained in front of it; only the first copy of a group captures, and only its atom starts over when repeated.
    Fragment factor(int index, bool mayCapture)
    {
        const Node &node = m_nodes.at(index);
        const int atomNode = node.kind == Node::Repeat ? node.children.first() : index;
        const int inner = startAtom(mayCapture && m_nodes.at(atomNode).capturing);
        Fragment repeated = atom(atomNode, mayCapture);
        finishAtom(inner);
        if (node.kind != Node::Repeat)
            return repeated;
        if (node.most == Unbounded)
            plus(&repeated, inner);
        else if (node.most == 0)
            repeated = Fragment();
        if (node.least == 0)
            opt(&repeated);
        const int required = node.least == 0 ? 0 : node.least - 1;
        const int optional = node.most == Unbounded ? 0 : node.most - (required + 1);
        Fragment copies;
        for (int i = 0; i < optional && !full(); ++i) {
            Fragment copy = atom(atomNode, false);
            cat(&copy, copies);
            opt(&copy);
            copies = copy;
        }
        for (int i = 0; i < required && !full(); ++i) {
            Fragment copy = atom(atomNode, false);
            cat(&copy, copies);
            copies = copy;
        }
        cat(&copies, repeated);
        return copies;
    }

    Fragment atom(int index, bool mayCapture)
    {
        if (full())
            return Fragment();
        const Node &node = m_nodes.at(index);
        switch (node.kind) {
        case Node::Character: {
            const int state = newState(State::Character);
            m_engine.states[state].character = node.character;
            return single(state);
        }
        case Node::Set: {
            const int state = newState(State::Set);
            m_engine.states[state].set = m_engine.sets.size();
            m_engine.sets.append(node.set);
            return single(state);
        }
        case Node::Anchor:
            return anchor(node.anchor);
        case Node::Lookahead: {
            const int engine = EngineBuilder(m_nodes, m_engines, m_totals).build(node.children.first());
            const int bit = m_engine.lookaheads.size();
            m_engine.lookaheads.append(engine);
            m_engine.negativeLookahead.append(node.negative);
            return anchor(FirstLookahead << bit);
        }
        case Node::Reference: {
            const int state = newState(State::BackReference);
            m_engine.states[state].reference = node.reference;
            m_references = std::max(m_references, node.reference);
            // It matches empty when its group captured nothing.
            Fragment reference = single(state, 0);
            if (node.reference >= 1 && node.reference <= maxReference)
                reference.skip = condition({ ReferenceEmpty(node.reference) });
            return reference;
        }
        case Node::Group:
            return expression(node.children.first(), mayCapture);
        default:
            return Fragment();
        }
    }

    Fragment anchor(quint32 bits)
    {
        Fragment fragment;
        fragment.skip = condition({ bits });
        return fragment;
    }

    // Two pieces are joined once, so every transition between them is new.
    void cat(Fragment *a, const Fragment &b)
    {
        for (const End &from : qAsConst(a->last)) {
            for (const End &to : b.first)
                addTransition(from.state, to.state, both(from.condition, to.condition));
        }
        if (a->shortest == 0) {
            QVector<End> entered = b.first;
            if (a->skip != 0) {
                for (End &to : entered)
                    to.condition = both(to.condition, a->skip);
            }
            a->first = united(a->first, entered);
        }
        if (b.shortest == 0) {
            if (b.skip != 0) {
                for (End &from : a->last)
                    from.condition = both(from.condition, b.skip);
            }
            a->last = united(a->last, b.last);
        } else {
            a->last = b.last;
        }
        a->shortest = std::min(qint64(a->shortest) + b.shortest, qint64(std::numeric_limits<int>::max()));
        a->skip = a->shortest == 0 ? both(a->skip, b.skip) : 0;
    }

    void orx(Fragment *a, const Fragment &b)
    {
        a->first = united(a->first, b.first);
        a->last = united(a->last, b.last);
        if (b.shortest == 0)
            a->skip = a->shortest == 0 ? either(a->skip, b.skip) : b.skip;
        a->shortest = std::min(a->shortest, b.shortest);
    }

    // The atom repeated: its ends lead back to its beginnings. A transition that existed already may now be taken
    // under either condition; one that did not enters a capturing group anew.
    void plus(Fragment *a, int atom)
    {
        for (const End &from : qAsConst(a->last)) {
            ++m_stamp;
            for (int transition : m_out[from.state]) {
                m_marked[m_to.at(transition)] = m_stamp;
                m_existing[m_to.at(transition)] = transition;
            }
            for (const End &to : qAsConst(a->first)) {
                const int condition = both(from.condition, to.condition);
                if (m_marked[to.state] == m_stamp) {
                    const int transition = m_existing[to.state];
                    m_condition[transition] = either(m_condition.at(transition), condition);
                    continue;
                }
                const int created = addTransition(from.state, to.state, condition);
                if (created >= 0 && m_official.at(atom))
                    m_reenter[created] = atom;
            }
        }
    }

    static void opt(Fragment *a)
    {
        a->skip = 0;
        a->shortest = 0;
    }

    // The index of the new transition; -1 once the automaton is full.
    int addTransition(int from, int to, int condition)
    {
        if (full())
            return -1;
        if (++m_totals->transitions > NamePatternAutomaton::maxTransitions) {
            m_totals->complete = false;
            return -1;
        }
        m_out[from].push_back(m_from.size());
        m_from.append(from);
        m_to.append(to);
        m_condition.append(condition);
        m_reenter.append(0);
        return m_from.size() - 1;
    }

    // --- Conditions: any of their terms, each all of its anchors ---

    int condition(QVector<quint32> terms)
    {
        std::sort(terms.begin(), terms.end(), [](quint32 a, quint32 b) {
            const int ca = qPopulationCount(a);
            const int cb = qPopulationCount(b);
            return ca != cb ? ca < cb : a < b;
        });
        // A term that asks for more than another one never decides anything.
        QVector<quint32> kept;
        for (quint32 term : qAsConst(terms)) {
            const bool covered = std::any_of(kept.begin(), kept.end(), [term](quint32 k) { return (k & term) == k; });
            if (!covered)
                kept.append(term);
        }
        if (kept.contains(0u))
            return 0;
        if (kept.size() > maxTerms) {
            m_totals->complete = false;
            return 0;
        }
        const auto found = m_conditionIndex.constFind(kept);
        if (found != m_conditionIndex.constEnd())
            return *found;
        m_engine.conditions.append(kept);
        m_conditionIndex.insert(kept, m_engine.conditions.size() - 1);
        return m_engine.conditions.size() - 1;
    }

    int both(int a, int b)
    {
        if (a == 0 || a == b)
            return b;
        if (b == 0)
            return a;
        const quint64 key = pairKey(std::min(a, b), std::max(a, b));
        const auto found = m_both.find(key);
        if (found != m_both.end())
            return found->second;
        QVector<quint32> terms;
        for (quint32 x : m_engine.conditions.at(a)) {
            for (quint32 y : m_engine.conditions.at(b))
                terms.append(x | y);
        }
        const int result = condition(terms);
        m_both.emplace(key, result);
        return result;
    }

    int either(int a, int b)
    {
        if (a == 0 || b == 0)
            return 0;
        if (a == b)
            return a;
        return condition(m_engine.conditions.at(a) + m_engine.conditions.at(b));
    }

    void finish()
    {
        const int count = m_engine.states.size();
        m_engine.outBegin.fill(0, count + 1);
        for (int from : qAsConst(m_from))
            ++m_engine.outBegin[from + 1];
        for (int s = 0; s < count; ++s)
            m_engine.outBegin[s + 1] += m_engine.outBegin[s];
        m_engine.outTo.resize(m_from.size());
        m_engine.outCondition.resize(m_from.size());
        m_engine.outReenter.resize(m_from.size());
        QVector<int> filled = m_engine.outBegin;
        for (int i = 0; i < m_from.size(); ++i) {
            const int slot = filled[m_from.at(i)]++;
            m_engine.outTo[slot] = m_to.at(i);
            m_engine.outCondition[slot] = m_condition.at(i);
            m_engine.outReenter[slot] = m_reenter.at(i);
        }

        const auto needsCaret = [this](int condition) {
            const QVector<quint32> &terms = m_engine.conditions.at(condition);
            return condition != 0 && std::all_of(terms.begin(), terms.end(), [](quint32 t) { return t & Caret; });
        };
        m_engine.startNeedsCaret = true;
        for (int k = m_engine.outBegin[0]; k < m_engine.outBegin[1]; ++k)
            m_engine.startNeedsCaret = m_engine.startNeedsCaret && needsCaret(m_engine.outCondition.at(k));

        // The captures, numbered in the order of their groups; a reference to a group that does not exist reads a
        // capture of its own that stays empty.
        m_engine.atomCapture.fill(-1, m_engine.atomParent.size());
        for (int atom = 0; atom < m_engine.atomParent.size(); ++atom) {
            if (m_official.at(atom)) {
                m_engine.atomCapture[atom] = m_engine.captureCount++;
                m_engine.referenceCapture.append(m_engine.atomCapture.at(atom));
            }
        }
        while (m_engine.referenceCapture.size() < m_references)
            m_engine.referenceCapture.append(m_engine.captureCount++);
        m_engine.hasReferences = m_references > 0;
    }

    const QVector<Node> &m_nodes;
    QVector<Engine> *m_engines;
    Totals *m_totals;
    Engine m_engine;
    int m_atom = -1;
    QVector<bool> m_official; // per atom: a group that captures
    int m_references = 0; // the largest back reference number
    QVector<int> m_from;
    QVector<int> m_to;
    QVector<int> m_condition;
    QVector<int> m_reenter;
    std::vector<std::vector<int>> m_out; // per state, its transitions
    std::vector<int> m_marked; // per state, for plus: a transition to it exists (by stamp)
    std::vector<int> m_existing; // per state, for plus: that transition
    int m_stamp = 0;
    QHash<QVector<quint32>, int> m_conditionIndex;
    std::unordered_map<quint64, int, PairHash> m_both;
};

constexpr int NoCapture = std::numeric_limits<int>::max();

// QRegExp's preference where two ways reach the same state: the captures that begin earlier, then end later.
bool betterCaptures(int count, const int *begin1, const int *end1, const int *begin2, const int *end2)
{
    for (int i = 0; i < count; ++i) {
        qint64 delta = qint64(begin2[i]) - begin1[i];
        if (delta == 0)
            delta = qint64(end1[i]) - end2[i];
        if (delta != 0)
            return delta > 0;
    }
    return false;
}

} // namespace

NamePatternAutomaton::NamePatternAutomaton(const QString &pattern)
{
    const NamePatternSyntax syntax(pattern);
    m_refusal = syntax.refusal();
    if (m_refusal != Refusal::None)
        return;
    Totals totals;
    EngineBuilder(syntax.nodes(), &m_engines, &totals).build(syntax.root());
    if (!totals.complete)
        m_engines.clear();
}

// --- Searching ---------------------------------------------------------------------------------------------------

// What one search of a name keeps per engine, made when the engine is first run: the work is counted in
// transitions, so nothing may cost in proportion to the automaton's size more than once per name.
struct NamePatternAutomaton::SearchState
{
    struct Scratch
    {
        // Per state: the step (stamp) it was put in the list of the next character, the step its character was
        // judged, and whether it takes that character.
        struct Mark
        {
            int next = 0;
            int judged = 0;
            bool takes = false;
        };
        std::vector<Mark> marks;
        std::vector<int> current;
        std::vector<int> next;
        // With captures: where a state stands in the list of the next character (-1 for nowhere), and the atoms
        // inside one entered anew.
        std::vector<int> inNext;
        std::vector<char> inside;
        // Per position: -1 not known yet, else whether the engine, a lookahead, matches there; and the same with
        // its back references taken for any text.
        std::vector<qint8> lookahead;
        std::vector<qint8> lookaheadRelaxed;
    };

    const QString &subject;
    qint64 work;
    int stamp = 0;
    std::vector<Scratch> scratch;

    // Made once per name and engine, when first needed.
    template <typename T> void prepare(std::vector<T> *table, size_t size, const T &value)
    {
        if (!table->empty())
            return;
        table->assign(size, value);
        work -= qint64(size) / 16;
    }
};

NamePatternAutomaton::Result NamePatternAutomaton::search(const QString &subject, qint64 work) const
{
    if (!isValid() || m_engines.isEmpty())
        return Result::Unsettled;
    SearchState state { subject, work, 0, std::vector<SearchState::Scratch>(size_t(m_engines.size())) };
    const Engine &engine = m_engines.first();
    if (!engine.referencesWithin)
        return run(0, 0, true, false, state);
    // With back references, a name where the pattern is not found even when each of them may stand for any text is
    // settled at the cost of a search without them; QRegExp's shortcuts settle most such names at once as well.
    const Result relaxed = run(0, 0, true, true, state);
    if (relaxed != Result::Found || !engine.hasReferences)
        return relaxed != Result::Found ? relaxed : run(0, 0, true, false, state);
    // A match may begin at every position that leaves room for its shortest length, or only at the name's start.
    const int last = engine.startNeedsCaret ? 0 : subject.size() - engine.shortest;
    for (int start = 0; start <= last; ++start) {
        const Result result = runWithCaptures(0, start, 0, state);
        if (result != Result::NotFound)
            return result;
    }
    return Result::NotFound;
}

// Follows every way through the engine at once, from base on: with everyStart a match may begin at any position
// (a search), otherwise only at base (a lookahead there). Anchors read the name from base on, as QRegExp reads it
// for a lookahead: before base there is no word character. Relaxed, a back reference takes any text of one
// character or more (so a name it settles as not found is not found), and a lookahead that holds where its body
// does not match is taken to hold wherever its body has back references.
NamePatternAutomaton::Result NamePatternAutomaton::run(
    int index, int base, bool everyStart, bool relaxed, SearchState &state) const
{
    const Engine &engine = m_engines.at(index);
    const QString &subject = state.subject;
    const int length = subject.size();
    SearchState::Scratch &scratch = state.scratch[size_t(index)];
    state.prepare(&scratch.marks, size_t(engine.states.size()), SearchState::Scratch::Mark());
    SearchState::Scratch::Mark *marks = scratch.marks.data();
    const int *outBegin = engine.outBegin.constData();
    const int *outTo = engine.outTo.constData();
    const int *outCondition = engine.outCondition.constData();
    const State *states = engine.states.constData();
    std::vector<int> &current = scratch.current;
    std::vector<int> &next = scratch.next;
    current.clear();
    next.clear();
    for (int position = base; position <= length; ++position) {
        const int stamp = ++state.stamp;
        // The start is entered anew at every position of a search; where each of its ways asks for the name's
        // start, only there.
        if (position == base || (everyStart && !engine.startNeedsCaret))
            current.push_back(0);
        if (current.empty()) {
            if (!everyStart || engine.startNeedsCaret)
                break;
            continue;
        }
        const QChar c = position < length ? subject.at(position) : QChar();
        for (int from : current) {
            if (relaxed && position < length && states[from].kind == State::BackReference
                && marks[from].next != stamp) {
                marks[from].next = stamp;
                next.push_back(from);
            }
            for (int k = outBegin[from]; k < outBegin[from + 1]; ++k) {
                if (--state.work < 0)
                    return Result::Unsettled;
                const int to = outTo[k];
                const bool end = to == 1;
                if (!end && (position == length || marks[to].next == stamp))
                    continue;
                const int condition = outCondition[k];
                if (condition != 0) {
                    const int holds = conditionHolds(engine, condition, position, base, nullptr, relaxed, state);
                    if (holds < 0)
                        return Result::Unsettled;
                    if (holds == 0)
                        continue;
                }
                if (end)
                    return Result::Found;
                SearchState::Scratch::Mark &mark = marks[to];
                if (mark.judged != stamp) {
                    const State &target = states[to];
                    mark.judged = stamp;
                    mark.takes = target.kind == State::Character ? target.character == c.unicode()
                        : target.kind == State::Set              ? engine.sets.at(target.set).contains(c)
                                                                 : relaxed;
                }
                if (mark.takes) {
                    mark.next = stamp;
                    next.push_back(to);
                }
            }
        }
        current.swap(next);
        next.clear();
    }
    return Result::NotFound;
}

// QRegExp's own search for a match beginning at start: every state reached keeps one set of captures, the one
// QRegExp prefers where two ways meet, and a back reference compares the text its capture holds. A back reference
// to a capture of more than one character puts its state aside until the capture's length has passed (taking back,
// as QRegExp does, the state last reached on that character), and where that state is reached again the captures
// it brings replace the others when those are the better ones.
NamePatternAutomaton::Result NamePatternAutomaton::runWithCaptures(
    int index, int start, int base, SearchState &state) const
{
    const Engine &engine = m_engines.at(index);
    const QString &subject = state.subject;
    const int remaining = subject.size() - start;
    const int captures = engine.captureCount;
    const int width = 2 * captures; // the beginnings, then the ends
    const auto at = [&subject](int position) { return position < subject.size() ? subject.at(position).unicode() : 0; };

    // A state put aside, and the captures it brings back; the captures of all of them lie in one pool.
    struct Sleeper
    {
        int wake;
        int state;
        int captures;
    };
    std::vector<Sleeper> sleeping;
    std::vector<int> pool;
    std::vector<int> current { 0 };
    std::vector<int> currentCaptures(width, NoCapture);
    std::vector<int> next;
    std::vector<int> nextCaptures;
    std::vector<int> candidate(width);
    SearchState::Scratch &scratch = state.scratch[size_t(index)];
    state.prepare(&scratch.inNext, size_t(engine.states.size()), -1);
    state.prepare(&scratch.inside, size_t(engine.atomParent.size()), char(0));
    std::vector<int> &inNext = scratch.inNext;
    std::vector<char> &inside = scratch.inside;
    // The list of the next character is left empty whichever way the search ends, for the next one to use.
    struct Emptied
    {
        std::vector<int> &next;
        std::vector<int> &inNext;
        ~Emptied()
        {
            for (int s : next)
                inNext[size_t(s)] = -1;
        }
    } emptied { next, inNext };
    // Work per transition: QRegExp copies the captures on every one it takes.
    const qint64 transitionWork = 4 + width;

    for (int i = 0; (!current.empty() || !sleeping.empty()) && i <= remaining; ++i) {
        state.work -= 1 + qint64(sleeping.size());
        if (state.work < 0)
            return Result::Unsettled;
        // Past the end QRegExp reads the string's terminating NUL.
        const ushort c = at(start + i);
        for (size_t j = 0; j < current.size(); ++j) {
            const int from = current[j];
            for (int k = engine.outBegin.at(from); k < engine.outBegin.at(from + 1); ++k) {
                state.work -= transitionWork;
                if (state.work < 0)
                    return Result::Unsettled;
                const int to = engine.outTo.at(k);
                const int *begin = currentCaptures.data() + j * width;
                const int *end = begin + captures;
                const int condition = engine.outCondition.at(k);
                if (condition != 0) {
                    const int holds = conditionHolds(engine, condition, start + i, base, begin, false, state);
                    if (holds < 0)
                        return Result::Unsettled;
                    if (holds == 0)
                        continue;
                }
                if (to == 1)
                    return Result::Found;
                const State &target = engine.states.at(to);
                int sleep = 0;
                if (target.kind == State::Character) {
                    if (target.character != c)
                        continue;
                } else if (target.kind == State::Set) {
                    if (!engine.sets.at(target.set).contains(QChar(c)))
                        continue;
                } else {
                    const int capture = engine.referenceCapture.at(target.reference - 1);
                    const int captured = begin[capture];
                    if (captured == NoCapture || at(start + captured) != c)
                        continue;
                    const int length = end[capture] == NoCapture ? i - captured : end[capture] - captured;
                    if (length > remaining - i)
                        continue;
                    int n = 1;
                    while (n < length && at(start + captured + n) == at(start + i + n))
                        ++n;
                    if (n < length)
                        continue;
                    state.work -= length;
                    sleep = std::max(length - 1, 0);
                }

                int slot = inNext[size_t(to)];
                const bool fresh = slot < 0;
                if (fresh) {
                    slot = int(next.size());
                    next.push_back(to);
                    inNext[size_t(to)] = slot;
                    nextCaptures.resize(next.size() * width);
                }
                int *newBegin = fresh ? nextCaptures.data() + slot * width : candidate.data();
                int *newEnd = newBegin + captures;
                if (captures > 0) {
                    std::copy(begin, begin + width, newBegin);
                    int entering = target.atom;
                    int common;
                    const int reentered = engine.outReenter.at(k);
                    if (reentered != 0) {
                        // Every capture inside the atom entered anew starts over.
                        std::fill(inside.begin() + reentered + 1, inside.end(), 0);
                        inside[size_t(reentered)] = 1;
                        for (int atom = reentered + 1; atom < int(inside.size()); ++atom) {
                            const int parent = engine.atomParent.at(atom);
                            if (parent < reentered || !inside[size_t(parent)])
                                continue;
                            inside[size_t(atom)] = 1;
                            const int capture = engine.atomCapture.at(atom);
                            if (capture >= 0) {
                                newBegin[capture] = NoCapture;
                                newEnd[capture] = NoCapture;
                            }
                        }
                        state.work -= qint64(inside.size()) - reentered;
                        common = engine.atomParent.at(reentered);
                    } else {
                        // The captures of the atoms left end here, up to the atom both states are in.
                        common = engine.states.at(from).atom;
                        int other = entering;
                        while (common != other) {
                            if (common > other) {
                                const int capture = engine.atomCapture.at(common);
                                if (capture >= 0) {
                                    if (newBegin[capture] == i) {
                                        newBegin[capture] = NoCapture;
                                        newEnd[capture] = NoCapture;
                                    } else {
                                        newEnd[capture] = i;
                                    }
                                }
                                common = engine.atomParent.at(common);
                            } else {
                                other = engine.atomParent.at(other);
                            }
                        }
                    }
                    // The captures of the atoms entered begin here.
                    for (; entering > common; entering = engine.atomParent.at(entering)) {
                        const int capture = engine.atomCapture.at(entering);
                        if (capture >= 0) {
                            newBegin[capture] = i;
                            newEnd[capture] = NoCapture;
                        }
                    }
                    int *kept = nextCaptures.data() + slot * width;
                    if (!fresh && betterCaptures(captures, newBegin, newEnd, kept, kept + captures))
                        std::copy(newBegin, newBegin + width, kept);
                }
                if (sleep > 0) {
                    sleeping.push_back({ i + sleep, to, int(pool.size()) });
                    pool.insert(pool.end(), newBegin, newBegin + width);
                    inNext[size_t(next.back())] = -1;
                    next.pop_back();
                }
            }
        }
        for (size_t s = 0; s < sleeping.size();) {
            const Sleeper sleeper = sleeping[s];
            if (sleeper.wake != i) {
                ++s;
                continue;
            }
            const int *brought = pool.data() + sleeper.captures;
            int slot = inNext[size_t(sleeper.state)];
            bool copy = true;
            if (slot < 0) {
                slot = int(next.size());
                next.push_back(sleeper.state);
                inNext[size_t(sleeper.state)] = slot;
                nextCaptures.resize(next.size() * width);
            } else {
                // QRegExp keeps the captures that came back when those already there are the better ones.
                const int *kept = nextCaptures.data() + slot * width;
                copy = betterCaptures(captures, kept, kept + captures, brought, brought + captures);
            }
            if (copy)
                std::copy(brought, brought + width, nextCaptures.begin() + slot * width);
            sleeping.erase(sleeping.begin() + s);
        }
        if (sleeping.empty())
            pool.clear();
        for (int s : next)
            inNext[size_t(s)] = -1;
        current.swap(next);
        currentCaptures.swap(nextCaptures);
        next.clear();
        nextCaptures.clear();
    }
    return Result::NotFound;
}

// 1 when the condition holds at position, 0 when not, -1 when a lookahead it asks for is unsettled. captureBegin,
// for an engine with back references, tells which groups captured something.
int NamePatternAutomaton::conditionHolds(const Engine &engine, int condition, int position, int base,
    const int *captureBegin, bool relaxed, SearchState &state) const
{
    const QString &subject = state.subject;
    const bool before = position > base && isWord(subject.at(position - 1));
    const bool after = position < subject.size() && isWord(subject.at(position));
    for (quint32 term : engine.conditions.at(condition)) {
        if (((term & Caret) && position != 0) || ((term & Dollar) && position != subject.size())
            || ((term & Word) && before == after) || ((term & NonWord) && before != after))
            continue;
        bool holds = true;
        const int references = std::min(engine.referenceCapture.size(), maxReference);
        for (int reference = 1; captureBegin && holds && reference <= references; ++reference) {
            if (term & ReferenceEmpty(reference))
                holds = captureBegin[engine.referenceCapture.at(reference - 1)] == NoCapture;
        }
        for (int bit = 0; holds && bit < engine.lookaheads.size(); ++bit) {
            if (!(term & (FirstLookahead << bit)))
                continue;
            const int lookahead = engine.lookaheads.at(bit);
            if (relaxed && engine.negativeLookahead.at(bit) && m_engines.at(lookahead).referencesWithin)
                continue;
            const int matches = lookaheadHolds(lookahead, position, relaxed, state);
            if (matches < 0)
                return -1;
            holds = (matches == 1) != engine.negativeLookahead.at(bit);
        }
        if (holds)
            return 1;
    }
    return 0;
}

int NamePatternAutomaton::lookaheadHolds(int index, int position, bool relaxed, SearchState &state) const
{
    SearchState::Scratch &scratch = state.scratch[size_t(index)];
    std::vector<qint8> &known = relaxed ? scratch.lookaheadRelaxed : scratch.lookahead;
    state.prepare(&known, size_t(state.subject.size()) + 1, qint8(-1));
    if (known[size_t(position)] < 0) {
        const Result result = !relaxed && m_engines.at(index).hasReferences
            ? runWithCaptures(index, position, position, state)
            : run(index, position, false, relaxed, state);
        if (result == Result::Unsettled)
            return -1;
        known[size_t(position)] = result == Result::Found ? 1 : 0;
    }
    return known[size_t(position)];
}
