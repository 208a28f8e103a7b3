/*
 * Turns a pattern's text into a tree of nodes and settles whether the pattern is refused. The
 * parser pulls tokens from the lexer one at a time and descends recursively, adding child nodes
 * before their parent. A failure in either class sets a flag and reading goes on, so a token or
 * node made after it means nothing; the flags are looked at once the whole pattern is read. A
 * second walk over the finished tree then counts lookaheads and back references for each
 * automaton, since a repeat's factor is known only after the atom it repeats.
 */
#include "NamePatternSyntax.h"

#include <algorithm>
#include <limits>

namespace {

using CharacterSet = NamePatternSyntax::CharacterSet;
using Node = NamePatternSyntax::Node;

// Lies outside the UTF-16 range of 0 to 65,535, so no character of the pattern, U+0000 included,
// can be taken for the end. Characters are passed around as int for this reason.
constexpr int EndOfPattern = -1;
constexpr int Unbounded = NamePatternSyntax::Unbounded;
constexpr quint32 Dollar = NamePatternSyntax::Dollar;
constexpr quint32 Caret = NamePatternSyntax::Caret;
constexpr quint32 Word = NamePatternSyntax::Word;
constexpr quint32 NonWord = NamePatternSyntax::NonWord;
constexpr int maxLookaheads = NamePatternSyntax::maxLookaheads;
constexpr int maxReference = NamePatternSyntax::maxReference;
constexpr qint64 most = std::numeric_limits<qint64>::max();

constexpr quint32 category(QChar::Category c)
{
    return 1u << c;
}
// Symbol_Other is the last category, so this sets one bit for each. The complements below are
// masked with it to keep the unused high bits clear.
constexpr quint32 allCategories = (1u << (QChar::Symbol_Other + 1)) - 1;
constexpr quint32 wordCategories = category(QChar::Mark_NonSpacing) | category(QChar::Mark_SpacingCombining)
    | category(QChar::Mark_Enclosing) | category(QChar::Number_DecimalDigit) | category(QChar::Number_Letter)
    | category(QChar::Number_Other) | category(QChar::Letter_Uppercase) | category(QChar::Letter_Lowercase)
    | category(QChar::Letter_Titlecase) | category(QChar::Letter_Modifier) | category(QChar::Letter_Other);
constexpr quint32 spaceCategories
    = category(QChar::Separator_Space) | category(QChar::Separator_Line) | category(QChar::Separator_Paragraph);

// Both operands must be non-negative. The comparison comes before the sum because signed overflow
// is undefined; a result too large stays at the maximum, which still exceeds every limit.
qint64 added(qint64 a, qint64 b)
{
    return a > most - b ? most : a + b;
}

// Saturates like added(). Seven nested "{1024}" would already make 2 to the power 70 copies, more
// than a qint64 holds. The test for 0 guards the division.
qint64 times(qint64 a, qint64 b)
{
    return a != 0 && b > most / a ? most : a * b;
}

// contains() relies on the lower end coming first, so "z-a" is stored as a to z.
void addRange(CharacterSet *set, ushort from, ushort to)
{
    set->ranges.append(qMakePair(std::min(from, to), std::max(from, to)));
}

// --- The pattern's tokens, read as QRegExp reads them --------------------------------------------------------------

struct Token
{
    enum Kind
    {
        End,
        Dollar,
        Open,
        OpenPlain,
        AheadYes,
        AheadNo,
        Close,
        Set,
        Caret,
        Quantifier,
        Bar,
        WordBoundary,
        NotWordBoundary,
        Character,
        Reference
    };
    Kind kind = End;
    ushort character = 0;
    int reference = 0;
    int least = 0;
    int most = 0;
    CharacterSet set;
};

class Lexer
{
public:
    explicit Lexer(const QString &text)
        : m_text(text)
    { }
    bool failed() const { return m_failed; }

