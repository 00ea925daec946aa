#pragma once
// Windows that scripts/screenshots.sh can picture by name ("window:<name>" in its list). A
// library registers a factory for each window it builds (from its service registration,
// which main() calls); the factory makes the window over the main window, filled with typical
// content, and the screenshot hook shows it, takes the picture and ends the program.
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

using ScreenshotWindowFactory = std::function<QWidget*(QWidget* mainWindow)>;

void RegisterScreenshotWindow(const QString& name, ScreenshotWindowFactory make);
ScreenshotWindowFactory FindScreenshotWindow(const QString& name);
QStringList ScreenshotWindowNames();

// The shared windows of the core: standby, keylock, password, preset, identical, printwait,
// splash, about.
void RegisterCoreScreenshotWindows();
