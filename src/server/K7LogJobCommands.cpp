#include "server/K7LogJobCommands.h"

#include "core/Cp1252.h"
#include "core/K7Commands.h"
#include "core/K7OffGuiCall.h"
#include "server/K7ToolClient.h"

#include <QMenu>
#include <QMutex>
#include <QPointer>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

namespace {

QMutex g_mutex;
Pro2LogJobList g_list;  // the record last read from the server

Pro2LogJobList CurrentList() {
  QMutexLocker lock(&g_mutex);
  return g_list;
}

// Whether the server logs, as last answered. The menu's update rule reads this; asking the
// server waits up to 10 s, so the question goes off the GUI thread and the answer updates
// the menus when it comes.
std::atomic<bool> g_loggingOn{false};
std::atomic<bool> g_loggingAsked{false};
CLiveToken& LoggingToken() {
  static CLiveToken token;
  return token;
}

void AskLoggingState() {
  if (g_loggingAsked.exchange(true)) return;  // one question at a time
  RunOffGuiThread<bool>(
      LoggingToken(),
      [] {
        const auto client = GetGlobalClient();
        return client && client->IsPro2LogOn();
      },
      [](bool on) {
        g_loggingAsked = false;
        if (g_loggingOn.exchange(on) != on) K7Commands().RequestUpdate();
      });
}

// Reads the job list from the server: waits up to 10 s, so never on the GUI thread.
bool Refresh() {
  const auto client = GetGlobalClient();
  QByteArray record;
  if (!client || !client->GetPro2LogNames(&record)) return false;
  QMutexLocker lock(&g_mutex);
  g_list = Pro2LogJobList::Decode(record);
  return true;
}

CLiveToken& ListToken() {
  static CLiveToken token;
  return token;
}

// Runs a job request off the GUI thread, then reads the list again; the menus follow.
void RunJobRequest(std::function<void(CK7ToolClient&)> request) {
  RunOffGuiThread<bool>(
      ListToken(),
      [request = std::move(request)] {
        const auto client = GetGlobalClient();
        if (!client) return false;
        request(*client);
        return Refresh();
      },
      [](bool) { K7Commands().RequestUpdate(); });
}

// The job items of the menu from the list last read.
void PutJobItems(QMenu* menu) {
  for (QAction* a : menu->actions()) {
    const int id = a->objectName().mid(4).toInt();
    if (a->objectName().startsWith(QLatin1String("cmd_")) && id >= kCmdFirstLogJob &&
        id < kCmdFirstLogJob + kMaxLogJobs) {
      menu->removeAction(a);
      a->deleteLater();
    }
  }
  const Pro2LogJobList list = CurrentList();
  const QList<QAction*> existing = menu->actions();
  QAction* before = existing.isEmpty() ? nullptr : existing.front();
  for (size_t i = 0; i < list.jobs.size(); ++i) {
    const int id = kCmdFirstLogJob + int(i);
    auto* a = new QAction(list.jobs[i].name, menu);
    a->setObjectName(QStringLiteral("cmd_%1").arg(id));
    a->setCheckable(true);
    a->setChecked(list.jobs[i].active);
    a->setEnabled(!list.locked);
    QObject::connect(a, &QAction::triggered, [id] { K7Commands().Execute(id); });
    menu->insertAction(before, a);
  }
  for (QAction* a : menu->actions()) {
    if (a->objectName() == QStringLiteral("cmd_%1").arg(kCmdNoLogJobs)) {
      a->setCheckable(true);
      a->setChecked(list.NoneActive());
      a->setEnabled(!list.locked);
    } else if (a->objectName() == QStringLiteral("cmd_%1").arg(kCmdAllLogJobs)) {
      a->setCheckable(true);
      a->setChecked(list.AllActive());
      a->setEnabled(!list.locked);
    }
  }
}

}  // namespace

