#pragma once
// The application object: one per process. It owns the per-account settings file, the
// material and characteristic tables and (see the run-mode part) the start-up and shutdown.
// Code anywhere in the program reaches it through K7App().
#include <QByteArray>
#include <QByteArrayView>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <optional>

class CK7ToolApp {
 public:
  CK7ToolApp();
  virtual ~CK7ToolApp();
  CK7ToolApp(const CK7ToolApp&) = delete;
  CK7ToolApp& operator=(const CK7ToolApp&) = delete;

  // ---- Settings file -------------------------------------------------------------------
  // The file every profile call uses. By default "<user>.INI" in the data folder, looked up
  // anew on each call so that a changed data folder takes effect; SetProfilePath fixes it
  // (the server uses "SYSTEM.ini"). An empty path restores the default.
  QString ProfilePath() const;
  void SetProfilePath(const QString& path);

  // Decimal integer (leading blanks, a sign and a "0x" prefix allowed; text after the digits
  // ignored; a value that is not a number reads 0); a missing or empty value gives the default.
  int GetProfileInt(const QString& section, const QString& key, int defaultValue) const;
  bool WriteProfileInt(const QString& section, const QString& key, int value);

  // The value, or the default when the value is missing or empty.
  QString GetProfileString(const QString& section, const QString& key,
                           const QString& defaultValue = QString()) const;
  // The same with the default taken from the string table.
  QString GetProfileStringRes(const QString& section, const QString& key,
                              unsigned defaultStringId) const;
  // Stores the value as UTF-8. A null QString deletes the key (as the classic null value did).
  bool WriteProfileString(const QString& section, const QString& key, const QString& value);
  // Removes a whole section.
  bool DeleteProfileSection(const QString& section);

  // Reads the value; true when it has at least one character.
  bool ReadProfileStringUtf8(const QString& section, const QString& key, QString* value) const;

  // Binary values are stored as two capital letters per byte: 'A' + low nibble, then
  // 'A' + high nibble (0x12 0xAF is "CBPK"). Reading takes (letter - 'A') modulo 16 per
  // nibble without checking the letters and ignores a last odd letter. False for an empty value.
  bool GetProfileBinary(const QString& section, const QString& key, QByteArray* data) const;
  bool WriteProfileBinary(const QString& section, const QString& key, QByteArrayView data);
  // Copies the value into buf; 0 (buf untouched) when it is missing or larger than capacity.
  int ReadProfileBinary(const QString& section, const QString& key, void* buf, int capacity) const;

  // Keys of the first section of that name, in file order.
  int GetProfileKeyCount(const QString& section) const;
  // Name of key `index` (0-based); false (name untouched) when the section has no such key.
  bool GetProfileKeyName(const QString& section, int index, QString* name) const;
  QStringList GetProfileKeyNames(const QString& section) const;

  static QString EncodeProfileBinary(QByteArrayView data);
  static QByteArray DecodeProfileBinary(QStringView letters);

  // ---- Data files ----------------------------------------------------------------------
  // Full path of a data file: the data folder and the default name. Section and key name the
  // file's setting but no setting is read. The name may hold sub-folders ('\' or '/'); "."
  // and ".." components are dropped, so the result always lies inside the data folder.
  static QString GetDataFilePath(const QString& section, const QString& key,
                                 const QString& defaultName);

  // ---- Material and characteristic tables ----------------------------------------------
  // The MaterialTable block (u32 count + 32-byte records), loaded from the default-material
  // file "K7DefMat.Bin" on first use (a missing file gives an empty table); a null
  // QByteArray when loading failed and the user chose to ignore it.
  QByteArray GetMaterialTable();
  // Replaces the table (a block in the MaterialTable layout).
  void SetMaterialTable(const QByteArray& table);
  // The 3,073-byte characteristic table (count byte, twelve 256-byte records). Read-only.
  QByteArrayView GetCharacteristicTable() const;

  // Asked when the default-material file cannot be loaded: answers 2 (retry), 3 (load the
  // ".bak" file instead) or anything else (give up). `cause` is the file-error cause
  // (kFileErrorGeneric with `messageId` 62048 for a bad size, kFileErrorEndOfFile for a short
  // read, kFileErrorSystem with `messageId` = errno when the file cannot be opened).
  // Without a handler loading gives up.
  static constexpr int kFileErrorGeneric = 1;
  static constexpr int kFileErrorEndOfFile = 14;
  static constexpr int kFileErrorSystem = -1;
  using FileLoadErrorHandler = int (*)(const QString& path, int cause, unsigned messageId);
  static void SetFileLoadErrorHandler(FileLoadErrorHandler handler);

 protected:
  // Loads one default-material file: the table, or std::nullopt with the reason.
  static std::optional<QByteArray> LoadMaterialFile(const QString& path, int* cause,
                                                    unsigned* messageId);

 private:
  QString m_profilePath;  // empty: "<user>.INI" in the data folder
  mutable QMutex m_mutex;     // guards m_profilePath
  QMutex m_materialMutex;     // guards the material table; held while the user is asked
  QByteArray m_materialTable;
  bool m_materialLoaded = false;
};

// The process's application object. When none was constructed (library code in tests), a
// default instance is made on first use and lives until exit.
CK7ToolApp* K7App();
