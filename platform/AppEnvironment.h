#pragma once

// What the program sets up differently per operating system before and around its windows.
class AppEnvironment
{
public:
    // Before the application object exists: the media back-end variable (macOS only; Qt 5 ignores it elsewhere)
    // and high-DPI scaling.
    static void prepareProcess();

    // True where the desktop shows one menu bar of its own (macOS). Elsewhere a parentless menu bar is never
    // shown, so the program's menus go into the main window.
    static bool hasSystemMenuBar();
};
