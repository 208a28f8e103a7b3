#pragma once

#include <QString>

class CUnify;
class SettingsStore;

// Process-wide values every subsystem reaches without being handed them. They are built by a static
// initialiser before main and live until the process ends.
extern const QString appVersion;   // "3.7"
extern const QString appVersionId; // "37", sent as "cv"
extern const QString appBuild;     // "2025111701"

// Request channels: each belongs to exactly one thread, the one that first asks it for its client.
extern CUnify *const gUnify;         // interface thread: login, dialogs, main window
extern CUnify *const gUnifyUpload;   // upload worker: upload acknowledgements
extern CUnify *const gUnifyCfgDown;  // download worker: download credentials
extern CUnify *const gUnifyCfgUp;    // upload worker: upload credentials
extern CUnify *const gUnifyGetPhoto; // interface thread: scan rounds
extern CUnify *const gUnifyThread;   // download worker: acknowledgements, photographer folders

// The session token of the last login; read on the interface thread only, workers get copies.
extern QString mToken;

// The settings store, created by the login window's constructor.
extern SettingsStore *mSettings;
