#pragma once
// Thin controls with the keyboard behaviour of the list windows: Tab leaves the control (and
// continues in the surrounding window), Esc goes to the parent, Delete runs the main window's
// Delete command (34843).
#include <QComboBox>
#include <QTabWidget>
#include <QTreeWidget>

// Text in the fixed-pitch font at the application font size; follows font-size changes.
class CMyComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit CMyComboBox(QWidget* parent = nullptr);
  void CreateFonts();

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
};

// A list that takes Tab and tells its parent about every key.
class CMyListCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CMyListCtrl(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};

class CMyTabCtrl : public QTabWidget {
  Q_OBJECT
 public:
  explicit CMyTabCtrl(QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
};
