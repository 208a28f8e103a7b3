/*
 * Pins down which files an upload batch takes: by extension, by a name pattern read with QRegExp's
 * meaning, by size and by file kind, and how an album code is cut out of a name. Most checks are
 * table-driven: a function ending in _data fills rows, and the function of the same stem runs once
 * per row. The pattern tables hold UploadSelection to fixed answers, and two of them also ask
 * QRegExp for the same answer. Two tests count log warnings through a temporary message handler,
 * and the last one lists a real temporary folder.
 */
#include "UploadSelection.h"

#include <QDir>
#include <QFile>
#include <QRegExp>
#include <QTemporaryDir>
#include <QTest>

#include <limits>
#include <sys/stat.h>

// Qt Test runs the private slots as tests and pairs each with its _data slot by name. A column
// name must equal the variable name in QFETCH and have the same type, or the fetch fails at run
// time.
class TestUploadSelection : public QObject
{
    Q_OBJECT

private slots:
    void albumCode_data();
    void albumCode();
    void nameFilters_data();
    void nameFilters();
    void nameFilterMatch_data();
    void nameFilterMatch();
    void namePattern_data();
    void namePattern();
    void qRegExpMeaning_data();
    void qRegExpMeaning();
    void qRegExpValidity_data();
    void qRegExpValidity();
    void referenceToGroupZeroIsRefused();
    void patternBeyondItsWorkBoundMatchesNothing();
    void refusedPatternIsToldOnce();
    void sizeWindow_data();
    void sizeWindow();
    void onlyPlainFilesDirectlyInTheFolder();
};

// The code is the second-last section between underscores: P_Q_R_S.jpg splits into P, Q, R and
// S.jpg, which gives R.
void TestUploadSelection::albumCode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("code");
    QTest::newRow("four sections") << "P_Q_R_S.jpg"
                                   << "R";
    QTest::newRow("two sections") << "Q_X.jpg"
                                  << "Q";
    // Only the last section, D.jpg, holds the extension. Cutting the name at its first dot instead
    // would lose the code B.C.
    QTest::newRow("extension belongs to the last section") << "A_B.C_D.jpg"
                                                           << "B.C";
    QTest::newRow("no underscore") << "name.jpg"
                                   << "";
    // Empty sections count: A__B.jpg is A, nothing, B.jpg, so the code is empty. Skipping the
    // empty one would wrongly give A.
    QTest::newRow("empty second-last section") << "A__B.jpg"
                                               << "";
}

void TestUploadSelection::albumCode()
{
    QFETCH(QString, name);
    QFETCH(QString, code);
    QCOMPARE(UploadSelection::albumCodeOf(name), code);
}

void TestUploadSelection::nameFilters_data()
{
    QTest::addColumn<QString>("exts");
    QTest::addColumn<QStringList>("filters");
    QTest::newRow("dotted") << ".jpg,.png" << QStringList { "*.jpg", "*.png" };
    // Without a dot no star is added, so the filter is a complete file name and not an extension.
    QTest::newRow("without a dot") << "jpg" << QStringList { "jpg" };
    QTest::newRow("empty parts dropped") << ",.jpg,,.png," << QStringList { "*.jpg", "*.png" };
    // The star goes directly before the dot and the space stays in front of it, so the second
    // filter asks for names that begin with a space.
    QTest::newRow("spaces stay") << ".jpg, .png" << QStringList { "*.jpg", " *.png" };
    QTest::newRow("nothing") << "" << QStringList();
}

void TestUploadSelection::nameFilters()
{
    QFETCH(QString, exts);
    QFETCH(QStringList, filters);
    QCOMPARE(UploadSelection::nameFiltersFor(exts), filters);
    // An empty filter list restricts nothing when handed to a QDir listing, so hasNameFilters must
    // tell that case apart.
    QCOMPARE(UploadSelection(exts, QString(), 0, 1, {}).hasNameFilters(), !filters.isEmpty());
}

