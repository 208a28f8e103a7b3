#include "NamePattern.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <QMutex>
#include <QSet>
#include <QtGlobal>

namespace {

// Heap for the matcher's backtracking, in KiB: enough for a pattern of many groups on a long name.
constexpr unsigned heapLimitKiB = 8192;
constexpr unsigned depthLimit = 10000;
// The largest pattern (in PCRE2's syntax) the automaton takes, and its room for the ways it follows at once (ints).
constexpr int automatonPatternLength = 96;
constexpr int automatonIntervalCount = 16;
constexpr PCRE2_SIZE automatonWorkspace = 8192;

QString codeUnit(uint code)
{
    return QStringLiteral("\\x{%1}").arg(code, 0, 16);
}

// A character standing for itself: letters and digits of ASCII as they are, everything else by its number, so that
// nothing QRegExp takes literally means anything else to PCRE2.
QString literal(QChar c)
{
    const ushort u = c.unicode();
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')
        return QString(c);
    return codeUnit(u);
}

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

bool isOctal(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('7');
}

// The character of a QRegExp escape that stands for one character (\xhhhh, \0ooo, \a \f \n \r \t \v); -1 for any
// other escape. position points past the escape's letter and moves past its digits.
int characterEscape(const QString &pattern, int *position, QChar letter)
{
    static const char named[][2]
        = { { 'a', '\a' }, { 'f', '\f' }, { 'n', '\n' }, { 'r', '\r' }, { 't', '\t' }, { 'v', '\v' } };
    for (const auto &pair : named) {
        if (letter == QLatin1Char(pair[0]))
            return pair[1];
    }
    if (letter == QLatin1Char('x')) {
        int value = 0;
        int digits = 0;
        while (digits < 4 && *position < pattern.size()) {
            const int digit = hexDigit(pattern.at(*position));
            if (digit < 0)
                break;
            value = value * 16 + digit;
            ++*position;
            ++digits;
        }
        return value;
    }
    if (letter == QLatin1Char('0')) {
        int value = 0;
        for (int digits = 0; digits < 3 && *position < pattern.size() && isOctal(pattern.at(*position)); ++digits)
            value = value * 8 + (pattern.at((*position)++).unicode() - '0');
        return value;
    }
    return -1;
}

// The interval after "{": "{n}", "{n,}", "{,m}" or "{n,m}", written out in full; false for anything else, which
// QRegExp refuses.
bool interval(const QString &pattern, int *position, QString *out, int *largestCount)
{
    int i = *position;
    auto number = [&](int *value) {
        const int begin = i;
        while (i < pattern.size() && pattern.at(i).unicode() >= '0' && pattern.at(i).unicode() <= '9' && i - begin < 6)
            *value = *value * 10 + (pattern.at(i++).unicode() - '0');
        return i > begin;
    };
    int least = 0;
    int most = 0;
    const bool hasLeast = number(&least);
    bool unbounded = false;
    if (i < pattern.size() && pattern.at(i) == QLatin1Char(',')) {
        ++i;
        unbounded = !number(&most);
    } else {
        most = least;
    }
    if (i >= pattern.size() || pattern.at(i) != QLatin1Char('}') || (!hasLeast && unbounded)
        || (!unbounded && most < least))
        return false;
    *position = i + 1;
    *largestCount = qMax(*largestCount, unbounded ? least : most);
    *out += QLatin1Char('{') + QString::number(least) + QLatin1Char(',')
        + (unbounded ? QString() : QString::number(most)) + QLatin1Char('}');
    return true;
}

// A character class from its "[" on, its members each carried over alone.
bool characterClass(const QString &pattern, int *position, QString *out)
{
    int i = *position + 1;
    *out += QLatin1Char('[');
    if (i < pattern.size() && pattern.at(i) == QLatin1Char('^')) {
        *out += QLatin1Char('^');
        ++i;
    }
    // A "]" right at the start is a member.
    if (i < pattern.size() && pattern.at(i) == QLatin1Char(']')) {
        *out += literal(pattern.at(i));
        ++i;
    }
    while (i < pattern.size()) {
        const QChar c = pattern.at(i++);
        if (c == QLatin1Char(']')) {
            *out += QLatin1Char(']');
            *position = i;
            return true;
        }
        if (c == QLatin1Char('-')) {
            *out += c;
            continue;
        }
        if (c != QLatin1Char('\\')) {
            *out += literal(c);
            continue;
        }
        if (i >= pattern.size())
            return false;
        const QChar letter = pattern.at(i++);
        if (QStringLiteral("dDsSwW").contains(letter)) {
            *out += QLatin1Char('\\') + letter;
            continue;
        }
        // A word boundary or a back reference has no place in a class.
        if (letter == QLatin1Char('b') || letter == QLatin1Char('B')
            || (letter.unicode() >= '1' && letter.unicode() <= '9'))
            return false;
        const int code = characterEscape(pattern, &i, letter);
        *out += code >= 0 ? codeUnit(uint(code)) : literal(letter);
    }
    return false;
}

struct Features
{
    bool backReferences = false;
    bool lookaheads = false;
    int largestCount = 0; // of the intervals ("{n,m}")
};

// The pattern in PCRE2's syntax; false when QRegExp's syntax does not allow it.
bool translated(const QString &pattern, QString *out, Features *features)
{
    bool afterQuantifier = false;
    int anchorStart = -1; // where the last item begins in out when it is an anchor ("^", "$", "\b", "\B")
    int i = 0;
    while (i < pattern.size()) {
        const QChar c = pattern.at(i);
        const bool quantifier
            = c == QLatin1Char('*') || c == QLatin1Char('+') || c == QLatin1Char('?') || c == QLatin1Char('{');
        // QRegExp knows no lazy or possessive quantifiers: a quantifier right after another is an error there.
        if (quantifier && afterQuantifier)
            return false;
        afterQuantifier = quantifier;
        const int itemStart = anchorStart;
        anchorStart = -1;
        if (quantifier && itemStart >= 0) {
            // QRegExp repeats an anchor, PCRE2 does not: one that may occur no times asks for nothing, one that must
            // occur asks for itself once.
            QString repeat = QString(c);
            ++i;
            if (c == QLatin1Char('{')) {
                repeat.clear();
                if (!interval(pattern, &i, &repeat, &features->largestCount))
                    return false;
            }
            if (repeat == QLatin1String("?") || repeat == QLatin1String("*") || repeat.startsWith(QLatin1String("{0,")))
                out->truncate(itemStart);
            continue;
        }
        if (c == QLatin1Char('^') || c == QLatin1Char('$')
            || (c == QLatin1Char('\\') && i + 1 < pattern.size()
                && (pattern.at(i + 1) == QLatin1Char('b') || pattern.at(i + 1) == QLatin1Char('B'))))
            anchorStart = out->size();
        if (c == QLatin1Char('{')) {
            ++i;
            if (!interval(pattern, &i, out, &features->largestCount))
                return false;
            continue;
        }
        ++i;
        if (quantifier || QStringLiteral(")|^$.").contains(c)) {
            *out += c;
        } else if (c == QLatin1Char('(')) {
            // Of the "(?" forms QRegExp knows only lookaheads and groups that do not capture.
            if (i < pattern.size() && pattern.at(i) == QLatin1Char('?')) {
                if (i + 1 >= pattern.size() || !QStringLiteral("=!:").contains(pattern.at(i + 1)))
                    return false;
                *out += QStringLiteral("(?") + pattern.at(i + 1);
                features->lookaheads = features->lookaheads || pattern.at(i + 1) != QLatin1Char(':');
                i += 2;
            } else {
                *out += c;
            }
        } else if (c == QLatin1Char('[')) {
            --i;
            if (!characterClass(pattern, &i, out))
                return false;
        } else if (c == QLatin1Char('\\')) {
            if (i >= pattern.size())
                return false;
            const QChar letter = pattern.at(i++);
            if (QStringLiteral("dDsSwWbB").contains(letter)) {
                *out += QLatin1Char('\\') + letter;
            } else if (letter.unicode() >= '1' && letter.unicode() <= '9') {
                // One digit: in QRegExp "\12" is the first group followed by "2".
                *out += QStringLiteral("\\g{") + letter + QLatin1Char('}');
                features->backReferences = true;
            } else {
                const int code = characterEscape(pattern, &i, letter);
                *out += code >= 0 ? codeUnit(uint(code)) : literal(letter);
            }
        } else {
            *out += literal(c);
        }
    }
    return true;
}

// Patterns whose bound was reached, each told once.
QMutex toldMutex;
QSet<QString> toldPatterns;

} // namespace

