/*
 * Builds the wait dialog from string resources and raises the abort flag in accept and reject
 * before the base class closes it, so slots on the closing signals already see it.
 */
#include "views/CPrnWaitDlg.h"

#include "core/K7Strings.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CPrnWaitDlg::CPrnWaitDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog3005"));
  setWindowTitle(LoadK7String(3005));
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  m_text = new QLabel(LoadK7String(3006), this);
  m_text->setObjectName(QStringLiteral("static1000"));
  m_text->setWordWrap(true);
  layout->addWidget(m_text);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  m_button = new QPushButton(LoadK7String(3007), this);
  m_button->setObjectName(QStringLiteral("button2"));
  m_button->setDefault(true);
  row->addWidget(m_button);
  row->addStretch(1);
  layout->addLayout(row);
  // Takes the same path as Escape and the close box, which QDialog also routes through reject.
  connect(m_button, &QPushButton::clicked, this, &CPrnWaitDlg::reject);
}

void CPrnWaitDlg::accept() {
  m_abort = true;
  QDialog::accept();
}

void CPrnWaitDlg::reject() {
  m_abort = true;
  QDialog::reject();
}
