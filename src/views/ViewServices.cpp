#include "views/ViewServices.h"

#include "core/K7AppCommands.h"
#include "core/K7AppLog.h"
#include "core/K7AppServices.h"
#include "server/K7LogJobCommands.h"
#include "views/CMainFrame.h"

void RegisterViewServices() {
  RegisterAppLogServices();
  RegisterLogJobCommands();
  K7AppServices().createMainFrame = []() -> QWidget* {
    RegisterAppCommands();
    return new CMainFrame;
  };
}