void TestUploadSelection::nameFilterMatch_data()
{
    QTest::addColumn<QString>("exts");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("taken");
    QTest::newRow("extension") << ".jpg,.png"
                               << "A_ABC_1.png" << true;
    QTest::newRow("letter case ignored") << ".jpg"
                                         << "A_ABC_1.JPG" << true;
    // A filter has to cover the whole name: *.jpg does not take a name that goes on with .part.
    QTest::newRow("whole name") << ".jpg"
                                << "A_ABC_1.jpg.part" << false;
    QTest::newRow("no dot before it") << ".jpg"
                                      << "A_ABC_1jpg" << false;
    QTest::newRow("without a dot: that name only") << "jpg"
                                                   << "jpg" << true;
    QTest::newRow("without a dot: not as extension") << "jpg"
                                                     << "A.jpg" << false;
    // Wildcards inside the extension keep their meaning: .jp? becomes *.jp?, where the question
    // mark stands for exactly one character.
    QTest::newRow("question mark") << ".jp?"
                                   << "A.jpe" << true;
    QTest::newRow("bracket") << ".[jp]pg"
                             << "A.ppg" << true;
    QTest::newRow("space stays") << ".jpg, .png"
                                 << "A.png" << false;
    QTest::newRow("space matched") << ".jpg, .png"
                                   << " A.png" << true;
    QTest::newRow("non-Latin name") << ".jpg"
                                    << "婚礼_ABC_1.JPG" << true;
}

// The filters are compiled once per batch; they take exactly the names the folder listing's wildcards take.
void TestUploadSelection::nameFilterMatch()
{
    QFETCH(QString, exts);
    QFETCH(QString, name);
    QFETCH(bool, taken);
    QCOMPARE(UploadSelection(exts, QString(), 0, 1, {}).nameFilterMatches(name), taken);
    QCOMPARE(QDir::match(UploadSelection::nameFiltersFor(exts), name), taken);
}

