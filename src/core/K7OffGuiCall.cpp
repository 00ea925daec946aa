#include "core/K7OffGuiCall.h"

#include "core/K7Thread.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <mutex>

Q_LOGGING_CATEGORY(lcOffGui, "core.offgui")

namespace {

// The object answers are posted to: a child of the application object, on its thread. It is
// cleared (under the lock) when it goes, so that a call that ends later posts nothing.
std::mutex g_targetLock;
QObject* g_target = nullptr;

CThreadGroup& Calls() {
  static CThreadGroup calls;
  return calls;
}

void MakeTarget() {
  QCoreApplication* app = QCoreApplication::instance();
  std::lock_guard lock(g_targetLock);
  if (g_target || !app || QThread::currentThread() != app->thread()) return;
  g_target = new QObject(app);
  QObject::connect(g_target, &QObject::destroyed, [] {
    std::lock_guard l(g_targetLock);
    g_target = nullptr;
  });
}

void Post(std::function<void()> deliver) {
  std::lock_guard lock(g_targetLock);
  if (!g_target) return;
  // The answer was made on the call's thread and is read on the GUI thread. Qt's event queue
  // orders the two, but with its own locks; taking the lock the answer was posted under once
  // more before reading it makes that order one that a race checker can see as well.
  QMetaObject::invokeMethod(
      g_target,
      [deliver = std::move(deliver)] {
        { std::lock_guard seen(g_targetLock); }
        deliver();
      },
      Qt::QueuedConnection);
}

}  // namespace

namespace k7offgui {

void Start(std::function<std::function<void()>()> call) {
  MakeTarget();
  Calls().Start([call = std::move(call)] {
    std::function<void()> deliver;
    try {
      deliver = call();
    } catch (const std::exception& e) {
      qCWarning(lcOffGui) << "a call off the GUI thread failed:" << e.what();
    } catch (...) {
      qCWarning(lcOffGui) << "a call off the GUI thread failed";
    }
    if (deliver) Post(std::move(deliver));
  });
}

}  // namespace k7offgui

std::size_t OffGuiCallsRunning() { return Calls().Count(); }

void JoinOffGuiCalls(bool all) {
  if (all) Calls().JoinAll();
  else Calls().JoinEnded();
}
