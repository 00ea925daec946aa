#include "core/K7QtTexts.h"

#include "core/K7Strings.h"

#include <QCoreApplication>

#include <cstring>

namespace {

struct QtText {
  const char* context;
  const char* source;  // exactly as Qt passes it, accelerator included
  unsigned id;
};

// The standard buttons are shared by message boxes, button boxes and the file and print
// dialogs; the edit menu by line edits and text edits.
constexpr QtText kTexts[] = {
    {"QPlatformTheme", "OK", 65620},
    {"QPlatformTheme", "Cancel", 65621},
    {"QPlatformTheme", "Open", 65622},
    {"QPlatformTheme", "Save", 65623},
    {"QPlatformTheme", "Close", 65624},
    {"QPlatformTheme", "Apply", 65625},
    {"QPlatformTheme", "&Yes", 65626},
    {"QPlatformTheme", "&No", 65627},
    {"QPlatformTheme", "Retry", 65628},
    {"QPlatformTheme", "Abort", 65629},
    {"QPlatformTheme", "Ignore", 65630},
    {"QPlatformTheme", "Help", 65631},
    {"QPlatformTheme", "Discard", 65632},
    {"QPlatformTheme", "Reset", 65633},
    {"QPlatformTheme", "Save All", 65634},
    {"QPlatformTheme", "Yes to &All", 65635},
    {"QPlatformTheme", "N&o to All", 65636},
    {"QMessageBox", "Show Details...", 65637},
    {"QMessageBox", "Hide Details...", 65638},
    {"QLineEdit", "&Undo", 65640},
    {"QLineEdit", "&Redo", 65641},
    {"QLineEdit", "Cu&t", 65642},
    {"QLineEdit", "&Copy", 65643},
    {"QLineEdit", "&Paste", 65644},
    {"QLineEdit", "Delete", 65645},
    {"QLineEdit", "Select All", 65646},
    {"QWidgetTextControl", "&Undo", 65640},
    {"QWidgetTextControl", "&Redo", 65641},
    {"QWidgetTextControl", "Cu&t", 65642},
    {"QWidgetTextControl", "&Copy", 65643},
    {"QWidgetTextControl", "&Paste", 65644},
    {"QWidgetTextControl", "Delete", 65645},
    {"QWidgetTextControl", "Select All", 65646},
    {"QAbstractSpinBox", "&Select All", 65693},
    {"QAbstractSpinBox", "&Step up", 65694},
    {"QAbstractSpinBox", "Step &down", 65695},
    {"QWidgetTextControl", "Copy &Link Location", 65696},
    {"QFileDialog", "Look in:", 65650},
    {"QFileDialog", "File &name:", 65651},
    {"QFileDialog", "Files of type:", 65652},
    {"QFileDialog", "&Open", 65653},
    {"QFileDialog", "&Save", 65654},
    {"QFileDialog", "Open", 65655},
    {"QFileDialog", "Save As", 65656},
    {"QFileDialog", "Back", 65657},
    {"QFileDialog", "Forward", 65658},
    {"QFileDialog", "Parent Directory", 65659},
    {"QFileDialog", "Create New Folder", 65660},
    {"QFileDialog", "List View", 65661},
    {"QFileDialog", "Detail View", 65662},
    {"QFileDialog", "Go back", 65663},
    {"QFileDialog", "Go forward", 65664},
    {"QFileDialog", "Go to the parent directory", 65665},
    {"QFileDialog", "Create a New Folder", 65666},
    {"QFileDialog", "Change to list view mode", 65667},
    {"QFileDialog", "Change to detail view mode", 65668},
    {"QFileDialog", "Sidebar", 65669},
    {"QFileDialog", "List of places and bookmarks", 65670},
    {"QFileDialog", "Files", 65671},
    {"QFileDialog", "&Rename", 65672},
    {"QFileDialog", "&Delete", 65673},
    {"QFileDialog", "&New Folder", 65674},
    {"QFileDialog", "Show &hidden files", 65675},
    {"QFileDialog", "All Files (*)", 65676},
    {"QFileDialog", "New Folder", 65677},
    {"QFileDialog", "Directories", 65678},
    {"QFileDialog", "Directory:", 65679},
    {"QFileDialog", "&Choose", 65680},
    {"QFileDialog", "Find Directory", 65681},
    {"QPrintDialog", "Print", 65450},
    {"QPrintDialog", "&Print", 65451},
    {"QPrintDialog", "&Options >>", 65452},
    {"QPrintDialog", "&Options <<", 65453},
    {"QPrintDialog", "Print to File (PDF)", 65454},
    {"QPrintDialog", "Local file", 65455},
    {"QPrintDialog", "Write PDF file", 65456},
    {"QPrintDialog", "All Pages", 65457},
    {"QPrintDialog", "Odd Pages", 65458},
    {"QPrintDialog", "Even Pages", 65459},
    {"QPrintWidget", "Printer", 65460},
    {"QPrintWidget", "&Name:", 65461},
    {"QPrintWidget", "P&roperties", 65462},
    {"QPrintWidget", "Location:", 65463},
    {"QPrintWidget", "Type:", 65464},
    {"QPrintWidget", "Output &file:", 65465},
    {"QPrintWidget", "Preview", 65466},
    {"QPrintSettingsOutput", "Copies", 65467},
    {"QPrintSettingsOutput", "Copies:", 65468},
    {"QPrintSettingsOutput", "Collate", 65469},
    {"QPrintSettingsOutput", "Reverse", 65470},
    {"QPrintSettingsOutput", "Options", 65471},
    {"QPrintSettingsOutput", "Print range", 65472},
    {"QPrintSettingsOutput", "Print all", 65473},
    {"QPrintSettingsOutput", "Pages from", 65474},
    {"QPrintSettingsOutput", "to", 65475},
    {"QPrintSettingsOutput", "Pages", 65476},
    {"QPrintSettingsOutput", "Current Page", 65477},
    {"QPrintSettingsOutput", "Selection", 65478},
    {"QPrintSettingsOutput", "Page Set:", 65479},
    {"QPrintSettingsOutput", "Output Settings", 65480},
    {"QPrintSettingsOutput", "Color Mode", 65481},
    {"QPrintSettingsOutput", "Color", 65482},
    {"QPrintSettingsOutput", "Grayscale", 65483},
    {"QPrintSettingsOutput", "Double Sided Printing", 65484},
    {"QPrintSettingsOutput", "Off", 65485},
    {"QPrintSettingsOutput", "Long side binding", 65486},
    {"QPrintSettingsOutput", "Short side binding", 65487},
    {"QPrintSettingsOutput", "Specify pages or ranges separated by commas. Ranges are specified by two numbers separated by a hyphen. E.g: 3,5-7,9 prints pages 3, 5, 6, 7 and 9.", 65488},
    {"QTabBar", "Scroll Left", 65489},
    {"QTabBar", "Scroll Right", 65490},
    {"QFileSystemModel", "Name", 65685},
    {"QFileSystemModel", "Size", 65686},
    {"QFileSystemModel", "Type", 65687},
    {"QFileSystemModel", "Date Modified", 65688},
    {"QFileSystemModel", "Computer", 65689},
    {"QAbstractFileIconProvider", "Folder", 65690},
    {"QAbstractFileIconProvider", "Drive", 65691},
    {"QAbstractFileIconProvider", "Unknown", 65692},
};

}  // namespace

unsigned CK7QtTexts::IdOf(const char* context, const char* sourceText) {
  if (!context || !sourceText) return 0;
  for (const QtText& t : kTexts)
    if (std::strcmp(t.context, context) == 0 && std::strcmp(t.source, sourceText) == 0) return t.id;
  return 0;
}

QString CK7QtTexts::translate(const char* context, const char* sourceText, const char*, int) const {
  const unsigned id = IdOf(context, sourceText);
  // An empty answer lets Qt keep its own English.
  return id ? LoadK7String(id) : QString();
}

void InstallK7QtTexts() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || app->findChild<CK7QtTexts*>(QString(), Qt::FindDirectChildrenOnly)) return;
  QCoreApplication::installTranslator(new CK7QtTexts(app));
}
