/*
 * Connects the core's service table to the language, manual and access-right functions, then
 * installs the client security, adds the security command and registers three sample dialogs for
 * screenshots. The callbacks capture nothing and ask the language and security objects when they
 * are called, so later changes of language or rights need no new registration.
 */
#include "server/RightsServices.h"

#include "core/CLogonDlg.h"
#include "core/CProgramSecurity.h"
#include "core/CRightsEditDlg.h"
#include "core/K7AppServices.h"
#include "core/K7CommandIds.h"
#include "core/K7Commands.h"
#include "core/K7LanguageModule.h"
#include "core/K7ScreenshotWindows.h"
#include "devicecomm/ComResult.h"
#include "server/ServerSecurity.h"

#include <QApplication>

namespace {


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
    // Must follow the unloading, or the separate table would keep the result texts of the language
    // just dropped.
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
    // The window is looked up when the command runs, since the active one changes after
    // registration.
    OnSecurityCommand(QApplication::activeWindow());
    return true;
  });

  // Pictures for scripts/screenshots.sh: the logon dialog asked for two rights, the editor
  // with a small table (the group entry selected) and the editor read-only.
  RegisterScreenshotWindow(QStringLiteral("logon"), [](QWidget* main) {
    auto* dlg = new CLogonDlg(main, CProgramSecurity::RightsToText(ACCESS_LOG_SETTINGS | ACCESS_LOGGING_ONOFF));
    dlg->SetPasswordForTest(QStringLiteral("password"));
    return dlg;
  });
  RegisterScreenshotWindow(QStringLiteral("rights"), [](QWidget* main) {
    // The flag after the entries makes the editor read-only: false here, true in the last picture.
    auto* dlg = new CRightsEditDlg({{CAccessEntry::kEveryone, QString(), ACCESS_WRITE_PROTECTION},
                                    {CAccessEntry::kGroup, QStringLiteral("k7tool"), ACCESS_LOGGING_ONOFF | ACCESS_LOG_SETTINGS},
                                    {CAccessEntry::kUser, QStringLiteral("root"), ACCESS_ALL}},
                                   false, main);
    // Entries count from 0, so 1 is the group between everyone and the user.
    dlg->SelectEntry(1);
    return dlg;
  });
  RegisterScreenshotWindow(QStringLiteral("rights-readonly"), [](QWidget* main) {
    return new CRightsEditDlg({{CAccessEntry::kEveryone, QString(), ACCESS_ALL}}, true, main);
  });
}