struct NamePattern::Compiled
{
    ~Compiled()
    {
        pcre2_code_free(code);
        pcre2_code_free(automaton);
    }
    pcre2_code *code = nullptr;
    // The same pattern for the engine's automaton, which follows every way through the pattern at once and so
    // never backtracks; its cost grows with the square of the pattern's size, so only a small pattern has one.
    pcre2_code *automaton = nullptr;
    uint32_t matchLimit = 0;
};

NamePattern::NamePattern(const QString &pattern)
    : m_pattern(pattern)
{
    QString expression;
    Features features;
    if (!translated(pattern, &expression, &features))
        return;
    // Units of UTF-16 as QRegExp sees them; "." takes a line break too and "$" is the very end, as in QRegExp.
    // Groups are kept only for a back reference: the matcher copies them at every step.
    const uint32_t options = PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY | PCRE2_UCP;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    auto compiled = std::make_shared<Compiled>();
    compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.utf16()), PCRE2_SIZE(expression.size()),
        options | (features.backReferences ? 0 : PCRE2_NO_AUTO_CAPTURE), &error, &errorOffset, nullptr);
    if (!compiled->code)
        return;
    uint32_t groups = 0;
    pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &groups);
    // A step of the matcher walks as much of the pattern as it can before the next choice, and copies the groups
    // kept for back references: the longer the pattern and the more groups, the fewer steps for the same work.
    const qint64 steps = matchSteps * 64 / (64 + expression.size()) * 16 / (16 + qint64(groups));
    compiled->matchLimit = uint32_t(qMax<qint64>(steps, 20));

    // The automaton knows neither back references nor, at a bounded cost, lookaheads, and every count of an interval
    // is as many ways to follow at once. It is anchored at the name's start and steps over any text before the
    // pattern, so one pass over the name tries every place a match could begin.
    if (!features.backReferences && !features.lookaheads && features.largestCount <= automatonIntervalCount
        && expression.size() <= automatonPatternLength) {
        const QString anywhere = QStringLiteral(".*(?:") + expression + QLatin1Char(')');
        compiled->automaton = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(anywhere.utf16()), PCRE2_SIZE(anywhere.size()),
            options | PCRE2_ANCHORED | PCRE2_NO_AUTO_CAPTURE, &error, &errorOffset, nullptr);
    }
    m_code = std::move(compiled);
}