    // Once the text is used up, each further call returns End again, so the parser may go on
    // asking after a failure and still comes to a stop.
    Token next()
    {
        Token token;
        const int c = take();
        switch (c) {
        case EndOfPattern:
            token.kind = Token::End;
            break;
        case '$':
            token.kind = Token::Dollar;
            break;
        case '(':
            token.kind = Token::Open;
            // A "?" right after "(" is taken here, before it could be read as a quantifier.
            if (peek() == '?') {
                take();
                const int kind = take();
                token.kind = kind == '=' ? Token::AheadYes : kind == '!' ? Token::AheadNo : Token::OpenPlain;
                // Lookbehinds, options and the rest of Perl's "(?" forms.
                m_failed = m_failed || (kind != '=' && kind != '!' && kind != ':');
            }
            break;
        case ')':
            token.kind = Token::Close;
            break;
        case '*':
        case '+':
        case '?':
            token.kind = Token::Quantifier;
            token.least = c == '+' ? 1 : 0;
            token.most = c == '?' ? 1 : Unbounded;
            break;
        case '.':
            token.kind = Token::Set;
            // With no categories and no ranges nothing is a member, and the negation turns that
            // into every character, line breaks included.
            token.set.negative = true;
            break;
        case '[':
            token.kind = Token::Set;
            characterClass(&token.set);
            break;
        case '\\': {
            // The escape fills a set of its own because assigning its result replaces the whole
            // token, set included. For an escape that is no set it stays empty.
            CharacterSet set;
            token = escape(&set);
            token.set = set;
            break;
        }
        case '^':
            token.kind = Token::Caret;
            break;
        // An unescaped "{" is always a quantifier, so one with nothing before it is refused by the
        // parser, and a literal brace needs a backslash.
        case '{':
            token.kind = Token::Quantifier;
            interval(&token);
            break;
        case '|':
            token.kind = Token::Bar;
            break;
        case ']':
        case '}':
            // Closing what was never opened.
            m_failed = true;
            token.kind = Token::Character;
            token.character = ushort(c);
            break;
        default:
            token.kind = Token::Character;
            token.character = ushort(c);
        }
        return token;
    }

private:
    int peek() const { return m_position < m_text.size() ? m_text.at(m_position).unicode() : EndOfPattern; }
    // Does not move past the end, so the position never exceeds the text's size.
    int take() { return m_position < m_text.size() ? m_text.at(m_position++).unicode() : EndOfPattern; }
    static bool isDigit(int c) { return c >= '0' && c <= '9'; }

    // After a "\". The escapes of sets add to set, the one being read.
    Token escape(CharacterSet *set)
    {
        Token token;
        token.kind = Token::Character;
        const int c = take();
        switch (c) {
        case EndOfPattern:
            m_failed = true;
            token.character = '\\';
            return token;
        case 'a':
            token.character = '\a';
            return token;
        case 'f':
            token.character = '\f';
            return token;
        case 'n':
            token.character = '\n';
            return token;
        case 'r':
            token.character = '\r';
            return token;
        case 't':
            token.character = '\t';
            return token;
        case 'v':
            token.character = '\v';
            return token;
        // Up to three octal digits may follow the 0, and none gives U+0000. "\0377" is 3 * 64 + 7
        // * 8 + 7 = 255 and passes; "\0400" is 256 and fails.
        case '0': {
            int value = 0;
            for (int digits = 0; digits < 3 && peek() >= '0' && peek() <= '7'; ++digits)
                value = value * 8 + (take() - '0');
            m_failed = m_failed || value > 0377;
            token.character = ushort(value);
            return token;
        }
        // Takes up to four hexadecimal digits and leaves the first other character unread: "\x41g"
        // gives 4 * 16 + 1 = 65, an "A", and then "g". No digit gives U+0000.
        case 'x': {
            int value = 0;
            for (int digits = 0; digits < 4 && peek() != EndOfPattern; ++digits) {
                const int low = QChar(peek()).toLower().unicode();
                if (isDigit(low))
                    value = value * 16 + (low - '0');
                else if (low >= 'a' && low <= 'f')
                    value = value * 16 + (low - 'a' + 10);
                else
                    break;
                take();
            }
            token.character = ushort(value);
            return token;
        }
        case 'b':
            token.kind = Token::WordBoundary;
            return token;
        case 'B':
            token.kind = Token::NotWordBoundary;
            return token;
        case 'd':
            set->categories |= category(QChar::Number_DecimalDigit);
            break;
        case 'D':
            set->categories |= allCategories & ~category(QChar::Number_DecimalDigit);
            break;
        // Tab to carriage return and U+0085 are control characters, not separators, so the
        // categories miss them and they are added as ranges.
        case 's':
            set->categories |= spaceCategories;
            addRange(set, 0x09, 0x0d);
            addRange(set, 0x85, 0x85);
            break;
        // A set can only gain members, and its negative flag would turn round the rest of a class
        // such as "[\Sx]". So the whole control category is left out and the controls that are not
        // spaces are put back as ranges.
        case 'S':
            set->categories |= allCategories & ~(spaceCategories | category(QChar::Other_Control));
            addRange(set, 0x00, 0x08);
            addRange(set, 0x0e, 0x1f);
            addRange(set, 0x7f, 0x84);
            addRange(set, 0x86, 0x9f);
            break;
        case 'w':
            set->categories |= wordCategories;
            addRange(set, '_', '_');
            break;
        // "_" is a connector punctuation and belongs to "\w", so that category is left out as a
        // whole. The ranges put back below do not hold "_".
        case 'W':
            set->categories |= allCategories & ~(wordCategories | category(QChar::Punctuation_Connector));
            for (const auto &range : { qMakePair(0x203f, 0x2040), qMakePair(0x2054, 0x2054), qMakePair(0x30fb, 0x30fb),
                     qMakePair(0xfe33, 0xfe34), qMakePair(0xfe4d, 0xfe4f), qMakePair(0xff3f, 0xff3f),
                     qMakePair(0xff65, 0xff65) })
                addRange(set, ushort(range.first), ushort(range.second));
            break;
        default:
            // Any other escaped character stands for itself. (Inside a lookahead QRegExp reads "\i", "\c", "\p" and
            // their capitals by a flag of the lookahead's automaton it never sets, as XML Schema classes when the
            // memory under it is not zero: left to the heap there, they are taken for their letters here too.)
            if (c >= '1' && c <= '9') {
                // The digits run on, and their number wraps around at 65,536 as QRegExp keeps it.
                int value = c - '0';
                // Masking at every step keeps the value below 655,360, so it cannot overflow.
                // "\65536" runs 6, 65, 655, 6553 and then 65536, which wraps to 0; "\65537"
                // becomes 1. "\12" is reference 12, not reference 1 followed by a "2".
                while (isDigit(peek()))
                    value = (value * 10 + (take() - '0')) & 0xffff;
                token.kind = Token::Reference;
                token.reference = value;
            } else {
                token.character = ushort(c);
            }
            return token;
        }
        // Reached by the escapes of sets, which leave the switch by break; the others have
        // returned by now.
        token.kind = Token::Set;
        return token;
    }

