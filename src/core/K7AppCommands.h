#pragma once
// The application object's own commands, the same from the main window's menu and from the
// tray menu: the language list, units, tree display, the About box and "View Log files...".
// Security, automatic backup and the log-job commands are attached by the libraries that
// build them (core/K7Commands.h).
#include "core/K7CommandIds.h"

#include <QStringList>

// Attaches the handlers above to the command map (once per process).
void RegisterAppCommands();

// The languages of the language menu (item 33001 + i is entry i): the loader's list, or
// "English" alone.
QStringList K7LanguageNames();
// The language in use as the menu shows it ("English" while the built-in texts serve).
QString K7EffectiveLanguage();
