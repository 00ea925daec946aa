#include "core/K7QtTexts.h"

#include "core/K7Strings.h"

#include <QCoreApplication>
#include <QPointer>

#include <cstring>

namespace {

struct QtText {
  const char* source;
  unsigned id;
};

// Button texts of the platform themes. The generic theme has no accelerators on most of
// them, the GNOME theme has; both spellings read the same table text.
constexpr QtText kButtons[] = {
    {"OK", 65200},       {"&OK", 65200},       {"Cancel", 65201}, {"&Cancel", 65201},
    {"&Yes", 65202},     {"Yes", 65202},       {"&No", 65203},    {"No", 65203},
    {"Abort", 65204},    {"Retry", 65205},     {"Ignore", 65206}, {"Close", 65207},
    {"&Close", 65207},   {"Save", 65208},      {"&Save", 65208},  {"Open", 65209},
};

// The context menu of line edits and text edits (Qt appends the shortcut itself).
constexpr QtText kEditMenu[] = {
    {"&Undo", 65210}, {"&Redo", 65211},  {"Cu&t", 65212},       {"&Copy", 65213},
    {"&Paste", 65214}, {"Delete", 65215}, {"Select All", 65216},
};

template <size_t N>
unsigned Find(const QtText (&table)[N], const char* source) {
  for (const QtText& t : table)
    if (std::strcmp(t.source, source) == 0) return t.id;
  return 0;
}

bool Is(const char* context, const char* name) { return std::strcmp(context, name) == 0; }

}  // namespace

unsigned CK7QtTexts::TextId(const char* context, const char* sourceText) {
  if (!context || !sourceText) return 0;
  if (Is(context, "QPlatformTheme") || Is(context, "QGnomeTheme") || Is(context, "QDialogButtonBox") ||
      Is(context, "QMessageBox"))
    return Find(kButtons, sourceText);
  if (Is(context, "QLineEdit") || Is(context, "QWidgetTextControl")) return Find(kEditMenu, sourceText);
  return 0;
}

QString CK7QtTexts::translate(const char* context, const char* sourceText, const char*, int) const {
  const unsigned id = TextId(context, sourceText);
  if (!id) return QString();  // a null string lets Qt fall back to its own English text
  const QString text = LoadK7String(id);
  return text.isEmpty() ? QString() : text;
}

void InstallK7QtTexts() {
  // Owned by the application object: a second application (tests) gets its own.
  static QPointer<CK7QtTexts> installed;
  if (!QCoreApplication::instance()) return;
  if (!installed) installed = new CK7QtTexts(QCoreApplication::instance());
  // Qt asks the translator installed last first: installing again puts the table ahead of a
  // translation of Qt's own that a language brought in the meantime.
  QCoreApplication::removeTranslator(installed);
  QCoreApplication::installTranslator(installed);
}
