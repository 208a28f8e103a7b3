#pragma once

#include <QString>

// Whether a name can be used as exactly one path component: not empty, not "." or "..", no "/", "\\", NUL or
// control character. Names from the service (album and photographer folders, photo files) and names of the
// retouched-photo folder pass this one rule before they become part of a path, so a name cannot move a file
// somewhere the user never chose.
bool isSinglePathComponent(const QString &name);