void TestUploadSelection::namePattern_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matches");

    // The tail _ABC_.jpg is 9 characters long, so this name has exactly maxNameLength characters.
    const QString longName
        = QString(UploadSelection::maxNameLength - 9, QLatin1Char('n')) + QStringLiteral("_ABC_.jpg");
    QTest::newRow("empty matches every name") << ""
                                              << "A_ABC_1.jpg" << true;
    QTest::newRow("found anywhere") << "ABC_0"
                                    << "x_ABC_001.jpg" << true;
    QTest::newRow("anchored") << "^ABC"
                              << "x_ABC_001.jpg" << false;
    // Unlike the extension filters, the pattern tells capitals from small letters.
    QTest::newRow("letter case counts") << "abc"
                                        << "x_ABC_001.jpg" << false;
    QTest::newRow("invalid matches nothing") << "["
                                             << "x_ABC_001.jpg" << false;
    // An empty name would be found by an empty pattern, so this row shows that a broken pattern is
    // not treated as an empty one.
    QTest::newRow("invalid matches nothing, empty name") << "("
                                                         << "" << false;
    // The service writes the pattern for QRegExp: what only other engines know is invalid there and admits no name,
    // and a pattern that makes a backtracking engine give up still finds its match.
    QTest::newRow("inline option is invalid") << "(?i)abc"
                                              << "x_ABC_001.jpg" << false;
    QTest::newRow("lookbehind is invalid") << "(?<=_)ABC"
                                           << "x_ABC_001.jpg" << false;
    QTest::newRow("lazy quantifier is invalid") << "AB.*?C"
                                                << "x_ABC_001.jpg" << false;
    QTest::newRow("engine verb is invalid") << "(*LIMIT_MATCH=10000000)_"
                                            << "x_ABC_1.jpg" << false;
    // The first alternative cannot succeed, as the name does not consist of a's alone, yet 20 a's
    // with two ways each give 2^20 paths to try. The second alternative then finds the underscore
    // at index 20.
    QTest::newRow("exponential for backtracking, found")
        << "^(a|a)+$|_" << QString(20, QLatin1Char('a')) + "_ABC_1.jpg" << true;
    QTest::newRow("same pattern, short name") << "^(a|a)+$|_" << QString(5, QLatin1Char('a')) + "_ABC_1.jpg" << true;
    // The exclamation mark is neither a word character nor a space, so nothing matches, while the
    // 65 word characters before it can be split into groups in 2^64 ways.
    QTest::newRow("exponential for backtracking, no match")
        << "^(\\w+\\s?)*$" << QString(60, QLatin1Char('a')) + "_ABC_!.jpg" << false;
    // A pattern of a thousand characters that held QRegExp for seconds on one name.
    QString backtracking;
    // 250 groups of 4 characters and the final @ make 1001 characters. Each group may take one
    // character or none, so the 89 x's of the second row fit easily and only the presence of @
    // decides.
    for (int i = 0; i < 250; ++i)
        backtracking += QStringLiteral("(.?)");
    backtracking += QLatin1Char('@');
    QTest::newRow("many optional groups, no match") << backtracking << QString(90, QLatin1Char('x')) << false;
    QTest::newRow("many optional groups, found") << backtracking << QString(89, QLatin1Char('x')) + "@" << true;
    // The nested counts multiply to 100 * 100 * 100, a million copies of one letter.
    QTest::newRow("repeats nested beyond the engine's size")
        << "((a{100}){100}){100}" << QString(200, QLatin1Char('a')) << false;
    // QRegExp's own meaning of what other engines read otherwise.
    QTest::newRow("four hex digits") << "\\x0041BC"
                                     << "x_ABC_1.jpg" << true;
    // Octal 101 is 65, the letter A, so the pattern reads ABC.
    QTest::newRow("octal") << "\\0101BC"
                           << "x_ABC_1.jpg" << true;
    // Perl-style engines start a quoted stretch at this escape. Here it is a plain Q, so the
    // pattern is Qx.
    QTest::newRow("unknown escape is the letter") << "\\Qx"
                                                  << "Qx_ABC_1.jpg" << true;
    // Perl-style engines read this escape as any vertical white space, which would take the line
    // break in the name.
    QTest::newRow("vertical tab is one character") << "\\v"
                                                   << "a\nb_ABC_1.jpg" << false;
    // A missing lower bound counts as 0, so up to three x's may stand before the underscore.
    QTest::newRow("interval without lower bound") << "^x{,3}_"
                                                  << "xx_ABC_1.jpg" << true;
    // Perl-style engines also let the dollar match just before a final line break, which would
    // accept this name.
    QTest::newRow("dollar is the very end") << "jpg$"
                                            << "x_ABC_1.jpg\n"
                                            << false;
    QTest::newRow("dot takes a line break") << "a.b"
                                            << "a\nb_ABC_1.jpg" << true;
    QTest::newRow("closing bracket first in a class") << "^[]x]"
                                                      << "]_ABC_1.jpg" << true;
    QTest::newRow("word characters beyond ASCII") << "^\\w+_ABC"
                                                  << "婚礼_ABC_1.jpg" << true;
    // The question mark makes the anchor itself optional, so ABC is found at index 2. With a plus,
    // as in the next row, the start of the name is still required.
    QTest::newRow("optional anchor asks for nothing") << "^?ABC"
                                                      << "x_ABC_1.jpg" << true;
    QTest::newRow("repeated anchor asks for itself") << "^+ABC"
                                                     << "x_ABC_1.jpg" << false;
    // The second underscore is followed by 11: the group takes the first 1 and the reference asks
    // for another. In the next row a 2 follows, so the comparison fails.
    QTest::newRow("back reference, found") << "_(\\d)\\1"
                                           << "x_ABC_11.jpg" << true;
    QTest::newRow("back reference, not found") << "_(\\d)\\1"
                                               << "x_ABC_12.jpg" << false;
    // The bars add empty alternatives that match any name, so a false result can come only from
    // the length check. This pattern has exactly maxPatternLength characters, the next one has one
    // more.
    QTest::newRow("pattern at the length bound")
        << QStringLiteral("A") + QString(UploadSelection::maxPatternLength - 1, QLatin1Char('|')) << "x_ABC_1.jpg"
        << true;
    QTest::newRow("pattern beyond the length bound")
        << QStringLiteral("A") + QString(UploadSelection::maxPatternLength, QLatin1Char('|')) << "x_ABC_1.jpg" << false;
    QTest::newRow("name at the length bound") << "ABC" << longName << true;
    // ABC is still in the name, so only the one extra character can turn the answer to false.
    QTest::newRow("name beyond the length bound") << "ABC" << longName + QLatin1Char('g') << false;
}

