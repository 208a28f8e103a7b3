#pragma once

#include <QString>

// The PEM file of certificate authorities the program trusts besides the system's own: the build setting
// GLIMTIDE_EXTRA_CA_FILE, empty when none is set. The service client trusts it from start-up on and every storage
// client is built with it, so that both kinds of connection trust the same authorities.
class ExtraCaFile
{
public:
    // Any thread.
    static QString path();
    // Tests name their per-run CA instead of the build setting; it holds for everything set up after the call.
    static void setPathForTesting(const QString &path);
};
