#pragma once
// An INI file read and written with the rules of the classic private-profile functions:
//  - "[section]" lines open sections, "key=value" lines hold values; blanks around section
//    names, keys and values are ignored; lines starting with ';' or '#' are comments;
//  - section and key names match case-insensitively, and the first match wins (a later
//    duplicate section or key is never seen);
//  - values are stored as they are, without quoting or escaping, as UTF-8;
//  - a new key goes behind the last key of its section, a new section at the end of the file;
//    every other line (comments, blank lines, unknown lines) is kept byte for byte.
// The file is never held open. A write takes an exclusive flock on a lock file beside it
// (".<name>.lock"), reads the current file, and replaces it by a temporary file and rename(),
// so readers (who take no lock) see the old or the new file whole, and two processes that
// write different keys lose nothing. Names are opened inside the folder without following
// links; a write refuses a lock or settings file that is a link or belongs to another account
// than the writer's, root's or the folder owner's, and the new file always gets mode 0640.
// A settings file that is a link reads as empty. Values cannot hold line breaks (there is no escaping),
// so such writes are refused.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

class CIniFile {
 public:
  explicit CIniFile(QString path) : m_path(std::move(path)) {}

  const QString& Path() const { return m_path; }

  // The value's bytes (UTF-8) when the key exists in the section; a missing file reads as empty.
  std::optional<QByteArray> ReadValue(QStringView section, QStringView key) const;
  // The value decoded from UTF-8 (invalid sequences become replacement characters).
  std::optional<QString> ReadString(QStringView section, QStringView key) const;

  // Key names of the first matching section, in file order (empty for a missing section).
  QStringList KeyNames(QStringView section) const;
  // Section names in file order, duplicates included once (the first spelling).
  QStringList SectionNames() const;

  // Sets a value, adding the section and key when missing. False when the names or the value
  // cannot be stored (line breaks, a ']' in the section name, '=' in the key, an empty key)
  // or the file cannot be written.
  bool WriteString(QStringView section, QStringView key, QStringView value);
  bool WriteValue(QStringView section, QStringView key, const QByteArray& utf8Value);
  // Removes the first matching key of the first matching section; true also when it was absent.
  bool DeleteKey(QStringView section, QStringView key);
  // Removes the first matching section with all its lines; true also when it was absent.
  bool DeleteSection(QStringView section);

 private:
  QString m_path;
};
