#pragma once

#include <QStringList>

// The options the program answers on the terminal: --version, --help and --help-all. Every other start, whatever
// its arguments (Qt's own, such as -platform or -style, among them), brings the windows up as before.
class CommandLine
{
public:
    enum class Request
    {
        Start,
        Version,
        Help,
        HelpWithQtOptions,
    };

    // arguments as the process got them, the program's own path first.
    static Request requestOf(const QStringList &arguments);

    // Prints the answer to an option it knows and ends the process, as Qt's parser does; returns only when the
    // program is to start. It runs before the application object exists, so an answer needs no display.
    static void answerIfAsked(int argc, char *argv[]);
};
