#pragma once
// The texts Qt's own widgets show (the standard buttons of dialog button boxes and message
// boxes, the context menu of edit fields) taken from the string table, so that a language
// module and the pseudo-language reach them like every other text. Qt asks an installed
// translator for them by context and English source text; this one answers from the table
// and leaves every other context to Qt.
#include <QTranslator>

class CK7QtTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                    int n = -1) const override;

  // The string id that serves Qt's text (context, source text); 0 when the table has none.
  static unsigned TextId(const char* context, const char* sourceText);
};

// Installs the one CK7QtTexts of the application, or moves it ahead of the translators
// installed since, so that the table wins where both know a text.
void InstallK7QtTexts();
