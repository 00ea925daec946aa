#pragma once
// The "settings changed" notice (font size, units, display): every window that draws with
// the application's fonts or units receives this event and lays itself out again. The main
// frame passes it to all its descendants; BroadcastK7SettingChange sends it to every widget
// of the process.
#include <QEvent>

QEvent::Type K7SettingChangeEvent();
// Sends the event to every widget (GUI thread). Connected once to the application object's
// settings-change notice by InstallK7SettingChangeBroadcast.
void BroadcastK7SettingChange();
void InstallK7SettingChangeBroadcast();
