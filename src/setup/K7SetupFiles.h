#pragma once
// File and folder work shared by the installer and the uninstaller. Paths are real paths of
// the target system ("/opt/k7tool/bin/K7Tool"); a staging root, when set, is put in front of
// each one before the file system sees it, so that the log and the manifest always name the
// places the files will have once the staged tree is in place.
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <sys/types.h>

namespace k7setup {

class CStagingRoot {
 public:
  explicit CStagingRoot(QString root = QString());
  bool IsStaged() const { return !m_root.isEmpty(); }
  QString Root() const { return m_root; }
  // The path the file system sees for real path `path`.
  QString Host(const QString& path) const;
  QByteArray HostBytes(const QString& path) const;

 private:
  QString m_root;  // without trailing "/"; empty for the live system
};

// Creates `folder` (mode `mode`, umask ignored) and every missing folder above it (0755), calling
// `created` for each one it made, outermost first. Existing folders are left as they are.
// False with *error set when a level cannot be made or is no folder.
bool CreateFolders(const CStagingRoot& root, const QString& folder, mode_t mode,
                   const std::function<void(const QString&)>& created, QString* error);

// Writes a new file with `data` and `mode` (an existing file or link at the place is replaced,
// never followed). False with *error set.
bool WriteNewFile(const QString& hostPath, const QByteArray& data, mode_t mode, QString* error);

// The uninstall manifest: "Key=Value" lines (UTF-8) under one "[Ostrel_K7Tool]" header.
using ManifestValues = QList<QPair<QString, QString>>;
bool ReadManifest(const QString& hostPath, ManifestValues* values);
bool WriteManifest(const QString& hostPath, const ManifestValues& values, QString* error);
QString ManifestValue(const ManifestValues& values, const QString& key);

// Deletes the regular files directly in `hostFolder` whose names end in one of `suffixes`
// (folders below are not entered: they have log lines of their own when the installer made
// them). Links are removed as links.
void DeleteFilesBySuffix(const QString& hostFolder, const QStringList& suffixes);

// Removes everything inside `hostFolder` without following any link (a link inside is removed
// as a link, whatever it points at), then the folder itself. True when the folder is gone.
bool RemoveFolderTree(const QString& hostFolder);

// Free megabytes for this process on the file system that holds `hostPath` (or its nearest
// existing parent); -1 when unknown.
qint64 FreeDiskSpaceMB(const QString& hostPath);

// Writes all of `size` bytes to `fd`, going on after EINTR and short writes; false on an error.
bool WriteAllFd(int fd, const char* data, size_t size);

}  // namespace k7setup
