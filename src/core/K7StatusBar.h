#pragma once
// Status messages. Every part of the program reports progress and errors through these
// senders; they may be called from any thread. The text is loaded and formatted here and
// posted by value to the status target on its own thread, so a sender never waits for the
// GUI. The status target is the main frame's status bar (CStatBar) or, while one is shown, a
// wait dialog, which passes every text on to the target it took over from.
//
// Flags (low byte only):
//   error texts: bit 0 also logs the text, with its time, in the error list;
//                bit 1 puts the text into the error pane without flashing;
//   info texts:  exactly 1 also logs the text in the info list.
#include <QDateTime>
#include <QEvent>
#include <QObject>
#include <QString>

#include "core/K7Format.h"
#include "core/K7Strings.h"

inline constexpr unsigned kStatusLog = 0x01;
inline constexpr unsigned kStatusNoFlash = 0x02;

// The event that carries one status text. A null text stops the flashing (error) or clears
// the info pane (info).
class CStatusTextEvent : public QEvent {
 public:
  enum Kind { kInfo, kError };
  CStatusTextEvent(Kind kind, unsigned flags, const QString& text, qint64 sentMs);
  static QEvent::Type EventType();

  Kind kind;
  unsigned flags;
  QString text;   // null: no text
  qint64 sentMs;  // QDateTime::currentMSecsSinceEpoch() when it was sent
};

// The target. The status bar registers itself as the fallback target; a wait dialog takes the
// target over while it is shown (PushStatusTarget) and gives it back (PopStatusTarget).
// Texts go to the current target when it is alive, else to the fallback; without either
// they are dropped.
void SetStatusFallbackTarget(QObject* target);
// Forgets `target` wherever the table holds it (its destructor calls this first).
void ForgetStatusTarget(QObject* target);
// Makes `target` the status target and returns the previous one (may be null).
QObject* PushStatusTarget(QObject* target);
// When `target` is still the status target, `previous` becomes it again (a dialog that is no
// longer the target leaves the target alone). Nested dialogs therefore give the target back
// in reverse order.
void PopStatusTarget(QObject* target, QObject* previous);
// The object that texts reach now (null: none).
QObject* CurrentStatusTarget();

// Sends a text (any thread): delivered at once when the target lives on the calling thread,
// else posted to the target's thread.
void PostStatusText(CStatusTextEvent::Kind kind, unsigned flags, const QString& text);

// Error text from the string table, flashed (flags as above). An id without a text sends
// nothing.
template <typename... Args>
void StatusBarErrorFlash(unsigned flags, unsigned id, const Args&... args) {
  const QString f = LoadK7String(id);
  if (!f.isEmpty()) PostStatusText(CStatusTextEvent::kError, flags & 0xFF, K7Format(f, args...));
}
template <typename... Args>
void StatusBarErrorFlashText(unsigned flags, const QString& format, const Args&... args) {
  PostStatusText(CStatusTextEvent::kError, flags & 0xFF, K7Format(format, args...));
}
// Error text shown in the error pane without flashing.
template <typename... Args>
void SetStatusBarError(unsigned flags, unsigned id, const Args&... args) {
  const QString f = LoadK7String(id);
  if (!f.isEmpty())
    PostStatusText(CStatusTextEvent::kError, (flags | kStatusNoFlash) & 0xFF, K7Format(f, args...));
}
template <typename... Args>
void SetStatusBarInfo(unsigned flags, unsigned id, const Args&... args) {
  const QString f = LoadK7String(id);
  if (!f.isEmpty()) PostStatusText(CStatusTextEvent::kInfo, flags & 0xFF, K7Format(f, args...));
}
// An empty format clears the info pane.
template <typename... Args>
void SetStatusBarInfoText(unsigned flags, const QString& format, const Args&... args) {
  PostStatusText(CStatusTextEvent::kInfo, flags & 0xFF,
                 format.isEmpty() ? QString() : K7Format(format, args...));
}
// Ends the flashing of the error pane.
void StopStatusBarErrorFlash();