    // After "[": members, ranges and the escapes of sets up to the "]"; a "]" right at the start is a member, a
    // reversed range is taken the other way round, and a "-" next to an escaped set stands for itself.
    void characterClass(CharacterSet *set)
    {
        if (peek() == '^') {
            set->negative = true;
            take();
        }
        // pending holds back one character that may yet begin a range, and rangePending says that
        // a "-" followed it. In "[a-z]" the "a" waits, the "-" sets the second flag, and "z"
        // completes the range. In "[-a]" nothing waits when the "-" comes, so it is an ordinary
        // member.
        bool pending = false;
        bool rangePending = false;
        ushort pendingCharacter = 0;
        // The body runs before the first test for "]", which makes a leading "]" a member: "[]a]"
        // holds "]" and "a", while "[]" runs to the end of the pattern and fails.
        do {
            if (peek() == '-' && pending && !rangePending) {
                rangePending = true;
                take();
                // Goes on to the loop's condition, so "[a-]" ends the loop with both flags set,
                // and the lines after it add "-" and "a" one by one.
                continue;
            }
            if (pending && !rangePending) {
                addRange(set, pendingCharacter, pendingCharacter);
                pending = false;
            }
            Token token;
            if (peek() == '\\') {
                take();
                token = escape(set);
            } else if (peek() == EndOfPattern) {
                break;
            } else {
                token.kind = Token::Character;
                token.character = ushort(take());
            }
            // The escape has already put its members into the set. What is left is an unfinished
            // range: "[a-\d]" holds the digits, "-" and "a".
            if (token.kind == Token::Set) {
                if (rangePending) {
                    addRange(set, '-', '-');
                    addRange(set, pendingCharacter, pendingCharacter);
                    pending = false;
                    rangePending = false;
                }
            } else if (token.kind == Token::Character) {
                if (rangePending) {
                    addRange(set, pendingCharacter, token.character);
                    pending = false;
                    rangePending = false;
                } else {
                    pendingCharacter = token.character;
                    pending = true;
                }
            } else {
                // A word boundary or a back reference has no place in a set.
                m_failed = true;
            }
        } while (peek() != ']' && peek() != EndOfPattern);
        if (rangePending)
            addRange(set, '-', '-');
        if (pending)
            addRange(set, pendingCharacter, pendingCharacter);
        if (peek() == EndOfPattern)
            m_failed = true;
        else
            take();
    }

