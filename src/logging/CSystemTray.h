#pragma once
// The tray monitor ("K7Tool /TRAY"): a hidden window whose only face is the notification-area
// icon of the K7Tool server. Once a second it asks the local server for its state, off the
// GUI thread, and shows it through the icon and the tip; its menu starts the GUI, restarts or
// stops the server (asking first while something depends on it) and offers the logging
// commands of the application.
//
// The icon goes through QSystemTrayIcon: a freedesktop StatusNotifier item where the desktop
// has a StatusNotifier host, else the X tray protocol. Where there is neither, a message
// says so once and the monitor keeps trying every 2 s (a tray may appear later).
#include "core/K7OffGuiCall.h"
#include "core/K7CommandIds.h"

#include <QIcon>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>

class QMenu;
class QSystemTrayIcon;

class CSystemTray : public QWidget {
  Q_OBJECT

 public:
  // Icons: no state yet or nothing held, held locally, held locally and remotely, held
  // remotely, logging (nothing held), no server.
  enum IconId : int {
    kIconInitial = 1105,
    kIconLocal = 1106,
    kIconLocalRemote = 1108,
    kIconRemote = 1109,
    kIconLogging = 1111,
    kIconNoServer = 1112,
  };
  // Commands of the tray's own.
  static constexpr int kPollMs = 1000, kRetryMs = 2000;

  // The 5-byte state answer: logging on, busy, configuration being changed, held by a local
  // client, held by a remote client.
  using ServerState = std::array<uint8_t, 5>;
  struct PollResult {
    bool answered = false;  // the server answered the state request
    bool pipeOpen = false;  // the client is connected to the server
    ServerState state{};
    QString holder;  // who holds the server from another PC ("computer\user"), when asked
  };

  explicit CSystemTray(QWidget* parent = nullptr);
  ~CSystemTray() override;

  void RemoveIcon();
  bool IconShown() const;
  int IconIdShown() const { return m_iconId; }
  const QString& Tip() const { return m_tip; }
  QMenu* Menu() const { return m_menu; }
  int DefaultCommand() const { return m_defaultCommand; }

  // The icon and tip for a state answer.
  static int IconFor(const ServerState& state);
  static QString TipFor(const ServerState& state, const QString& holder);
  static QIcon TrayIcon(int id);

  // What a poll's answer does to the display (GUI thread).
  void ApplyPoll(const PollResult& result);
  // Chooses the default item and sets every item's state, as before the menu shows.
  void PrepareMenu();
  // Runs a menu command as the menu would.
  void RunCommand(int id);

 Q_SIGNALS:
  // The shown icon or tip changed (icon id, tip).
  void DisplayChanged(int iconId, const QString& tip);
  // The icon was put into the tray.
  void IconAdded();

 private:
  void BuildMenu();
  void FillLanguages();
  void ChooseDefault();
  void Tick();
  void SetDisplay(int iconId, const QString& tip);
  void OnActivated(int reason);
  void StopOrRestart(bool restart);

  QSystemTrayIcon* m_icon = nullptr;
  QMenu* m_menu = nullptr;
  QMenu* m_languages = nullptr;
  QMenu* m_jobs = nullptr;
  QTimer m_timer;
  ServerState m_state{};
  bool m_pipeOpen = false;
  bool m_polling = false;
  bool m_noTrayReported = false;
  int m_iconId = kIconInitial;
  QString m_tip;
  int m_defaultCommand = kCmdStartGui;
  CLiveToken m_token;
};

// Fills the tray mode's entries of the service table (the tray window, the server log window
// beside it).
void RegisterServerTrayServices();
