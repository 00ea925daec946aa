/*
 * Walks one table of button values and text ids and relabels those buttons that the given box
 * holds. Call it after the buttons have been added: button() returns null for one that is not
 * there yet, and a button added later keeps Qt's caption.
 */
#include "core/K7StandardButtons.h"

#include "core/K7Strings.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

namespace {

struct ButtonText {
  int button;  // QDialogButtonBox::StandardButton; QMessageBox uses the same values
  unsigned id;
};
// A standard button without a row here keeps Qt's own text, so a new one needs a row and a string.
constexpr ButtonText kButtons[] = {
    {QDialogButtonBox::Ok, 65750},    {QDialogButtonBox::Cancel, 65751}, {QDialogButtonBox::Yes, 65752},
    {QDialogButtonBox::No, 65753},    {QDialogButtonBox::Retry, 65754},  {QDialogButtonBox::Close, 65755},
    {QDialogButtonBox::Apply, 65756}, {QDialogButtonBox::Help, 65757},   {QDialogButtonBox::Open, 65758},
    {QDialogButtonBox::Save, 65759},  {QDialogButtonBox::Abort, 65760},  {QDialogButtonBox::Ignore, 65761},
};

}  // namespace

void SetK7ButtonTexts(QMessageBox* box) {
  for (const ButtonText& b : kButtons)
    if (QAbstractButton* button = box->button(QMessageBox::StandardButton(b.button)))
      button->setText(LoadK7String(b.id));
}

void SetK7ButtonTexts(QDialogButtonBox* box) {
  for (const ButtonText& b : kButtons)
    if (QPushButton* button = box->button(QDialogButtonBox::StandardButton(b.button)))
      button->setText(LoadK7String(b.id));
}
