#pragma once
// The "K7Tool Server log window": one tab per logged port of any server, in which the lines
// of the servers' window log handlers scroll by, and three summary tabs ("All", "Status",
// "Alarm"). The local server pushes the entries to every process that subscribed; the
// client's reply reader hands them over through the entry points below, which only queue
// them: rows are built and tabs made on the GUI thread, in batches, so a burst of entries
// costs one repaint and the reply reader never waits for the window.
//
// Bounds: each list keeps at most kMaxRows + 1 rows (when it holds more than kMaxRows, the
// oldest kTrimRows go before the next row is added), and at most kMaxPending entries wait for
// the GUI thread (the oldest are dropped beyond), so an endless log never grows memory.
#include "core/CListWnd.h"
#include "core/K7OffGuiCall.h"

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>

class CK7ToolClient;
class QTabWidget;

// One list of the window: a port's rows, or a summary tab's.
class CPro2WndLogWnd : public CListWnd {
  Q_OBJECT

 public:
  static constexpr int kMaxRows = 8192;
  static constexpr int kTrimRows = 1024;

  // `parentList`: the "All" list for a port's list, null for the summary lists.
  CPro2WndLogWnd(QWidget* parent, CPro2WndLogWnd* parentList, const QString& title, int com);

  // "All" hands status rows (attribute bit 4) and alarm rows (bit 8) on to these.
  void SetTargets(CPro2WndLogWnd* status, CPro2WndLogWnd* alarm) {
    m_status = status;
    m_alarm = alarm;
  }
  // Adds a row (TAB-separated cells, an optional attribute character last) at its place in
  // time order (after every row that is not later), passing it to "All" first and from there
  // to "Status" or "Alarm". An empty text is ignored.
  void AddLine(uint64_t fileTime, const QString& text);

  const QString& Title() const { return m_title; }
  int Com() const { return m_com; }
  const QString& Name() const { return m_name; }
  void SetName(const QString& name) { m_name = name; }
  int RowCount() const { return int(m_lines.size()); }
  QString Row(int i) const { return m_lines[size_t(i)]; }

  QString GetHeaderText() override;
  bool Reload() override;  // empties the list
  int GetLineCount() override { return RowCount(); }
  bool GetLines(int first, int count, QStringList& rows) override;
  void UpdateView() override;

 Q_SIGNALS:
  // Keys the list leaves to its window: step through the tabs, close the window.
  void StepTab(int step);
  void CloseRequested();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  bool ConfirmClear() override { return true; }

 private:
  void StoreLine(uint64_t fileTime, const QString& text);

  CPro2WndLogWnd* m_parentList;
  CPro2WndLogWnd* m_status = nullptr;
  CPro2WndLogWnd* m_alarm = nullptr;
  QString m_title;
  int m_com;
  QString m_name;
  // All on the GUI thread: rows and their FILETIMEs, oldest first, in time order.
  std::deque<QString> m_lines;
  std::deque<uint64_t> m_times;
};

class CPro2WndLogDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kSizeTimerMs = 500;
  static constexpr int kSubscribeTimerMs = 1000;
  static constexpr size_t kMaxPending = 32768;

  explicit CPro2WndLogDlg(QWidget* parent = nullptr);
  ~CPro2WndLogDlg() override;

  // The three summary lists and a port's list (null when none).
  CPro2WndLogWnd* AllList() const { return m_all; }
  CPro2WndLogWnd* StatusList() const { return m_statusList; }
  CPro2WndLogWnd* AlarmList() const { return m_alarmList; }
  CPro2WndLogWnd* PortList(uint32_t address, uint16_t port, uint16_t com) const;
  QTabWidget* Tabs() const { return m_tabs; }
  // Whether this process is subscribed at its server (as far as the window knows).
  bool Subscribed() const { return m_subscribedId != 0; }

  // What arrives from the server, handled at once (GUI thread): a 52-byte entry, a channel's
  // 40-byte name message, an 8-byte key of a channel that went.
  void AddEntry(const QByteArray& entry);
  void SetListName(const QByteArray& message);
  bool DeleteList(const QByteArray& key);

  // The row text of one entry for a list with that name, title and COM.
  static QString RowText(const uint8_t* entry52, const QString& name, const QString& title, int com, bool useGroups);
  // "%s:%d" of a server's address and port.
  static QString TitleOf(uint32_t address, uint16_t port);

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  CPro2WndLogWnd* CreateList(uint32_t address, uint16_t port, uint16_t com);
  CPro2WndLogWnd* FindOrCreate(const uint8_t* head8);
  void Subscribe();
  void SizeTick();
  void StepTab(int step);

  QTabWidget* m_tabs = nullptr;
  CPro2WndLogWnd* m_all = nullptr;
  CPro2WndLogWnd* m_statusList = nullptr;
  CPro2WndLogWnd* m_alarmList = nullptr;
  // (COM << 16 | port, address) -> the port's list (owned by the tab widget).
  std::map<std::pair<uint32_t, uint32_t>, CPro2WndLogWnd*> m_ports;
  bool m_useGroups = true;
  QTimer m_sizeTimer, m_subscribeTimer;
  bool m_subscribing = false;
  uint16_t m_subscribedId = 0;
  std::weak_ptr<CK7ToolClient> m_subscribedClient;
  QRect m_savedRect;
  CLiveToken m_token;
};

// Entry points. Open, close and the visibility run on the GUI thread; the three that the
// reply reader calls may run on any thread.
void OpenPro2WndLogDlg();
bool ClosePro2WndLogDlg();  // false when no window was open
void ShowPro2WndLogDlg(bool show);
bool IsPro2WndLogDlgVisible();
CPro2WndLogDlg* Pro2WndLogDlg();  // the open window or null (GUI thread)
// Queue one packet of the server for the window; false (and the process unsubscribes, at
// most once a second) when no window is open.
bool AddPro2WndLogEntry(const QByteArray& entry);
bool SetPro2WndLogListName(const QByteArray& message);
bool DeletePro2WndLogList(const QByteArray& key);
// Entries that still wait for the GUI thread (tests and benchmarks).
size_t PendingPro2WndLogEntries();

// The client's log window sink, command 34898 "Log window", and the window's screenshot.
void RegisterServerLogWindowServices();
