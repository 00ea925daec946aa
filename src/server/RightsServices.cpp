#include "server/RightsServices.h"

#include "core/CProgramSecurity.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7LanguageModule.h"
#include "devicecomm/ComResult.h"
#include "server/ServerSecurity.h"

#include <QApplication>

namespace {

constexpr int kCmdSecurity = 34009;

}  // namespace

void RegisterRightsServices() {
  CK7AppServices& s = K7AppServices();
  s.loadLanguageLibrary = [] {
    LoadLanguageLibrary();
    // The controller link keeps its result texts in a table of its own.
    ReloadComResultTexts();
  };
  s.unloadLanguageLibrary = [] {
    UnloadLanguageLibrary();
    ReloadComResultTexts();
  };
  s.checkAccess = [](unsigned right) { return K7Security().CheckAccess(right); };
  s.languageNames = [] {
    QStringList names;
    for (const CLanguageItem& item : K7Languages().AvailableLanguages()) names << item.name;
    return names;
  };
  s.openManualSection = [](const QString& section) { OpenManualSection(section); };
  s.homePageAddress = [] { return K7Languages().HomePage(); };
  InstallClientSecurity();

  K7Commands().Add(kCmdSecurity, kCmdPriorityApp, nullptr, [](int) {
    OnSecurityCommand(QApplication::activeWindow());
    return true;
  });
}
