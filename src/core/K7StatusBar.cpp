#include "core/K7StatusBar.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>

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
  // Posted under the lock: a target is deleted on the GUI thread only after it has left the
  // table (PopStatusTarget / its QPointer), so it is alive while the event is posted; Qt
  // drops events of an object deleted later.
  QMutexLocker lock(&g_targetMutex);
  QObject* target = g_target ? g_target.data() : g_fallback.data();
  if (!target) return;
  QCoreApplication::postEvent(
      target, new CStatusTextEvent(kind, flags, text, QDateTime::currentMSecsSinceEpoch()));
}

void StopStatusBarErrorFlash() { PostStatusText(CStatusTextEvent::kError, 0, QString()); }
