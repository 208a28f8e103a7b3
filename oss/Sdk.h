#pragma once

namespace oss {

// Process-wide start and stop of the transport library. Call InitializeSdk once before the first client is built
// (while only one thread runs) and ShutdownSdk after the last client is gone. InitializeSdk also ignores SIGPIPE
// when the program left it at its default.
void InitializeSdk();
void ShutdownSdk();
bool IsSdkInitialized();

} // namespace oss
