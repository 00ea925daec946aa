#pragma once
// Language modules: shared libraries beside the program named "K7_<Lng>.lng" (K7_Ger.lng, …)
// that carry the translated texts. A module exports, with C linkage:
//   int  GETLANGNAMES(const char16_t** language, const char16_t** help, const char16_t** manual)
//                                       names (each out pointer may be null); answers 1
//   const char16_t* GETHOMEPAGE(void)   the maker's home page for this language
//   const char16_t* GETFEEDURL(void)    the news feed for this language
//   int  SETLOCALE(void)                sets the C library's collation and messages (never
//                                       numbers, character classes or dates); answers 1
//   int  GETTOPICID(const char* section) the manual page of a section, 0 when unknown
//   const char* K7LNGVERSION(void)      "major.minor.patch.build"; must equal the program's
//   const char* K7LNGSTRINGS(void)      the texts: UTF-8 lines "<id><TAB><text>" (the format of
//                                       resources/strings), escapes \t \n \\.
// The program answers the same five functions for its built-in English.
//
// Before a module is loaded, its file must carry the identity note of K7LanguageNote.h with
// this product, maker and version and its own file name; otherwise none of its code runs.
// A module is code that runs in the process (the server's too), so only a module that nobody
// but root or this process's own account could have put there is loaded: the file is a regular
// file (no symbolic link) in the program's folder, and neither the file nor the folder is
// writable by the group or others or owned by anybody else. A translated text that is a printf
// format must use the same conversions in the same order as the English one; one that does not
// is dropped (the English text serves), because a wrong conversion would read the wrong
// argument.
#include <QString>
#include <QStringList>

#include <vector>

struct CLanguageItem {
  unsigned commandId = 0;  // 33000 + n, English last
  QString name;            // as the module names itself ("English" for the built-in texts)
  QString path;            // the module's file; empty for English
  bool checked = false;    // the language in use
};

class CLanguageLoader {
 public:
  // Modules are looked for in `folder` (empty: the program folder).
  explicit CLanguageLoader(QString folder = QString());
  ~CLanguageLoader();
  CLanguageLoader(const CLanguageLoader&) = delete;
  CLanguageLoader& operator=(const CLanguageLoader&) = delete;

  // Loads the module whose language name equals `language` (case-insensitively) and makes its
  // texts those of LoadK7String; without a match the built-in English serves. Writes the
  // log line "0001 - Language file %s loaded" through the application services.
  void Load(const QString& language);
  // Back to the built-in English texts; the module is released.
  void Unload();

  // Every usable module (trusted, same version, with GETLANGNAMES), then English.
  std::vector<CLanguageItem> AvailableLanguages() const;

  QString LanguageName() const { return m_language; }
  QString ModulePath() const { return m_modulePath; }  // empty for English
  QString HomePage() const { return m_homePage; }
  QString FeedUrl() const { return m_feedUrl; }
  QString ManualFile() const { return m_manualFile; }  // file name in the program folder
  // Translations dropped because their printf conversions differ from the English text.
  QList<unsigned> RejectedFormats() const { return m_rejected; }

  // The manual page of a section: the module's GETTOPICID, else the built-in table.
  int ManualPage(const QByteArray& section) const;

  // Why a file in the folder may not be loaded ("" when it may).
  QString UntrustedReason(const QString& path) const;

 private:
  struct Module;
  bool ReadModule(const QString& path, Module* out) const;

  QString m_folder;
  Module* m_module = nullptr;
  QString m_language = QStringLiteral("English");
  QString m_modulePath;
  QString m_homePage;
  QString m_feedUrl;
  QString m_manualFile = QStringLiteral("K7_ENG.PDF");
  QList<unsigned> m_rejected;
};

// The identity a module carries in its file (an ELF note, read without loading it).
struct CLanguageNote {
  QString product, company, version, library, language;
};
// Reads the note of a module file; answers why it cannot ("" when the note was read).
QString ReadLanguageNote(const QString& path, CLanguageNote* note);

// The printf conversions of a text in order ("%d", "%s", "%02d" → "d","s","d"; "%%" is none).
QStringList PrintfConversions(const QString& text);

// The built-in manual page table: the page of the section, 0 when the text is not a section.
int BuiltInManualPage(const QByteArray& section);

// The process's loader (the program folder).
CLanguageLoader& K7Languages();
// Reads "MAIN_WINDOW"/"language" and loads that module (K7AppServices().loadLanguageLibrary).
void LoadLanguageLibrary();
void UnloadLanguageLibrary();
// Stores the language choice and loads it (the language menu's command 33000 + n).
void SwitchLanguage(const QString& language);

// Opens the manual at the page of the section with the viewer command ("Manual"/"Viewer",
// an argument vector in shell-like quoting; %f is the manual file, %p the page; without %f
// the file is appended). Without that setting, or when it does not start, the desktop's viewer
// for PDF files opens it. A missing manual file and a desktop without a PDF viewer each have
// a message of their own.
bool OpenManualSection(const QString& section);
bool OpenManualSection(unsigned stringId);
// The viewer's argument vector for a manual file and page (exposed for tests).
QStringList ManualViewerCommand(const QString& manualPath, int page);
