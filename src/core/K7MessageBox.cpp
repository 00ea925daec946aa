/*
 * Asks the user a question or shows a notice, and turns the button pressed into one of the numeric
 * answers. AppMessageBoxRes only looks up the text and hands over to AppMessageBox, which tries
 * the installed handler first, then standard error, then a modal Qt box. The style word is read in
 * separate bit groups for buttons, icon and default button.
 */
#include "core/K7MessageBox.h"

#include "core/K7Strings.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cstdio>

namespace {

constexpr unsigned kIdsProgramName = 65220;  // "K7Tool", the caption of every message box

std::atomic<MessageBoxHandler> g_handler{nullptr};

// Picks the answer that commits to nothing, from the low four bits alone: style 0x24 (question
// icon, Yes/No) gives 4, hence kIdNo.
int SafeAnswer(unsigned style) {
  switch (style & 0x0F) {
    case kMbOkCancel:
    case kMbRetryCancel:
    case kMbYesNoCancel: return kIdCancel;
    case kMbYesNo: return kIdNo;
    default: return kIdOk;
  }
}

}  // namespace

bool K7HasDisplay() {
  // The cast also fails on a null instance or an application without widgets, so platformName() is
  // asked only once a QApplication exists.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  const QString p = QGuiApplication::platformName();
  return p != QLatin1String("offscreen") && p != QLatin1String("minimal");
}

void SetMessageBoxHandler(MessageBoxHandler handler) { g_handler.store(handler); }

int AppMessageBox(QWidget* owner, const QString& text, unsigned style) {
  // One load serves both test and call, so a handler reset meanwhile on another thread cannot
  // leave a null pointer here. The handler runs on the caller's thread.
  if (const MessageBoxHandler h = g_handler.load()) return h(text, style);
  // The display test must come first: it guarantees that qApp is not null when its thread is read.
  if (!K7HasDisplay() || QThread::currentThread() != qApp->thread()) {
    // Also off the GUI thread: widgets live there only, and a worker must not block on one.
    std::fprintf(stderr, "K7Tool: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    return SafeAnswer(style);
  }
  if (!owner) owner = QApplication::activeWindow();
  QMessageBox box(owner);
  box.setWindowTitle(LoadK7String(kIdsProgramName));
  box.setText(text);
  switch (style & 0xF0) {
    case kMbIconError: box.setIcon(QMessageBox::Critical); break;
    case kMbIconQuestion: box.setIcon(QMessageBox::Question); break;
    case kMbIconWarning: box.setIcon(QMessageBox::Warning); break;
    case kMbIconInformation: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  switch (style & 0x0F) {
    case kMbOkCancel: buttons = QMessageBox::Ok | QMessageBox::Cancel; break;
    case kMbYesNoCancel: buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel; break;
    case kMbYesNo: buttons = QMessageBox::Yes | QMessageBox::No; break;
    case kMbRetryCancel: buttons = QMessageBox::Retry | QMessageBox::Cancel; break;
    default: break;
  }
  box.setStandardButtons(buttons);
  // With a lone OK button this bit changes nothing.
  if (style & kMbDefButton2) {
    if ((style & 0x0F) == kMbYesNo || (style & 0x0F) == kMbYesNoCancel) box.setDefaultButton(QMessageBox::No);
    else if ((style & 0x0F) == kMbOkCancel || (style & 0x0F) == kMbRetryCancel) box.setDefaultButton(QMessageBox::Cancel);
  }
  switch (box.exec()) {
    case QMessageBox::Cancel: return kIdCancel;
    case QMessageBox::Yes: return kIdYes;
    case QMessageBox::No: return kIdNo;
    case QMessageBox::Retry: return kIdRetry;
    case QMessageBox::Ok: return kIdOk;
    default: return SafeAnswer(style);
  }
}

int AppMessageBoxRes(QWidget* owner, unsigned stringId, unsigned style) {
  return AppMessageBox(owner, LoadK7String(stringId), style);
}
