#pragma once
// The application object's own commands, the same from the main window's menu and from the
// tray menu: the language list, units, tree display, the About box and "View Log files...".
// Security, automatic backup and the log-job commands are attached by the libraries that
// build them (core/K7Commands.h).
#include <QStringList>

inline constexpr int kCmdLanguageFirst = 33000;  // 33000 is the resources' placeholder item
inline constexpr int kCmdLanguageLast = 33099;
inline constexpr int kCmdAbout = 57664;
inline constexpr int kCmdSplitMeasurements = 34873;
inline constexpr int kCmdMetric = 34879;
inline constexpr int kCmdImperial = 34880;
inline constexpr int kCmdSeamNumber = 34017;
inline constexpr int kCmdFilesAndGroups = 34016;
inline constexpr int kCmdViewLogs = 34897;

// Attaches the handlers above to the command map (once per process).
void RegisterAppCommands();

// The languages of the language menu (item 33001 + i is entry i): the loader's list, or
// "English" alone.
QStringList K7LanguageNames();
// The language in use as the menu shows it ("English" while the built-in texts serve).
QString K7EffectiveLanguage();
