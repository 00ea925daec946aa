/*
 * Fills the shared command map with handlers that act on the application object, and with update
 * functions that set the check marks. The update functions read the current state each time they
 * run, so no menu state is kept here. The language entries are matched by position in
 * K7LanguageNames(), which both the handler and its update function ask for anew.
 */
#include "core/K7AppCommands.h"

#include "core/CAboutDlg.h"
#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>

QStringList K7LanguageNames() {
  if (const auto& names = K7AppServices().languageNames) {
    // An empty list from the loader is treated like no loader, so the menu has at least one entry.
    const QStringList list = names();
    if (!list.isEmpty()) return list;
  }
  return {QStringLiteral("English")};
}

QString K7EffectiveLanguage() {
  const QString current = K7App()->CurrentLanguage();
  // "default" matches no module: the built-in English serves.
  return current.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0 ? QStringLiteral("English")
                                                                              : current;
}

void RegisterAppCommands() {
  // A second call would otherwise add every handler again.
  static bool done = false;
  if (done) return;
  done = true;
  CCommandMap& m = K7Commands();
  const int p = kCmdPriorityApp;

  m.Add(
      kCmdLanguageFirst, kCmdLanguageLast, p, nullptr,
      [](int id) {
        // kCmdLanguageFirst itself gives -1 and the id after it gives 0, the first language. Ids
        // beyond the list are ignored too, since the range may be longer than the list.
        const int index = id - (kCmdLanguageFirst + 1);
        const QStringList names = K7LanguageNames();
        if (index < 0 || index >= names.size()) return true;  // the placeholder does nothing
        // Choosing the language already in use makes no request.
        if (names[index].compare(K7EffectiveLanguage(), Qt::CaseInsensitive) != 0)
          K7App()->RequestLanguage(names[index]);
        return true;
      },
      [](CCmdUI& ui) {
        const int index = ui.id - (kCmdLanguageFirst + 1);
        const QStringList names = K7LanguageNames();
        ui.checkable = true;
        ui.checked = index >= 0 && index < names.size() &&
                     names[index].compare(K7EffectiveLanguage(), Qt::CaseInsensitive) == 0;
        return true;
      });

  m.Add(kCmdAbout, p, nullptr, [](int) {
    // exec() runs its own event loop and returns when the box is closed, so the dialog can live on
    // the stack.
    CAboutDlg dlg(QApplication::activeWindow());
    dlg.exec();
    return true;
  });

  m.Add(
      kCmdSplitMeasurements, p, nullptr,
      [](int) {
        K7App()->SetSeparateMeasures(!K7App()->SeparateMeasures());
        return true;
      },
      [](CCmdUI& ui) {
        ui.checkable = true;
        ui.checked = K7App()->SeparateMeasures();
        return true;
      });

  // Builds one handler per unit system. The inner lambda captures the flag by value because it
  // outlives this function in the map.
  auto units = [](bool metric) {
    return [metric](int) {
      // Picking the units already in use broadcasts nothing.
      if (K7App()->MetricUnits() != metric) {
        K7App()->SetMetricUnits(metric);
        K7App()->BroadcastSettingsChange();
      }
      return true;
    };
  };
  auto unitsUpdate = [](bool metric) {
    return [metric](CCmdUI& ui) {
      ui.checkable = true;
      ui.checked = K7App()->MetricUnits() == metric;
      return true;
    };
  };
  m.Add(kCmdMetric, p, nullptr, units(true), unitsUpdate(true));
  m.Add(kCmdImperial, p, nullptr, units(false), unitsUpdate(false));

  auto display = [](bool groups) {
    return [groups](int) {
      K7App()->RequestTreeDisplay(groups);
      return true;
    };
  };
  auto displayUpdate = [](bool groups) {
    return [groups](CCmdUI& ui) {
      ui.checkable = true;
      ui.checked = K7App()->TreeDisplayFlag() == groups;  // the applied value
      return true;
    };
  };
  m.Add(kCmdFilesAndGroups, p, nullptr, display(true), displayUpdate(true));
  m.Add(kCmdSeamNumber, p, nullptr, display(false), displayUpdate(false));

  // A second instance of the program shows the log browser.
  m.Add(kCmdViewLogs, p, nullptr, [](int) {
    // Started detached, so this instance does not wait for the new one and may exit before it.
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("/LOGVIEW")});
    return true;
  });
}
