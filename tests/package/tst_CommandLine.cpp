#include "CommandLine.h"
#include "Globals.h"

#include <QProcess>
#include <QTest>

Q_DECLARE_METATYPE(CommandLine::Request)

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void requestOf_data();
    void requestOf();
    void versionAnswersWithoutDisplay_data();
    void versionAnswersWithoutDisplay();
    void helpAnswersWithoutDisplay();
    void versionIsTheProjectVersion();
};

void TestCommandLine::requestOf_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Request>("expected");
    using R = CommandLine::Request;
    QTest::newRow("no arguments") << QStringList() << R::Start;
    QTest::newRow("--version") << QStringList { "--version" } << R::Version;
    QTest::newRow("-v") << QStringList { "-v" } << R::Version;
    QTest::newRow("--help") << QStringList { "--help" } << R::Help;
    QTest::newRow("-h") << QStringList { "-h" } << R::Help;
    QTest::newRow("--help-all") << QStringList { "--help-all" } << R::HelpWithQtOptions;
    // Qt's own options go on to the windows; read as runs of letters they would hold a "v" or an "h".
    QTest::newRow("Qt's -platform") << QStringList { "-platform", "offscreen" } << R::Start;
    QTest::newRow("Qt's -reverse") << QStringList { "-reverse" } << R::Start;
    QTest::newRow("Qt's -stylesheet") << QStringList { "-stylesheet", "look.qss" } << R::Start;
    QTest::newRow("an unknown option") << QStringList { "--verbose" } << R::Start;
    QTest::newRow("a word, not an option") << QStringList { "version" } << R::Start;
    QTest::newRow("--version among Qt's options")
        << QStringList { "-platform", "offscreen", "--version" } << R::Version;
    QTest::newRow("--help beside an unknown option") << QStringList { "--bogus", "--help" } << R::Help;
}

void TestCommandLine::requestOf()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Request, expected);
    arguments.prepend(QStringLiteral("/usr/bin/korvessa-glimtide"));
    QCOMPARE(CommandLine::requestOf(arguments), expected);
}

namespace {

// The real program, with a platform that needs a display and none to connect to: had it built its windows it would
// abort instead of answering. Returns its standard output, or a null text when it did not end with code 0.
QString answerOf(const QString &option)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(GLIMTIDE_PROGRAM), { option });
    if (!program.waitForFinished(30000) || program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0) {
        qWarning("%s %s: %s", GLIMTIDE_PROGRAM, qPrintable(option), program.readAllStandardError().constData());
        return QString();
    }
    return QString::fromUtf8(program.readAllStandardOutput());
}

} // namespace

void TestCommandLine::versionAnswersWithoutDisplay_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("--version") << QStringLiteral("--version");
    QTest::newRow("-v") << QStringLiteral("-v");
}

void TestCommandLine::versionAnswersWithoutDisplay()
{
    QFETCH(QString, option);
    QCOMPARE(answerOf(option), QStringLiteral("KorvessaGlimtide ") + appVersion + QLatin1Char('\n'));
}

void TestCommandLine::helpAnswersWithoutDisplay()
{
    const QString help = answerOf(QStringLiteral("--help"));
    QVERIFY2(help.startsWith(QStringLiteral("Usage: " GLIMTIDE_PROGRAM " [options]\n")), qPrintable(help));
    QVERIFY2(help.contains(QStringLiteral("-h, --help")), qPrintable(help));
    QVERIFY2(help.contains(QStringLiteral("-v, --version")), qPrintable(help));
}

// The windows show appVersion; the package, the bundle and --version carry the project's version.
void TestCommandLine::versionIsTheProjectVersion()
{
    QCOMPARE(appVersion, QStringLiteral(GLIMTIDE_PROJECT_VERSION));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_CommandLine.moc"
