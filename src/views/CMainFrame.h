#pragma once
// The GUI's main window: menu 1000, the toolbar of 15 buttons with their texts under the
// images, the status bar, and one central pane (the device-tree container, IK7MainPane).
// Commands are data (views/MainFrameCommands.h): every menu item, toolbar button and
// accelerator runs its id through the command map (core/K7Commands.h), and one update pass
// (when a menu opens and whenever the command map asks) enables and checks them.
//
// The placement is restored 250 ms after creation (the window stays frozen until then) from
// "MAIN_WINDOW"/"WindowPos", else the frame fills its screen's work area less one icon size
// on every side; at close the placement, the bars' visibility and the read-only mode are
// saved in "MAIN_WINDOW". The frame ends on SIGTERM (through the application) and on the
// D-Bus method Terminate of "org.k7tool.K7Tool" (path /K7Tool) on the session bus.
#include <QMainWindow>
#include <QPointer>

#include <map>
#include <memory>

#include "views/IK7MainPane.h"
#include "views/MainFrameCommands.h"

class CStatBar;
class QLabel;
class QMenu;
class QToolBar;
class QToolButton;

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 600;
  static constexpr int kMinHeight = 400;
  static constexpr int kPlacementDelayMs = 250;
  static constexpr unsigned kAccessWriteProtection = 0x02;

  explicit CMainFrame(QWidget* parent = nullptr);
  ~CMainFrame() override;

  CStatBar* StatusBar() const { return m_statusBar; }
  QToolBar* ToolBar() const { return m_toolBar; }
  IK7MainPane* Pane() const { return m_pane.get(); }
  // The menu action of a command ("cmd_<id>"), the toolbar action ("tb_<id>").
  QAction* CommandAction(int id) const;
  QAction* ToolAction(int id) const;
  QMenu* TopMenu(int index) const;
  QMenu* NewPopup() const { return m_newPopup; }
  // The status bar's sign of read only mode (shown while the mode is on).
  QLabel* ReadOnlySign() const { return m_readOnlySign; }

  // Runs every update rule and sets the actions' enabled and checked states.
  void RunUpdatePass();
  // The start-up placement (runs once; the 250 ms timer calls it).
  void PlaceAtStart();
  bool IsPlaced() const { return m_placed; }
  // Saves the placement and settings and lets the pane save its data (once).
  void CloseFrame();
  // The read-only toggle (command 40001): asks for the right in both directions.
  void ToggleReadOnly();
  // Rebuilds the toolbar with the current font size.
  void BuildToolBar();
  // The toolbar's image size in pixels.
  int ToolImageSize() const;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool event(QEvent* e) override;

 private:
  void BuildActions();
  void BuildMenus();
  void FillMenu(QMenu* menu, const std::vector<mainframe::MenuItem>& items);
  void RegisterFrameCommands();
  void FillLanguageMenu(QMenu* menu);
  void AdjustHelpMenu(QMenu* menu);
  void ShowNewPopup();
  void OpenHomePage();
  void OpenHelp();
  void SaveSettings();
  void RegisterDBus();

  CStatBar* m_statusBar = nullptr;
  QToolBar* m_toolBar = nullptr;
  QToolButton* m_newButton = nullptr;
  QMenu* m_newPopup = nullptr;
  QMenu* m_languageMenu = nullptr;
  QMenu* m_helpMenu = nullptr;
  std::unique_ptr<IK7MainPane> m_pane;
  std::map<int, QAction*> m_actions;
  std::map<int, QAction*> m_toolActions;
  std::vector<QMenu*> m_topMenus;
  bool m_placed = false;
  bool m_closing = false;
  bool m_updateQueued = false;
  QObject* m_dbusObject = nullptr;
  QLabel* m_readOnlySign = nullptr;  // "READ ONLY" in the status bar while the mode is on
};