void TestUploadSelection::namePattern()
{
    QFETCH(QString, pattern);
    QFETCH(QString, name);
    QFETCH(bool, matches);
    // The extension given here plays no part in nameMatches: some rows expect true for names
    // without .jpg, such as the x's followed by @.
    const UploadSelection selection(QStringLiteral(".jpg"), pattern, 0, 1, {});
    QCOMPARE(selection.nameMatches(name), matches);
}

// Names where QRegExp's meaning departs from what other engines make of the same pattern. Each row is checked against
// QRegExp itself as well, so the table cannot drift from it.
void TestUploadSelection::qRegExpMeaning_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    // Zero repeats are allowed, so the pattern matches the empty text at the start of a name
    // without an underscore.
    QTest::newRow("interval without bounds is a star") << "_{,}"
                                                       << "x" << true;
    QTest::newRow("empty interval is nothing") << "^x{}y"
                                               << "y_ABC_1.jpg" << true;
    // The range runs from the backslash (0x5C) down to 1 (0x31). Taken the other way it covers
    // 0x31 to 0x5C, which includes A (0x41) but not 0 (0x30), the next row's character.
    QTest::newRow("reversed range is taken the other way") << "^[\\\\-1]"
                                                           << "A_ABC_1.jpg" << true;
    QTest::newRow("reversed range, outside it") << "^[\\\\-1]"
                                                << "0_ABC_1.jpg" << false;
    QTest::newRow("dash after a set escape is a member") << "^[A\\D-a]"
                                                         << "-_ABC_1.jpg" << true;
    // The digit 5 (0x35) lies between the dash (0x2D) and a (0x61), so reading dash to a as a
    // range would take it.
    QTest::newRow("set escape in a range keeps the digits out") << "^[A\\D-a]"
                                                                << "5_ABC_1.jpg" << false;
    // Both digits belong to the reference, number 10, which has no group and matches empty, so the
    // 2 alone is enough. Read as group 1 and then a 0, it would need 20 in the name.
    QTest::newRow("reference digits run on") << "()2\\10"
                                             << "2_ABC_1.jpg" << true;
    QTest::newRow("reference beyond the groups matches empty") << "^x\\5y"
                                                               << "xy_ABC_1.jpg" << true;
    // The name has no c, so group 1 is never entered. The reference to it matches empty instead of
    // failing.
    QTest::newRow("reference to a group that took no part") << "c()|\\1"
                                                            << "xyz" << true;
    QTest::newRow("reference number wraps around") << "(a)\\65537"
                                                   << "aa_ABC_1.jpg" << true;
    // 65537 is 65536 + 1 and wraps to group 1, so a second a is needed after the first. The row
    // before would pass even if the reference matched empty; this one tells the two apart.
    QTest::newRow("wrapped reference compares") << "^(a)\\65537"
                                                << "ab_ABC_1.jpg" << false;
    // Both a then b and the single ab lead to c. The longer capture ab is kept, so the reference
    // needs ab after c, and here only an a follows. A backtracking engine would capture a first
    // and accept the name.
    QTest::newRow("captures keep the longer way") << "^(a|ab)b?c\\1"
                                                  << "abca_ABC_1.jpg" << false;
    QTest::newRow("captures keep the longer way, found") << "^(a|ab)b?c\\1"
                                                         << "abcab_ABC_1.jpg" << true;
    // The accent after the a is a word character too, so no word boundary lies between them.
    QTest::newRow("combining mark is a word character") << "a\\b"
                                                        << "a\u0301_ABC_1.jpg" << false;
    QTest::newRow("word set takes a combining mark") << "^\\w\\w_"
                                                     << "a\u0301_ABC_1.jpg" << true;
    // Inside the lookahead the text seems to start at b, so the boundary holds there. Other
    // engines see the a before it and find none.
    QTest::newRow("lookahead sees no word before it") << "a(?=\\bb)"
                                                      << "ab_ABC_1.jpg" << true;
    QTest::newRow("repeated lookahead asks for itself") << "^(?=a)+b"
                                                        << "b_ABC_1.jpg" << false;
    QTest::newRow("optional lookahead asks for nothing") << "^(?=a)*b"
                                                         << "b_ABC_1.jpg" << true;
    // All 20 letters are needed by the final count, so each optional group must take nothing. With
    // 19 letters, in the next row, no split works.
    QTest::newRow("many optional groups a backtracking engine gives up on")
        << "(.?){20}a{20}" << QString(20, QLatin1Char('a')) << true;
    QTest::newRow("same, one short") << "(.?){20}a{20}" << QString(19, QLatin1Char('a')) << false;
    QTest::newRow("back reference a backtracking engine gives up on")
        << "(a|a)+\\1!|_" << QString(40, QLatin1Char('a')) + "_ABC_1.jpg" << true;
}