    int count(int fallback)
    {
        if (!isDigit(peek()))
            return fallback;
        int value = 0;
        while (isDigit(peek())) {
            value = 10 * value + (take() - '0');
            // The largest count that passes is 1,024, so a written number never equals Unbounded.
            // Falling back here also keeps a long run of digits from overflowing the int.
            if (value >= Unbounded) {
                m_failed = true;
                value = fallback;
            }
        }
        return value;
    }

    // After "{": "{n}", "{n,}", "{,m}", "{n,m}", "{,}" and "{}" (no number is 0 before the comma and no bound after).
    void interval(Token *token)
    {
        // "{3}" gives 3 and 3, "{,}" gives 0 and Unbounded just as "*" does, and "{}" gives 0 and
        // 0. "{2,1}" is refused.
        token->least = count(0);
        token->most = token->least;
        if (peek() == ',') {
            take();
            token->most = count(Unbounded);
        }
        m_failed = m_failed || token->most < token->least || peek() != '}';
        take();
    }

    // A reference, not a copy: the pattern must outlive the lexer and the parser that holds it.
    const QString &m_text;
    int m_position = 0;
    bool m_failed = false;
};

// --- The pattern's structure ----------------------------------------------------------------------------------------

// Reads the pattern as QRegExp's parser does: an expression of terms between "|", a term of factors, a factor of
// an atom and at most one quantifier. A lookahead's body is read the same way, for an automaton of its own.
class Parser
{
public:
    explicit Parser(const QString &pattern)
        : m_lexer(pattern)
    { }

    // The root node; false when QRegExp refuses the pattern's syntax.
    bool parse(int *root)
    {
        // From here on m_token is the next token not yet used, and each parsing method leaves it
        // just past the part it read.
        next();
        *root = expression();
        // An unmatched ")" ends the outermost expression early, so "a)b" stops with Close instead
        // of End and is refused.
        return !m_failed && !m_lexer.failed() && m_token.kind == Token::End;
    }
    const QVector<Node> &nodes() const { return m_nodes; }

private:
    void next() { m_token = m_lexer.next(); }
    bool ends() const
    {
        return m_token.kind == Token::End || m_token.kind == Token::Close || m_token.kind == Token::Bar;
    }
    // Nodes refer to each other by index, which stays good when the vector grows. A parent is
    // added after its children, so the root is the last node.
    int add(Node node)
    {
        m_nodes.append(std::move(node));
        return m_nodes.size() - 1;
    }

    int expression()
    {
        Node alternation;
        alternation.kind = Node::Alternation;
        alternation.children.append(term());
        while (m_token.kind == Token::Bar) {
            next();
            alternation.children.append(term());
        }
        // A single term is handed up as it is, so an Alternation has at least two children.
        return alternation.children.size() == 1 ? alternation.children.first() : add(alternation);
    }

    // May be empty, as in "a|" or "()", and then gives a Sequence without children. The loop ends
    // because each factor uses up at least one token, a refused one too.
    int term()
    {
        Node sequence;
        sequence.kind = Node::Sequence;
        while (!ends())
            sequence.children.append(factor());
        return add(sequence);
    }

    int factor()
    {
        // Read before atom() moves on to later tokens.
        const bool capturing = m_token.kind == Token::Open;
        const int atom = this->atom(capturing);
        // Takes one quantifier at most. In "a+?" the "?" is left to begin the next factor, where
        // atom() refuses it.
        if (m_token.kind != Token::Quantifier)
            return atom;
        Node repeat;
        repeat.kind = Node::Repeat;
        repeat.least = m_token.least;
        repeat.most = m_token.most;
        repeat.children.append(atom);
        next();
        return add(repeat);
    }

