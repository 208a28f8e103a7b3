#include "Globals.h"

#include "CUnify.h"

// One translation unit keeps the order of construction the one written here.
const QString appVersion = QStringLiteral("3.7");
const QString appVersionId = QStringLiteral("37");
const QString appBuild = QStringLiteral("2025111701");

CUnify *const gUnify = new CUnify;
CUnify *const gUnifyUpload = new CUnify;
CUnify *const gUnifyCfgDown = new CUnify;
CUnify *const gUnifyCfgUp = new CUnify;
CUnify *const gUnifyGetPhoto = new CUnify;
CUnify *const gUnifyThread = new CUnify;

QString mToken;

SettingsStore *mSettings = nullptr;
