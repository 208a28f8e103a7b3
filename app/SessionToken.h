#pragma once

#include <QString>

// The form in which the program keeps the login's session token and sends it back as "tt": five character
// substitutions applied one after the other, then a fixed prefix and suffix. The service knows the form and maps
// a "tt" back to the token it issued.
class SessionToken
{
public:
    static QString fromServiceToken(const QString &token);
};