void TestUploadSelection::qRegExpMeaning()
{
    QFETCH(QString, pattern);
    QFETCH(QString, name);
    QFETCH(bool, found);
    // indexIn returns the position, or -1 when nothing is found, so a match at index 0 counts as
    // found.
    QCOMPARE(QRegExp(pattern, Qt::CaseSensitive, QRegExp::RegExp).indexIn(name) >= 0, found);
    QCOMPARE(UploadSelection(QStringLiteral(".jpg"), pattern, 0, 1, {}).nameMatches(name), found);
}

// Patterns other engines read otherwise: what QRegExp refuses admits no name, what it takes is taken.
void TestUploadSelection::qRegExpValidity_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("valid");
    QTest::newRow("engine verb") << "(*ACCEPT)" << false;
    QTest::newRow("lone closing bracket") << "]" << false;
    QTest::newRow("lone closing brace") << "a}" << false;
    // All four digits form the number 1414, which is above the limit. The limit applies after
    // wrapping, which is why 65537 passes as 1 in the table above.
    QTest::newRow("reference beyond fourteen") << "\\1414" << false;
    // Octal 401 is 257, and a byte ends at 255.
    QTest::newRow("octal beyond a byte") << "\\0401" << false;
    // The count repeats the lookahead, so this pattern holds fourteen of them although only one is
    // written.
    QTest::newRow("fourteen lookaheads") << "(?:(?=a)){14}" << false;
    QTest::newRow("thirteen lookaheads") << "(?:(?=a)){13}" << true;
    QTest::newRow("count of 1025") << "a{1025}" << false;
    QTest::newRow("word boundary in a set") << "[\\b]" << false;
    QTest::newRow("closing bracket first in a set") << "[]a]" << true;
    QTest::newRow("interval without bounds") << "_{,}" << true;
    QTest::newRow("reversed range") << "[\\\\-1]" << true;
    QTest::newRow("range after a set escape") << "[A\\D-a]" << true;
    QTest::newRow("quantified anchor") << "^*a" << true;
}

