#include "devicetree/DataFilePasswords.h"

#include "core/CK7ToolApp.h"

namespace {

// Same section as the backup and cache passwords; a missing or empty value gives the default,
// which the maker's archives need.
constexpr char kSection[] = "Archives";

constexpr char kD7arDefault[] = "M.O.R.E be up Z4KX Granular";
constexpr char kFerloDefault[] = "Quern vat dulb fix Hogmarite";
constexpr char kFirmwareDefault[] = "Hebel bleiben stets in Ruhe";
static_assert(sizeof kD7arDefault - 1 == 27);
static_assert(sizeof kFerloDefault - 1 == 28);
static_assert(sizeof kFirmwareDefault - 1 == 27);

QByteArray Setting(const char* key, const char* fallback) {
  const QString value =
      K7App()->GetProfileString(QLatin1String(kSection), QLatin1String(key), QLatin1String(fallback));
  return value.isEmpty() ? QByteArray(fallback) : value.toLatin1();
}

}  // namespace

QByteArray D7arDataArchivePassword() { return Setting("D7arDataPassword", kD7arDefault); }
QByteArray FerloArchivePassword() { return Setting("FerloDataPassword", kFerloDefault); }
QByteArray FirmwareArchivePassword() { return Setting("FirmwarePassword", kFirmwareDefault); }