    int atom(bool capturing)
    {
        Node node;
        switch (m_token.kind) {
        case Token::Character:
            node.kind = Node::Character;
            node.character = m_token.character;
            break;
        case Token::Set:
            node.kind = Node::Set;
            node.set = m_token.set;
            break;
        case Token::Dollar:
        case Token::Caret:
        case Token::WordBoundary:
        case Token::NotWordBoundary:
            node.kind = Node::Anchor;
            node.anchor = m_token.kind == Token::Dollar ? Dollar
                : m_token.kind == Token::Caret          ? Caret
                : m_token.kind == Token::WordBoundary   ? Word
                                                        : NonWord;
            break;
        case Token::AheadYes:
        case Token::AheadNo:
        case Token::Open:
        case Token::OpenPlain:
            node.kind
                = m_token.kind == Token::AheadYes || m_token.kind == Token::AheadNo ? Node::Lookahead : Node::Group;
            node.negative = m_token.kind == Token::AheadNo;
            node.capturing = capturing;
            // Replaces m_token, so the group's kind and sign have to be read before it.
            next();
            node.children.append(expression());
            m_failed = m_failed || m_token.kind != Token::Close;
            break;
        case Token::Reference:
            node.kind = Node::Reference;
            node.reference = m_token.reference;
            break;
        default:
            // A quantifier with nothing to repeat: "*a", "a**", "(*ACCEPT)".
            m_failed = true;
        }
        next();
        return add(node);
    }

    Lexer m_lexer;
    Token m_token;
    QVector<Node> m_nodes;
    bool m_failed = false;
};

// How often QRegExp builds a repeated atom: once, and once more per further copy its count needs.
qint64 copies(const Node &repeat)
{
    // "a*" is built once, "a{3,}" three times and "a{2,5}" five times. "a{0}" still counts once,
    // and so does a lookahead inside it.
    return repeat.most == Unbounded ? std::max(repeat.least, 1) : std::max(repeat.most, 1);
}

// What one automaton's limits look at: its lookaheads, each copy counted, and its largest back reference.
struct Limits
{
    qint64 lookaheads = 0;
    int largestReference = 0;
    bool referenceZero = false;
    bool exceeded = false;
};

// own gathers the counts of the automaton being walked, all the findings that hold for the whole
// pattern. multiplicity is the product of the copies of the repeats around the node, within the
// same automaton.
void countLimits(const QVector<Node> &nodes, int index, qint64 multiplicity, Limits *own, Limits *all)
{
    const Node &node = nodes.at(index);
    if (node.kind == Node::Lookahead) {
        own->lookaheads = added(own->lookaheads, multiplicity);
        // The body starts with fresh counts and a multiplicity of 1, being an automaton of its
        // own. "(?:(?=a)){14}" counts 14 lookaheads and is refused, while "(?=(?:(?=a)){13})"
        // counts 1 outside and 13 inside and passes.
        Limits body;
        countLimits(nodes, node.children.first(), 1, &body, all);
        all->exceeded = all->exceeded || body.lookaheads > maxLookaheads || body.largestReference > maxReference;
        return;
    }
    if (node.kind == Node::Reference) {
        own->largestReference = std::max(own->largestReference, node.reference);
        all->referenceZero = all->referenceZero || node.reference == 0;
    }
    const qint64 inner = node.kind == Node::Repeat ? times(multiplicity, copies(node)) : multiplicity;
    for (int child : node.children)
        countLimits(nodes, child, inner, own, all);
}

} // namespace

bool NamePatternSyntax::CharacterSet::contains(QChar c) const
{
    bool member = (categories >> c.category()) & 1u;
    const ushort u = c.unicode();
    for (int i = 0; i < ranges.size() && !member; ++i)
        member = u >= ranges.at(i).first && u <= ranges.at(i).second;
    // The negation comes last and covers categories and ranges together: "[^\d_]" finds "_" in a
    // range and so does not contain it.
    return member != negative;
}

NamePatternSyntax::NamePatternSyntax(const QString &pattern)
{
    Parser parser(pattern);
    // The refusal starts out as Syntax, so returning early here or below leaves the pattern
    // refused.
    if (!parser.parse(&m_root))
        return;
    m_nodes = parser.nodes();
    Limits own;
    Limits all;
    // Bodies of lookaheads are checked during the walk; the counts of the outermost automaton come
    // back in own and are checked next.
    countLimits(m_nodes, m_root, 1, &own, &all);
    if (all.exceeded || own.lookaheads > maxLookaheads || own.largestReference > maxReference)
        return;
    // Reached only within the limits, so a pattern that exceeds them and also has a reference 0 is
    // reported as Syntax.
    m_refusal = all.referenceZero ? Refusal::ReferenceZero : Refusal::None;
}
