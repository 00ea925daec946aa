#pragma once
// The texts a user reads in a window (window title, labels, buttons and their tool tips,
// group box titles, tab texts, header sections and combo box items of every widget shown),
// and a language source that marks every text of the table, to tell them from texts that
// bypass it.
#include "core/K7Strings.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QRegularExpression>
#include <QStringList>
#include <QTabBar>
#include <QWidget>

namespace k7test {

inline QStringList VisibleTexts(QWidget* window) {
  QStringList out{window->windowTitle()};
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window)) continue;
    out << w->toolTip();
    if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) out << g->title();
    if (auto* t = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < t->count(); ++i) out << t->tabText(i);
    if (auto* c = qobject_cast<QComboBox*>(w); c && !c->isEditable())
      for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
    if (auto* h = qobject_cast<QHeaderView*>(w); h && h->model())
      for (int s = 0; s < h->count(); ++s) out << h->model()->headerData(s, h->orientation()).toString();
  }
  out.removeAll(QString());
  return out;
}

// Every text of the table in brackets, as a language module would return its own.
struct CMarkedStrings : IK7StringSource {
  bool Lookup(unsigned id, QString* text) const override {
    SetK7StringSource(nullptr);
    const QString english = LoadK7String(id);
    SetK7StringSource(this);
    if (english.isEmpty()) return false;
    *text = QStringLiteral("[") + english + QStringLiteral("]");
    return true;
  }
};

// A text with a word in it that did not come from the table (while CMarkedStrings is
// installed).
inline bool IsUnmarked(const QString& text) {
  static const QRegularExpression word(QStringLiteral("[A-Za-z]{2}"));
  return text.contains(word) && !text.startsWith(u'[');
}

}  // namespace k7test
