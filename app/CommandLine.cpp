#include "CommandLine.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <vector>

#ifndef GLIMTIDE_VERSION
#error "GLIMTIDE_VERSION is the project's version, set by the build"
#endif

namespace {

void describeOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Downloads the photos to retouch from the Korvessa photo-album service and uploads the "
                       "retouched ones. Started without options it opens its login window."));
    // As long options, Qt's own "-reverse" or "-platform" are not read as runs of single letters that might hold
    // a "v" or an "h".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    parser.addVersionOption();
}

} // namespace

CommandLine::Request CommandLine::requestOf(const QStringList &arguments)
{
    QCommandLineParser parser;
    describeOptions(parser);
    // Options the parser does not know are Qt's or nobody's; they are left to the start as they always were.
    parser.parse(arguments);
    if (parser.isSet(QStringLiteral("help-all")))
        return Request::HelpWithQtOptions;
    if (parser.isSet(QStringLiteral("help")))
        return Request::Help;
    if (parser.isSet(QStringLiteral("version")))
        return Request::Version;
    return Request::Start;
}

void CommandLine::answerIfAsked(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QString option;
    switch (requestOf(arguments)) {
    case Request::Start:
        return;
    case Request::Version:
        option = QStringLiteral("--version");
        break;
    case Request::Help:
        option = QStringLiteral("--help");
        break;
    case Request::HelpWithQtOptions:
        option = QStringLiteral("--help-all");
        break;
    }

    // The parser answers from an application object (the program's name as called, its name and version). A core
    // one needs no display; it gets a copy of the argument vector, since it may take arguments out of it.
    std::vector<char *> copy(argv, argv + argc + 1);
    int count = argc;
    QCoreApplication core(count, copy.data());
    QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GLIMTIDE_VERSION));
    QCommandLineParser parser;
    describeOptions(parser);
    // Only the option asked for, so that Qt's options beside it are not refused as unknown.
    parser.process(QStringList { arguments.constFirst(), option });
}
