#pragma once
// The program's message boxes, caption "K7Tool". Without a display (no GUI application, or
// the offscreen/minimal platform) the text goes to standard error and the box answers its
// safe button (OK, or No / Cancel when it asks). Tests and scripted runs can answer boxes
// through SetMessageBoxHandler.
#include <QString>

class QWidget;

// Buttons and icons, with the values of the classic message-box style bits.
enum K7MessageBoxStyle : unsigned {
  kMbOk = 0x0,
  kMbOkCancel = 0x1,
  kMbYesNoCancel = 0x3,
  kMbYesNo = 0x4,
  kMbRetryCancel = 0x5,
  kMbIconError = 0x10,
  kMbIconQuestion = 0x20,
  kMbIconWarning = 0x30,
  kMbIconInformation = 0x40,
  kMbDefButton2 = 0x100,  // the second button (No, Cancel) is the default
};
// Answers.
enum K7MessageBoxAnswer : int {
  kIdOk = 1,
  kIdCancel = 2,
  kIdRetry = 4,
  kIdYes = 6,
  kIdNo = 7,
};

// Shows the box. A null owner is replaced by the active window of the application, if any.
int AppMessageBox(QWidget* owner, const QString& text, unsigned style);
// The same with the text of a string id.
int AppMessageBoxRes(QWidget* owner, unsigned stringId, unsigned style);

// True when message boxes can be shown on a screen.
bool K7HasDisplay();

// Replaces the boxes (nullptr restores them). The handler gets the text and style and answers.
using MessageBoxHandler = int (*)(const QString& text, unsigned style);
void SetMessageBoxHandler(MessageBoxHandler handler);