bool NamePattern::foundIn(const QString &name) const
{
    if (!m_code)
        return false;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(name.utf16());
    pcre2_match_data *data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context *context = pcre2_match_context_create(nullptr);
    int result = PCRE2_ERROR_NOMEMORY;
    if (data && context) {
        pcre2_set_match_limit(context, m_code->matchLimit);
        pcre2_set_depth_limit(context, depthLimit);
        pcre2_set_heap_limit(context, heapLimitKiB);
        result = pcre2_match(m_code->code, subject, PCRE2_SIZE(name.size()), 0, 0, data, context);
        const bool gaveUp
            = result == PCRE2_ERROR_MATCHLIMIT || result == PCRE2_ERROR_DEPTHLIMIT || result == PCRE2_ERROR_HEAPLIMIT;
        if (gaveUp && m_code->automaton) {
            int workspace[automatonWorkspace];
            result = pcre2_dfa_match(m_code->automaton, subject, PCRE2_SIZE(name.size()), 0, PCRE2_DFA_SHORTEST, data,
                context, workspace, automatonWorkspace);
        }
    }
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
    // A match whose offsets did not fit is a match all the same.
    if (result >= 0)
        return true;
    if (result != PCRE2_ERROR_NOMATCH) {
        QMutexLocker lock(&toldMutex);
        if (!toldPatterns.contains(m_pattern)) {
            toldPatterns.insert(m_pattern);
            qWarning("Upload file-name pattern of %d characters needs more work than allowed on a name (engine "
                     "error %d); names it cannot settle count as not matching",
                int(m_pattern.size()), result);
        }
    }
    return false;
}
