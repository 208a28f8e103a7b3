#pragma once

class SettingsStore;

// The program's start-up and shutdown: everything between building the application object and destroying it.
// The entry point only builds the application around run, so tests run the very same start-up in-process.
class AppStartup
{
public:
    // Before the application object exists.
    static void prepareProcess();

    // Names the application, starts the log and the storage client, builds the login window, the main window, the
    // settings dialog and the menu bar, runs the event loop and takes everything down again in order. Returns the
    // event loop's exit code.
    static int run();

    // "download/concurrency" clamped to 1..5; 2 when it is missing, 1 for a text that is not a number.
    static int readDownloadConcurrency(const SettingsStore &settings);
};
