#include "views/ViewServices.h"

#include "core/K7AppCommands.h"
#include "core/K7AppLog.h"
#include "core/K7AppServices.h"
#include "server/K7LogJobCommands.h"
#include "views/CK7Container.h"
#include "views/CMainFrame.h"

void RegisterViewServices() {
  RegisterAppLogServices();
  RegisterLogJobCommands();
  RegisterDeviceTreePane();
  K7AppServices().createMainFrame = []() -> QWidget* {
    RegisterAppCommands();
    return new CMainFrame;
  };
}
