// The commands install, uninstall, start and stop of the system service.
// Each prints its outcome and returns the exit code (0, or 1 on failure).
#pragma once

namespace trellanapp {

int InstallService();
int UninstallService();
int StartService();
int StopService();

}  // namespace trellanapp