void TestUploadSelection::qRegExpValidity()
{
    QFETCH(QString, pattern);
    QFETCH(bool, valid);
    QCOMPARE(QRegExp(pattern, Qt::CaseSensitive, QRegExp::RegExp).isValid(), valid);
    QCOMPARE(NamePattern(pattern).isValid(), valid);
    // An empty name is found by any pattern that matches empty, so a refused one shows there.
    const QString emptyMatch = pattern + QStringLiteral("|");
    // The added bar gives an empty alternative that is found in any name. Thirteen lookaheads for
    // an a, for example, would fail on x.jpg without it, though the pattern is valid.
    QCOMPARE(UploadSelection(QStringLiteral(".jpg"), emptyMatch, 0, 1, {}).nameMatches(QStringLiteral("x.jpg")), valid);
}

// QRegExp takes a reference whose number wraps around to 0 and then reads outside its own tables (the program
// ended there): such a pattern admits no name.
void TestUploadSelection::referenceToGroupZeroIsRefused()
{
    // 65536 and 131072 are multiples of 2^16, so both wrap to 0. The second pattern could find the
    // x through its other alternative, but the refusal covers the whole pattern. QRegExp is not
    // run for comparison here, as it could end the test program.
    for (const QString &pattern : { QStringLiteral("\\65536"), QStringLiteral("(a)\\131072|x") }) {
        QVERIFY(!NamePattern(pattern).isValid());
        QVERIFY(!UploadSelection(QStringLiteral(".jpg"), pattern, 0, 1, {}).nameMatches(QStringLiteral("x_ABC_1.jpg")));
    }
}

// A pattern that needs more work on a name than the bound allows counts as not matching there, even where an
// unbounded search would have found it, and the log tells it once. With a back reference the captures are followed
// from every position as QRegExp follows them, which on a name of a thousand characters costs far more than the
// bound (QRegExp itself takes about a tenth of a second there).
void TestUploadSelection::patternBeyondItsWorkBoundMatchesNothing()
{
    // A message handler is a plain function pointer, so the lambda cannot capture and counts in a
    // static variable. That outlives the call, hence the reset.
    static int warnings = 0;
    warnings = 0;
    // Installed before the selection is built, so that warnings from its constructor are counted
    // as well.
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &) {
              if (type == QtWarningMsg)
                  ++warnings;
          });
    const UploadSelection selection(QStringLiteral(".jpg"), QStringLiteral("(a|a)+\\1!|_"), 0, 1, {});
    const QString name = QString(1000, QLatin1Char('a')) + QStringLiteral("_ABC_1.jpg");
    QVERIFY(!selection.nameMatches(name));
    // A second name over the bound on the same selection must not add a second warning.
    QVERIFY(!selection.nameMatches(name + QLatin1Char('x')));
    // Giving up on one name does not disable the pattern: here the underscore is found within the
    // bound.
    QVERIFY(selection.nameMatches(QStringLiteral("b_ABC_1.jpg")));
    // The same without a back reference: the automaton settles it at once.
    QVERIFY(UploadSelection(QStringLiteral(".jpg"), QStringLiteral("(a|a)+a!|_"), 0, 1, {}).nameMatches(name));
    qInstallMessageHandler(previous);
    QCOMPARE(warnings, 1);
}

// A refused pattern admits no file at any batch, and the log tells it once, not at every batch.
void TestUploadSelection::refusedPatternIsToldOnce()
{
    static int warnings = 0;
    warnings = 0;
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &) {
              if (type == QtWarningMsg)
                  ++warnings;
          });
    // A new selection is built for each batch, so the memory of having told must outlive a single
    // object. No other test uses this exact pattern text, so none can have used up its warning.
    for (int batch = 0; batch < 3; ++batch)
        QVERIFY(!UploadSelection(QStringLiteral(".jpg"), QStringLiteral("(*ACCEPT)x"), 0, 1, {})
                     .nameMatches(QStringLiteral("x_ABC_1.jpg")));
    qInstallMessageHandler(previous);
    QCOMPARE(warnings, 1);
}

