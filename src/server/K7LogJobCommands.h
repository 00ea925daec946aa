#pragma once
// The application's logging commands of the tray menu (and of any menu that lists them),
// reached through the process's global client: "Logging" (34896) switches the server's
// logging over, "None" (33101) and "All" (33102) stop or start every log job, and items
// 33103 + i toggle job i. While the server's job list is locked (the flag byte of the
// Pro2LogNames record) the job commands do nothing and their items are disabled.
#include "core/K7CommandIds.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

class QMenu;

inline constexpr int kMaxLogJobs = 99;

// The Pro2LogNames record (12,776 bytes): u8 lock flag, u32 count (unaligned, behind the
// flag), 99 entries of u8 active and a 128-byte zero-ended 8-bit name.
struct Pro2LogJobList {
  bool locked = false;
  struct Job {
    QString name;
    bool active = false;
  };
  std::vector<Job> jobs;  // at most 99
  static Pro2LogJobList Decode(const QByteArray& record);
  bool NoneActive() const;
  bool AllActive() const;
};

// Attaches the handlers to the command map (once).
void RegisterLogJobCommands();
// Puts one item per job at the top of the menu (ids 33103 + i), checked when active, disabled
// while locked, and checks "None" and "All" when the menu holds them: at once from the list
// last read (while the client is connected), and again when the server has answered, which is
// asked off the GUI thread. Nothing more without a client or when the server does not answer.
// The job commands too send their requests off the GUI thread.
void FillLogJobsMenu(QMenu* menu);
