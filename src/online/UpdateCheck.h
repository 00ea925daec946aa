#pragma once
// The texts of the update protocol, checked before anything of them reaches an address, a
// path or an argument.
//
// Below the fixed base of the update site "k7toolurl.txt" names the update folder; there
// "version.txt" holds the offered version (7 bytes, "3.0.0.1"), "k7setup.exe" the installer
// and "k7setup.exe.sha256" its SHA-256 (64 hexadecimal digits, as sha256sum writes them).
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

inline constexpr const char* kUpdateUrlFile = "k7toolurl.txt";
inline constexpr const char* kUpdateVersionFile = "version.txt";
inline constexpr const char* kUpdateSetupFile = "k7setup.exe";
inline constexpr const char* kUpdateChecksumFile = "k7setup.exe.sha256";

// Largest bodies accepted: the small text files, and the installer.
inline constexpr qint64 kMaxUpdateTextBytes = 4096;
inline constexpr qint64 kMaxInstallerBytes = qint64(512) << 20;

// The update folder named by a "k7toolurl.txt" body: an http or https address (letter case
// of the scheme ignored) with a host; blanks and line breaks at either end are dropped, any
// other control character or blank refuses it. Trailing slashes are removed.
std::optional<QUrl> UpdateBaseFromBody(const QByteArray& body);

// The offered version of a "version.txt" body: after blanks and line breaks at either end
// are dropped, exactly four single digits joined by dots ("3.0.0.1"); nothing else is a
// version, so the text can safely become part of a file name.
std::optional<QString> OfferedVersionFromBody(const QByteArray& body);

// True when the program's own version text sorts before the offered one (both are
// "d.d.d.d" texts; letter case ignored).
bool IsNewerVersion(const QString& offered, const QString& own);

// The 32-byte digest of a checksum file: its first word must be 64 hexadecimal digits.
std::optional<QByteArray> Sha256FromBody(const QByteArray& body);

// "Setup 3.0.0.1.exe": the name the downloaded installer is saved under.
QString UpdateFileName(const QString& version);

// The address of a file in a folder address ("<base>/<name>").
QUrl UpdateFileAddress(const QUrl& base, const char* name);