// Bounds are in KiB, sizes in bytes, and both ends are exclusive: 1 to 4 KiB takes 1025 to 4095
// bytes.
void TestUploadSelection::sizeWindow_data()
{
    QTest::addColumn<qint64>("minKiB");
    QTest::addColumn<qint64>("maxKiB");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<bool>("fits");
    QTest::newRow("exactly min") << qint64(1) << qint64(4) << qint64(1024) << false;
    QTest::newRow("just above min") << qint64(1) << qint64(4) << qint64(1025) << true;
    QTest::newRow("just below max") << qint64(1) << qint64(4) << qint64(4095) << true;
    QTest::newRow("exactly max") << qint64(1) << qint64(4) << qint64(4096) << false;
    // A maximum of 0 is taken literally and does not mean unlimited, so no size fits.
    QTest::newRow("no upper bound") << qint64(0) << qint64(0) << qint64(1) << false;
    QTest::newRow("empty file above a zero min") << qint64(0) << qint64(4) << qint64(0) << false;
    // This maximum is 2^54 - 1 KiB. Multiplied by 1024 it exceeds qint64 and would wrap to a
    // negative bound, so the comparison must hold without that overflow.
    QTest::newRow("bound beyond any size")
        << qint64(0) << std::numeric_limits<qint64>::max() / 512 << std::numeric_limits<qint64>::max() - 1 << true;
}

void TestUploadSelection::sizeWindow()
{
    QFETCH(qint64, minKiB);
    QFETCH(qint64, maxKiB);
    QFETCH(qint64, bytes);
    QFETCH(bool, fits);
    QCOMPARE(UploadSelection(QStringLiteral(".jpg"), QString(), minKiB, maxKiB, {}).sizeFits(bytes), fits);
}

// Fills a folder with one entry of each kind that has to be left out beside two that belong in,
// then compares the complete listing.
void TestUploadSelection::onlyPlainFilesDirectlyInTheFolder()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QDir folder(temp.path());
    // Besides the two wanted files there is a hidden one, one with another extension and one named
    // just jpg. Each gets 5 bytes, inside the window of 0 to 1 KiB, so size cannot be what
    // excludes it.
    for (const char *name : { "A_ABC_1.jpg", "B_ABC_2.JPG", ".C_ABC_3.jpg", "D_ABC_4.png", "jpg" }) {
        QFile file(folder.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("bytes");
    }
    // The folder's own name passes the filter, so only its kind keeps it out. The file copied into
    // it shows that the listing does not descend.
    QVERIFY(folder.mkdir(QStringLiteral("sub.jpg")));
    QVERIFY(QFile::copy(
        folder.filePath(QStringLiteral("A_ABC_1.jpg")), folder.filePath(QStringLiteral("sub.jpg/E_ABC_5.jpg"))));
    QVERIFY(
        QFile::link(folder.filePath(QStringLiteral("A_ABC_1.jpg")), folder.filePath(QStringLiteral("F_ABC_6.jpg"))));
    // The target does not exist, so this link dangles, while the link before it leads to a real
    // file. Neither may be listed.
    QVERIFY(QFile::link(folder.filePath(QStringLiteral("missing")), folder.filePath(QStringLiteral("G_ABC_7.jpg"))));
    // Opening a named pipe for reading normally blocks until a writer comes, so it has to be left
    // out by kind, before any attempt to read it.
    QCOMPARE(::mkfifo(QFile::encodeName(folder.filePath(QStringLiteral("H_ABC_8.jpg"))).constData(), 0600), 0);

    QStringList files = UploadSelection(QStringLiteral(".jpg"), QString(), 0, 1, {}).filesIn(folder.path());
    // Sorted so that the comparison does not depend on the order of the listing.
    files.sort();
    QCOMPARE(files, QStringList({ "A_ABC_1.jpg", "B_ABC_2.JPG" }));

    // An extension without a dot names a whole file.
    QCOMPARE(UploadSelection(QStringLiteral("jpg"), QString(), 0, 1, {}).filesIn(folder.path()), QStringList { "jpg" });
}

// Creates a QCoreApplication only, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestUploadSelection)
#include "tst_UploadSelection.moc"
