#pragma once
// The main frame's one central pane. The device-tree container plugs in here through a
// factory; until it does, the frame shows the application log under a hint.
#include <QWidget>

#include <functional>
#include <memory>

class IK7MainPane {
 public:
  virtual ~IK7MainPane() = default;
  // The pane's widget; the frame makes it its central widget and owns it from then on.
  virtual QWidget* PaneWidget() = 0;
  // Asked before the frame closes: true when the pane can close now. Otherwise the pane lets
  // its background work end and calls `resume` (from the event loop) when the frame may try
  // again; the frame stays open meanwhile and nothing waits.
  virtual bool ReadyToClose(std::function<void()> /*resume*/) { return true; }
  // The frame is closing: save what must be saved. Called once, before the frame goes.
  virtual void ClosePane() {}
  // True while the tree has a local Ferlo port (the Help menu then offers the repair shop).
  virtual bool HasLocalFerloPort() const { return false; }
  // The read-only mode changed: show the selected item again under the new mode.
  virtual void ReshowSelection() {}
};

using MainPaneFactory = std::function<std::unique_ptr<IK7MainPane>(QWidget* parent)>;
// Installs the factory the next main frame uses (empty: the placeholder pane).
void SetMainPaneFactory(MainPaneFactory factory);
MainPaneFactory GetMainPaneFactory();
