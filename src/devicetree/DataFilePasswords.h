#pragma once
// Passwords of the archives that come from the controllers' maker: data archives of the D7ar,
// Ferlo data archives (also the K7p data files of device type '6') and the firmware images
// inside an update program. The archives' traditional encryption is obfuscation, not
// security; the values are settings so that they are not built into the code, and they are
// never logged or shown. The backup password is BackupArchivePassword (devicecomm).
#include <QByteArray>

QByteArray D7arDataArchivePassword();
QByteArray FerloArchivePassword();
QByteArray FirmwareArchivePassword();
