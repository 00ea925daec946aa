#pragma once
// Passwords of the archives this folder writes and reads. They are settings of the
// installation (obfuscation that other installations and restores must match, not security)
// and are never logged or shown.
#include <QByteArray>

// The backup archives written by SaveDeviceImageZip and read by a restore. Other installations
// read these files, so the default must stay as it is.
QByteArray BackupArchivePassword();

// The per-port parameter cache files; only this program reads them back.
QByteArray ParamCachePassword();
