#pragma once
// Test hooks of the GUI start, read from the environment once the main window is placed:
//   K7TOOL_REPORT_SHOWN=1      print "K7Tool main window shown" and go on (end-to-end tests)
//   K7TOOL_QUIT_WHEN_SHOWN=1   print "K7Tool main window shown" and end (start-up benchmark)
//   K7TOOL_REPORT_TEXTS=1      also print "K7Tool tool bar: <text>|<text>|..." (language tests)
//   K7TOOL_SHOT=<what> and K7TOOL_SHOT_FILE=<png>: save one picture, print its path, end.
//   K7TOOL_SHOT_TEXTS=<file>   with a shot, also write the texts of the shown windows there
//   K7TOOL_PSEUDO_TEXTS=1      (read at start-up) every table text is marked, see K7Strings.h
//     main                  the main window
//     menu:<objectName>     the main window with that menu opened (menuFile, menuEdit, ...)
//     cmd:<id>              runs the command and saves the window it opens (a dialog)
//     statuslists           the main window with both status lists open
//     readonly              the main window in read only mode (its sign in the status bar)
//     log                   the application log window
//     window:<name>         a window registered with RegisterScreenshotWindow
//                           (core/K7ScreenshotWindows.h)
// scripts/screenshots.sh drives these under xvfb-run.
class CMainFrame;

void RunScreenshotHookIfAsked(CMainFrame* frame);
