#pragma once
// Numbered texts. The English texts are built into the program from resources/strings/*.txt
// (Qt resources under ":/strings/"); a language module may supply translations of the same
// ids through SetK7StringSource, and its texts win over the built-in ones.
#include <QByteArray>
#include <QHash>
#include <QString>

// A source of translated texts. Lookup returns false when it does not hold the id, so the
// built-in English text serves.
class IK7StringSource {
 public:
  virtual ~IK7StringSource() = default;
  virtual bool Lookup(unsigned id, QString* text) const = 0;
};

// The text with that id: first from the installed source, else the built-in English text;
// an empty string when neither holds the id.
QString LoadK7String(unsigned id);

// True when the built-in table or the installed source holds the id.
bool HasK7String(unsigned id);

// Installs (or with nullptr removes) the language source. The caller keeps ownership and
// must remove it before destroying it. Safe to call from any thread.
void SetK7StringSource(const IK7StringSource* source);

// Parses one strings file: `<decimal id><TAB><text>` per line, `#` comments, escapes \t \n \\.
// Lines that do not parse are skipped. Later ids replace earlier ones. Used by the built-in
// table and by language modules that ship the same format.
void ParseK7StringFile(const QByteArray& utf8, QHash<unsigned, QString>* table);

// Screenshot and text-check runs only: every text of the built-in table is handed out
// between the marks U+27E6 and U+27E7 (a language module's texts are ignored), so that a
// visible text without them is one that does not come from the table.
void InstallPseudoK7Strings();
