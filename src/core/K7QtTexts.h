#pragma once
// Qt's own widgets (file dialogs, standard buttons, the edit context menu) fetch their texts
// through QCoreApplication::translate. This translator answers those texts from the string
// table, so that a language module translates them with the rest of the program; a text it
// does not know keeps Qt's English.
#include <QTranslator>

class CK7QtTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;
  bool isEmpty() const override { return false; }

  // The table's id for one of Qt's texts; 0 when the table has none.
  static unsigned IdOf(const char* context, const char* sourceText);
};

// Installs one translator for the process (the GUI thread, once the application object
// exists); later calls do nothing.
void InstallK7QtTexts();
