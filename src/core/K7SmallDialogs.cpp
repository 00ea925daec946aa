/*
 * Builds four dialogs in code, with captions from the string table and fixed object names. The
 * password and name dialogs have only an OK button, so a caller must check the dialog's result
 * before using the text: Esc rejects the dialog but leaves the text readable. The
 * rename-or-replace dialog reports the chosen button's own number through done(). The print wait
 * dialog does not close itself; it only raises a flag for its owner.
 */
#include "core/K7SmallDialogs.h"

#include "core/K7Format.h"
#include "core/K7Strings.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr unsigned kIdsStandBy = 64966;
constexpr unsigned kIdsAbort = 64969;
constexpr unsigned kIdsPasswordTitle = 64974;
constexpr unsigned kIdsPassword = 64975;
constexpr unsigned kIdsPresetTitle = 64976;
constexpr unsigned kIdsName = 64977;
constexpr unsigned kIdsIdenticalTitle = 64978;
constexpr unsigned kIdsIdenticalText = 64979;
constexpr unsigned kIdsRename = 64980;
constexpr unsigned kIdsReplace = 64981;
constexpr unsigned kIdsCancel = 64982;
constexpr unsigned kIdsPrintNotice = 64983;

// The box is a child of the dialog and is deleted with it; the caller still has to add it to a
// layout.
QDialogButtonBox* OkButton(QDialog* dlg) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, dlg);
  box->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("button1"));
  QObject::connect(box, &QDialogButtonBox::accepted, dlg, &QDialog::accept);
  return box;
}
}  // namespace

CPasswordDlg::CPasswordDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog101"));
  setWindowTitle(LoadK7String(kIdsPasswordTitle));
  auto* form = new QFormLayout(this);
  m_edit = new QLineEdit(this);
  m_edit->setObjectName(QStringLiteral("edit1001"));
  m_edit->setEchoMode(QLineEdit::Password);
  // The field itself enforces the limit: of eight pasted characters only the first six stay, so
  // Password() needs no check of its own.
  m_edit->setMaxLength(kMaxLength);
  form->addRow(LoadK7String(kIdsPassword), m_edit);
  form->addRow(OkButton(this));
}

QString CPasswordDlg::Password() const { return m_edit->text(); }

CPresetNameDlg::CPresetNameDlg(QWidget* parent, const QString& name) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog3004"));
  setWindowTitle(LoadK7String(kIdsPresetTitle));
  auto* form = new QFormLayout(this);
  m_edit = new QLineEdit(this);
  m_edit->setObjectName(QStringLiteral("edit1014"));
  m_edit->setMaxLength(kMaxLength);
  // With the limit already set, a name of 120 characters arrives cut to its first 100, and the
  // user sees exactly what Name() will return.
  m_edit->setText(name);
  m_edit->setMinimumWidth(260);
  form->addRow(LoadK7String(kIdsName), m_edit);
  form->addRow(OkButton(this));
}

QString CPresetNameDlg::Name() const { return m_edit->text(); }

CAskRenDlg::CAskRenDlg(QWidget* parent, const QString& objectName) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog3003"));
  setWindowTitle(LoadK7String(kIdsIdenticalTitle));
  auto* layout = new QVBoxLayout(this);
  // The name is an argument, never part of the format: a '%' in it stays as it is.
  m_text = new QLabel(K7Format(LoadK7String(kIdsIdenticalText), objectName), this);
  m_text->setObjectName(QStringLiteral("static34771"));
  m_text->setAlignment(Qt::AlignCenter);
  // Without this the label would guess the format and could render a name containing HTML tags as
  // rich text.
  m_text->setTextFormat(Qt::PlainText);
  layout->addWidget(m_text);
  auto* row = new QHBoxLayout;
  // The result is captured by value because the click comes long after this call has ended.
  // Replace, for example, makes exec() return 34699.
  auto button = [&](unsigned textId, int result, const char* name) {
    auto* b = new QPushButton(LoadK7String(textId), this);
    b->setObjectName(QString::fromLatin1(name));
    connect(b, &QPushButton::clicked, this, [this, result] { done(result); });
    row->addWidget(b);
    return b;
  };
  button(kIdsRename, kRename, "button1")->setDefault(true);
  button(kIdsReplace, kReplace, "button34699");
  // This button yields 2, while Esc goes through QDialog::reject() and yields 0; neither is a
  // choice to rename or replace.
  button(kIdsCancel, kCancel, "button2");
  layout->addLayout(row);
}

QString CAskRenDlg::Text() const { return m_text->text(); }

CPrnWaitDlg::CPrnWaitDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog3005"));
  setWindowTitle(LoadK7String(kIdsStandBy));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(LoadK7String(kIdsPrintNotice), this);
  text->setWordWrap(true);
  text->setMinimumWidth(340);
  layout->addWidget(text);
  auto* abort = new QPushButton(LoadK7String(kIdsAbort), this);
  abort->setObjectName(QStringLiteral("button2"));
  // The click reaches the overridden reject(), which sets the flag and leaves the window open.
  // Even close() ends there and is ignored, so the owner has to hide or delete the dialog.
  connect(abort, &QPushButton::clicked, this, &CPrnWaitDlg::reject);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(abort);
  row->addStretch();
  layout->addLayout(row);
  setModal(false);
}
