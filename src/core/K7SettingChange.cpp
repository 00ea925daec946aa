/*
 * Sends one process-wide event type, registered with Qt on first use, to the widgets of the
 * process each time the application object reports changed settings.
 */
#include "core/K7SettingChange.h"

#include "core/CK7ToolApp.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

QEvent::Type K7SettingChangeEvent() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void BroadcastK7SettingChange() {
  // A process with only a QCoreApplication has no widgets to notify.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  // A receiver may create or delete widgets: walk a guarded copy.
  QList<QPointer<QWidget>> widgets;
  for (QWidget* w : QApplication::allWidgets()) widgets << w;
  for (const auto& w : widgets) {
    if (!w) continue;
    QEvent e(K7SettingChangeEvent());
    QCoreApplication::sendEvent(w, &e);
  }
}

void InstallK7SettingChangeBroadcast() {
  static bool installed = false;
  // A second listener would make every widget lay itself out twice per change.
  if (installed) return;
  installed = true;
  K7App()->AddSettingsChangeListener([] { BroadcastK7SettingChange(); });
}
