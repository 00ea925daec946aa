#pragma once
// The tree of the log option dialogs: this PC, log jobs, their servers and COM ports, with
// the program's tree images and overlays. A click on an item's icon or the space key asks to
// toggle the item (Toggled). While the dialog is visible, the servers (and, when asked, the
// COM ports) are pinged one after another in the background and their answers are shown in
// their texts and overlays; a new walk starts every 5 s.
#include "core/K7OffGuiCall.h"
#include "logging/LogConfigClient.h"

#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <optional>

class CPro2LogTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  // Item data words.
  static constexpr int kRootData = 0x1000;
  static constexpr int kJobData = 0x8000;
  static constexpr int kHostData = 0x4000;
  static constexpr int kComData = 0x2000;
  // Images of the shared tree image list.
  static constexpr int kImagePc = 21, kImageJob = 28, kImageServer = 24, kImageSelected = 2, kImageAvailable = 25;
  // Overlays: switched off, no answer, ping running.
  static constexpr int kOverlayOff = 1, kOverlayNoAnswer = 2, kOverlayPing = 3;

  // The ports of a host that a server answered for (available, selected), asked after a
  // server answered a ping; nullopt: not asked.
  using HostPortsQuery = std::function<std::optional<std::pair<ComPortBits, ComPortBits>>(uint32_t hostIndex)>;

  explicit CPro2LogTreeCtrl(QWidget* parent = nullptr);

  QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, const QString& text, int data, int image, int overlay = 0);
  static int Data(const QTreeWidgetItem* item);
  static int Image(const QTreeWidgetItem* item);
  static int Overlay(const QTreeWidgetItem* item);
  void SetImage(QTreeWidgetItem* item, int image);
  void SetOverlay(QTreeWidgetItem* item, int overlay);
  // Server address and port kept on a host item.
  static void SetHost(QTreeWidgetItem* item, uint32_t address, uint16_t port);
  static uint32_t HostAddress(const QTreeWidgetItem* item);
  static uint16_t HostPort(const QTreeWidgetItem* item);
  // The host item of a host or COM item, else null.
  static QTreeWidgetItem* HostOf(QTreeWidgetItem* item);

  // Starts the ping walk (after every fill); `pingComs`: COM items are pinged too.
  void StartPingWalk(bool pingComs, HostPortsQuery ports = {});
  // Clears the tree and forgets the pings under way.
  void ClearItems();

 Q_SIGNALS:
  void Toggled(QTreeWidgetItem* item);

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  struct PingAnswer {
    QTreeWidgetItem* item = nullptr;  // compared, never followed before it is found again
    int data = 0;
    unsigned generation = 0;
    bool answered = false;
    QString serverName;
    uint32_t ms = 0;
    std::optional<std::pair<ComPortBits, ComPortBits>> ports;
  };
  std::vector<QTreeWidgetItem*> Pingable() const;
  void PingNext();
  void PingDone(const PingAnswer& a);

  QTimer m_pingTimer;
  int m_pingPos = 0;
  bool m_pingComs = false;
  bool m_pinging = false;
  unsigned m_generation = 0;
  HostPortsQuery m_ports;
  CLiveToken m_live;
};
