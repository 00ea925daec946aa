#include "core/K7StatusBar.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QThread>

namespace {
QMutex g_targetMutex;
QPointer<QObject> g_target;
QPointer<QObject> g_fallback;
}  // namespace

CStatusTextEvent::CStatusTextEvent(Kind k, unsigned f, const QString& t, qint64 ms)
    : QEvent(EventType()), kind(k), flags(f), text(t), sentMs(ms) {}

QEvent::Type CStatusTextEvent::EventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

void SetStatusFallbackTarget(QObject* target) {
  QMutexLocker lock(&g_targetMutex);
  g_fallback = target;
}

void ForgetStatusTarget(QObject* target) {
  QMutexLocker lock(&g_targetMutex);
  if (g_fallback == target) g_fallback = nullptr;
  if (g_target == target) g_target = nullptr;
}

QObject* PushStatusTarget(QObject* target) {
  QMutexLocker lock(&g_targetMutex);
  QObject* previous = g_target ? g_target.data() : g_fallback.data();
  g_target = target;
  return previous;
}

void PopStatusTarget(QObject* target, QObject* previous) {
  QMutexLocker lock(&g_targetMutex);
  if (g_target == target) g_target = previous;
}

QObject* CurrentStatusTarget() {
  QMutexLocker lock(&g_targetMutex);
  return g_target ? g_target.data() : g_fallback.data();
}

void PostStatusText(CStatusTextEvent::Kind kind, unsigned flags, const QString& text) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  QObject* target = nullptr;
  {
    // Posted under the lock: a target leaves the table (ForgetStatusTarget, PopStatusTarget)
    // before it is destroyed, so it is alive while the event is posted; Qt drops events of an
    // object deleted later.
    QMutexLocker lock(&g_targetMutex);
    target = g_target ? g_target.data() : g_fallback.data();
    if (!target) return;
    if (target->thread() != QThread::currentThread()) {
      QCoreApplication::postEvent(target, new CStatusTextEvent(kind, flags, text, now));
      return;
    }
  }
  // The target's own thread: handled at once, as a send to a window of this thread was.
  CStatusTextEvent e(kind, flags, text, now);
  QCoreApplication::sendEvent(target, &e);
}

void StopStatusBarErrorFlash() { PostStatusText(CStatusTextEvent::kError, 0, QString()); }