Pro2LogJobList Pro2LogJobList::Decode(const QByteArray& record) {
  Pro2LogJobList list;
  if (record.size() < 5) return list;
  const auto* b = reinterpret_cast<const unsigned char*>(record.constData());
  list.locked = b[0] != 0;
  const quint32 count = quint32(b[1]) | quint32(b[2]) << 8 | quint32(b[3]) << 16 | quint32(b[4]) << 24;
  constexpr int kEntry = 129;
  const int n = int(std::min<quint32>(count, kMaxLogJobs));
  for (int i = 0; i < n && 5 + (i + 1) * kEntry <= record.size(); ++i) {
    const unsigned char* e = b + 5 + i * kEntry;
    const auto* name = reinterpret_cast<const char*>(e + 1);
    list.jobs.push_back({FromCp1252(QByteArrayView(name, qsizetype(strnlen(name, 128)))), e[0] != 0});
  }
  return list;
}

bool Pro2LogJobList::NoneActive() const {
  return std::none_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.active; });
}

bool Pro2LogJobList::AllActive() const {
  return std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.active; });
}

void RegisterLogJobCommands() {
  static bool done = false;
  if (done) return;
  done = true;
  CCommandMap& m = K7Commands();
  const int p = kCmdPriorityApp;
  m.Add(
      kCmdLogging, p, nullptr,
      [](int) {
        // The client checks the right "Turn logging on/off" itself. Both requests wait for
        // the server: off the GUI thread; the menus follow the new state.
        RunOffGuiThread<bool>(
            LoggingToken(),
            [] {
              const auto client = GetGlobalClient();
              if (!client) return false;
              client->SetPro2Logging(!client->IsPro2LogOn());
              return client->IsPro2LogOn();
            },
            [](bool on) {
              if (g_loggingOn.exchange(on) != on) K7Commands().RequestUpdate();
            });
        return true;
      },
      [](CCmdUI& ui) {
        AskLoggingState();
        ui.checkable = true;
        ui.checked = g_loggingOn.load();
        return true;
      });
  auto all = [](bool on) {
    return [on](int) {
      if (!CurrentList().locked) RunJobRequest([on](CK7ToolClient& c) { c.SetAllLogJobs(on); });
      return true;
    };
  };
  auto allUpdate = [](bool on) {
    return [on](CCmdUI& ui) {
      const Pro2LogJobList list = CurrentList();
      ui.enabled = !list.locked;
      ui.checkable = true;
      ui.checked = on ? list.AllActive() : list.NoneActive();
      return true;
    };
  };
  m.Add(kCmdNoLogJobs, p, nullptr, all(false), allUpdate(false));
  m.Add(kCmdAllLogJobs, p, nullptr, all(true), allUpdate(true));
  m.Add(
      kCmdFirstLogJob, kCmdFirstLogJob + kMaxLogJobs - 1, p, nullptr,
      [](int id) {
        const uint32_t index = uint32_t(id - kCmdFirstLogJob);
        if (!CurrentList().locked) RunJobRequest([index](CK7ToolClient& c) { c.ToggleLogJob(index); });
        return true;
      },
      [](CCmdUI& ui) {
        const Pro2LogJobList list = CurrentList();
        const size_t i = size_t(ui.id - kCmdFirstLogJob);
        ui.enabled = !list.locked;
        ui.checkable = true;
        ui.checked = i < list.jobs.size() && list.jobs[i].active;
        return true;
      });
}

void FillLogJobsMenu(QMenu* menu) {
  if (!menu) return;
  // At once from the list last read (while connected), then again when the server answers.
  const auto client = GetGlobalClient();
  if (client && client->IsConnected()) PutJobItems(menu);
  QPointer<QMenu> guard(menu);
  RunOffGuiThread<bool>(ListToken(), [] { return Refresh(); }, [guard](bool read) {
    if (read && guard) PutJobItems(guard);
    if (read) K7Commands().RequestUpdate();
  });
}
