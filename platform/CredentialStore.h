#pragma once

#include <QString>

// The one remembered password of automatic login, kept in the desktop's protected credential store (the Secret
// Service) under a fixed service and account name. There is no plaintext fallback: when the store cannot be
// reached there is no remembered password, and automatic login asks for it.
class CredentialStore
{
public:
    static const QString serviceName;
    static const QString accountName;

    // The empty text when nothing is remembered or the store is unavailable.
    static QString readPassword();
    static bool writePassword(const QString &password);
    static bool deletePassword();

    // Tests that are not about the real store put one in memory in its place, or none at all.
    enum class Backend
    {
        System,
        Memory,
        Unavailable
    };
    static void setBackendForTesting(Backend backend);
};
