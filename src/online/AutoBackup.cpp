/*
 * Holds the settings, text formats, file naming and timing rule of the automatic backup, but does
 * not run a backup itself. Settings come from one profile section; server lists are texts of
 * records ended by '|' with fields split by ';', and parsing and formatting must agree on that
 * layout. BackupFilePath expands a template and confines the result to a folder, while
 * IsAutoBackupDue compares the last run or the start time with the present. Last runs are stored
 * in UTC, whereas the start time is read in a given zone.
 */
#include "online/AutoBackup.h"

#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7Utilities.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

namespace {

QString Key(const char* k) { return QString::fromLatin1(k); }
const QString kSection = QString::fromLatin1(kAutoBackupSection);

int Int(const char* key, int def) { return K7App()->GetProfileInt(kSection, Key(key), def); }

AutoBackupClock ReadClock(const char* d, const char* m, const char* y, const char* h, const char* mi) {
  // The arguments come as day, month, year, but the clock's fields begin with the year. A missing
  // key reads as 0, and year 0 is no valid date, so an unset clock is invalid.
  return {Int(y, 0), Int(m, 0), Int(d, 0), Int(h, 0), Int(mi, 0)};
}

QString Two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// Hours 0 and 12 both give 12, and 13 gives 1.
int Hour12(int hour) {
  const int h = hour % 12;
  return h == 0 ? 12 : h;
}

// The tags of the time, longest first where one tag begins another. 12:xx is after noon.
std::vector<std::pair<const char*, QString>> TimeTags(const QDateTime& time) {
  const QDate d = time.date();
  const QTime t = time.time();
  // The order matters to both expanders: if "%YY" came before "%YYYY", the year 2024 would come
  // out as "24YY". "%MON" is the month's number, not its name.
  return {
      {"%YYYY", QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0'))},
      {"%YY", Two(d.year() % 100)},
      {"%MON", Two(d.month())},
      {"%DD", Two(d.day())},
      {"%H24", Two(t.hour())},
      {"%H12", Two(Hour12(t.hour()))},
      {"%MIN", Two(t.minute())},
      {"%SS", Two(t.second())},
      {"%AP", t.hour() >= 12 ? QStringLiteral("PM") : QStringLiteral("AM")},
  };
}

// Fields of a record: empty fields stay in place, so that an empty name does not move the
// address into its place.
QStringList Fields(const QString& record) { return record.split(u';', Qt::KeepEmptyParts); }
QStringList Records(const QString& text) { return text.split(u'|', Qt::SkipEmptyParts); }

// A text for a field of a record: the separators cannot be part of it.
QString FieldText(QString s) {
  // Control characters go as well as the separators, so the text stays on one line.
  for (QChar& c : s)
    if (c == u';' || c == u'|' || c.unicode() < 0x20) c = u'_';
  return s;
}

// Windows' path-character classes that a file name cannot hold: control characters, '"', '<',
// '>', '|' and the wildcards '*' and '?'.
bool IsInvalidPathChar(QChar c) {
  return c.unicode() < 0x20 || c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == u'*' || c == u'?';
}

// Folder separators are left alone, and so is a ':' in the first two positions, which keeps a
// drive such as "C:".
void CleanPathChars(QString& s) {
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (IsInvalidPathChar(s[i])) s[i] = u'_';
    else if (s[i] == u':' && i >= 2) s[i] = u'.';
  }
}

// A value from outside (a server's name, an address text from the settings) as a plain part of
// a file name: no folder separators, no drive colon, not "." or "..".
QString PlainPart(QString s) {
  s.replace(u' ', u'_');
  MakeValidFileName(s);
  return s;
}

}  // namespace

// ---- Clock ---------------------------------------------------------------------------------------

bool AutoBackupClock::IsValid() const {
  return QDate(year, month, day).isValid() && hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
}

QDateTime AutoBackupClock::In(const QTimeZone& zone) const {
  // An invalid clock gives an invalid QDateTime, which IsAutoBackupDue takes as no start time.
  if (!IsValid()) return {};
  return QDateTime(QDate(year, month, day), QTime(hour, minute), zone);
}

// Takes the fields in the zone that t carries and drops the seconds.
AutoBackupClock AutoBackupClock::Of(const QDateTime& t) {
  return {t.date().year(), t.date().month(), t.date().day(), t.time().hour(), t.time().minute()};
}

// ---- Settings ------------------------------------------------------------------------------------

AutoBackupState& GlobalAutoBackupState() {
  static AutoBackupState state;
  return state;
}

// The numbers are passed on unchecked: AutoBackupIntervalMs deals with a period or frequency out
// of range, and IsValid with the clocks. Texts are cut to kMaxAutoBackupText.
AutoBackupSettings LoadAutoBackupSettings() {
  AutoBackupSettings s;
  s.enabled = Int("AutoBackupEnabled", 0) != 0;
  s.start = ReadClock("AutoBackupDateD", "AutoBackupDateM", "AutoBackupDateY", "AutoBackupTimeH", "AutoBackupTimeM");
  s.lastRun = ReadClock("AutoBackupLastDateD", "AutoBackupLastDateM", "AutoBackupLastDateY", "AutoBackupLastTimeH",
                        "AutoBackupLastTimeM");
  s.frequency = Int("AutoBackupFrequenz", 1);
  s.period = Int("AutoBackupPeriod", 1);
  CK7ToolApp* app = K7App();
  s.path = app->GetProfileString(kSection, Key("AutoBackupPath")).left(kMaxAutoBackupText);
  s.fileSpec = app->GetProfileString(kSection, Key("AutoBackupFileSpec")).left(kMaxAutoBackupText);
  s.ips = app->GetProfileString(kSection, Key("AutoBackupIPs")).left(kMaxAutoBackupText);
  s.addIps = app->GetProfileString(kSection, Key("AutoBackupAddIPs")).left(kMaxAutoBackupText);
  return s;
}

void SaveAutoBackupLastRun(const QDateTime& utc) {
  // The stored fields carry no zone, so whoever reads the last run back must take it as UTC.
  // Seconds are lost, which puts the stored time up to a minute before the real one.
  const QDateTime t = utc.toUTC();
  CK7ToolApp* app = K7App();
  auto put = [&](const char* key, int v) { app->WriteProfileString(kSection, Key(key), QString::number(unsigned(v))); };
  put("AutoBackupLastDateD", t.date().day());
  put("AutoBackupLastDateM", t.date().month());
  put("AutoBackupLastDateY", t.date().year());
  put("AutoBackupLastTimeH", t.time().hour());
  put("AutoBackupLastTimeM", t.time().minute());
}

// The last-run keys are not in this list, although ReadAutoBackupValues does return them.
const std::vector<QString>& WritableAutoBackupKeys() {
  static const std::vector<QString> keys = {
      Key("AutoBackupEnabled"), Key("AutoBackupDateD"),    Key("AutoBackupDateM"),    Key("AutoBackupDateY"),
      Key("AutoBackupTimeH"),   Key("AutoBackupTimeM"),    Key("AutoBackupFrequenz"), Key("AutoBackupPeriod"),
      Key("AutoBackupPath"),    Key("AutoBackupFileSpec"), Key("AutoBackupIPs"),      Key("AutoBackupAddIPs")};
  return keys;
}

AutoBackupValues ReadAutoBackupValues() {
  AutoBackupValues v;
  CK7ToolApp* app = K7App();
  for (const QString& key : app->GetProfileKeyNames(kSection)) {
    if (!key.startsWith(QLatin1String("AutoBackup"))) continue;
    v[key] = app->GetProfileString(kSection, key).left(kMaxAutoBackupText);
  }
  return v;
}

QByteArray EncodeAutoBackupValues(const AutoBackupValues& values) {
  QByteArray out;
  for (const auto& [key, value] : values) {
    // A line break would end the line early and turn the rest of the value into a line of its own,
    // so it becomes a space.
    QString v = value;
    for (QChar& c : v)
      if (c == u'\n' || c == u'\r') c = u' ';
    out += key.toUtf8() + '=' + v.toUtf8() + '\n';
  }
  return out;
}

AutoBackupValues DecodeAutoBackupValues(const QByteArray& payload) {
  AutoBackupValues v;
  for (const QByteArray& line : payload.split('\n')) {
    // Splits at the first '=', so a value may contain more of them. Lines without a key are
    // skipped, and the last of several lines with the same key wins.
    const qsizetype eq = line.indexOf('=');
    if (eq <= 0) continue;
    v[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1)).left(kMaxAutoBackupText);
  }
  return v;
}

// ---- Records -------------------------------------------------------------------------------------

std::vector<AutoBackupServer> ParseSelectedServers(const QString& text) {
  std::vector<AutoBackupServer> out;
  for (const QString& record : Records(text)) {
    const QStringList f = Fields(record);
    if (f.size() < 3) continue;
    out.push_back({f[0], f[1].trimmed(), f[2].trimmed()});
  }
  return out;
}

QString FormatSelectedServers(const std::vector<AutoBackupServer>& servers) {
  QString out;
  for (const AutoBackupServer& s : servers)
    out += FieldText(s.name) + u';' + FieldText(s.address) + u';' + FieldText(s.port) + u'|';
  return out;
}

uint32_t AddressFieldValue(uint32_t networkOrderAddress) {
  return qFromLittleEndian<uint32_t>(&networkOrderAddress);
}

uint32_t AddressFromField(uint32_t value) {
  uint32_t address;
  qToLittleEndian<uint32_t>(value, &address);
  return address;
}

std::vector<ServerInfo> ParseAddedServers(const QString& text) {
  std::vector<ServerInfo> out;
  // Fixed record fields: 8, 128 and 128 bytes with their zero.
  auto fixed = [](const QString& s, int size) { return ToCp1252(s).left(size - 1); };
  for (const QString& record : Records(text)) {
    // Only accepted servers count towards the limit; dropped records do not use up a place.
    if (out.size() >= size_t(kMaxAddedServers)) break;
    const QStringList f = Fields(record);
    if (f.size() < 5) continue;
    bool okAddress = false, okPort = false;
    const uint32_t address = f[3].trimmed().toUInt(&okAddress);
    const uint32_t port = f[4].trimmed().toUInt(&okPort);
    // toUInt also fails on empty or negative text. The port must be checked before it is narrowed
    // to 16 bits, where 65537 would turn into 1.
    if (!okAddress || !okPort || port == 0 || port > 65535) continue;
    ServerInfo info;
    info.block.version = fixed(f[0], 8);
    info.block.computerName = fixed(f[1], 128);
    info.block.holderName = fixed(f[2], 128);
    info.block.reserved = 1;  // added by hand
    info.address = AddressFromField(address);
    info.port = uint16_t(port);
    out.push_back(info);
  }
  return out;
}

// Writes the five fields in the order ParseAddedServers reads them, with the address as a decimal
// number.
QString FormatAddedServers(const std::vector<ServerInfo>& servers) {
  QString out;
  for (const ServerInfo& s : servers) {
    out += FieldText(FromCp1252(s.block.version)) + u';' + FieldText(FromCp1252(s.block.computerName)) + u';' +
           FieldText(FromCp1252(s.block.holderName)) + u';' + QString::number(AddressFieldValue(s.address)) + u';' +
           QString::number(unsigned(s.port)) + u'|';
  }
  return out;
}

// ---- Expanders -----------------------------------------------------------------------------------

QString ExpandFileSpecPreview(const QString& text, uint32_t address, uint16_t port, const QString& server,
                              const QDateTime& time) {
  // "%%" is tried first and inserted values are not scanned again, so "%%DD" shows as "%DD".
  std::vector<std::pair<const char*, QString>> tags = {{"%%", QStringLiteral("%")}};
  for (auto& tag : TimeTags(time)) tags.push_back(std::move(tag));
  tags.insert(tags.end(), {{"%IP", IpAddressToText(address)}, {"%PRT", QString::number(unsigned(port))}, {"%SVR", server}});
  QString out;
  for (qsizetype i = 0; i < text.size() && out.size() < kMaxAutoBackupText;) {
    bool matched = false;
    if (text[i] == u'%') {
      for (const auto& [tag, value] : tags) {
        const QLatin1String name(tag);
        // A tag cut off by the end of the text does not match; the rest is copied.
        if (QStringView(text).mid(i).startsWith(name, Qt::CaseInsensitive)) {
          out += value;
          i += name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += text[i++];
  }
  // The loop checks the length only before each step, so the last inserted value can run past the
  // limit.
  out = out.left(kMaxAutoBackupText);
  out.replace(u'\\', u'/');
  CleanPathChars(out);
  return out;
}

QString ExpandBackupFileName(const QString& fileSpec, const QString& server, const QString& address,
                             const QString& port, const QDateTime& utc) {
  QString s = fileSpec;
  // Exact letter case, in this order: a lower-case tag stays as written.
  std::vector<std::pair<const char*, QString>> steps = {
      {"%SVR", PlainPart(server)}, {"%IP", PlainPart(address)}, {"%PRT", PlainPart(port)}};
  for (auto& tag : TimeTags(utc)) steps.push_back(std::move(tag));
  steps.push_back({"%%", QStringLiteral("%")});
  // Unlike the preview's single pass, each step replaces its tag throughout the text that the
  // earlier steps left.
  for (const auto& [tag, value] : steps) s.replace(QLatin1String(tag), value, Qt::CaseSensitive);
  s.replace(u'\\', u'/');
  CleanPathChars(s);
  return s;
}

std::optional<QString> BackupFilePath(const QString& folder, const QString& fileSpec, const QString& server,
                                      const QString& address, const QString& port, const QDateTime& utc) {
  QString spec = fileSpec;
  // One separator between the folder and the template, whichever side brought it.
  if (spec.startsWith(u'\\') || spec.startsWith(u'/')) spec.remove(0, 1);
  // With folder "/srv/bk", template "\%SVR\%YYYY.bak", server S1 and the year 2024 this gives
  // "S1/2024.bak", and the function returns "/srv/bk/S1/2024.bak".
  const QString name = ExpandBackupFileName(spec, server, address, port, utc);
  if (name.isEmpty() || name.startsWith(u'/')) return std::nullopt;
  const QStringList parts = name.split(u'/', Qt::SkipEmptyParts);
  // A ".." could climb out of the folder, and a trailing slash would leave no file name. Testing
  // whole parts lets a name such as "a..b" through.
  if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || name.endsWith(u'/')) return std::nullopt;
  QString base = folder;
  base.replace(u'\\', u'/');
  const QString root = QDir::cleanPath(base);
  const QString path = QDir::cleanPath(root + u'/' + parts.join(u'/'));
  if (!path.startsWith(root + u'/')) return std::nullopt;
  return path;
}

bool IsAllowedBackupFolder(const QString& folder, const QString& serverFolder) {
  if (folder.isEmpty() || serverFolder.isEmpty()) return false;
  QString f = folder;
  f.replace(u'\\', u'/');
  if (!QDir::isAbsolutePath(f)) return false;
  if (f.split(u'/').contains(QStringLiteral(".."))) return false;
  // canonicalFilePath is empty for a path that does not exist, so a missing server folder allows
  // nothing.
  const QString root = QDir::cleanPath(QFileInfo(serverFolder).canonicalFilePath());
  if (root.isEmpty()) return false;
  // The part of the folder that exists, with its links followed, must stay inside as well.
  QString existing = QDir::cleanPath(f);
  QString rest;
  // Moves missing components from the end into rest until an existing folder is found, because
  // links can only be resolved for what exists. For "/srv/b/new/x" with only "/srv/b" present,
  // rest becomes "/new/x".
  while (!QFileInfo::exists(existing)) {
    const qsizetype slash = existing.lastIndexOf(u'/');
    if (slash <= 0) return false;
    rest.prepend(existing.mid(slash));
    existing = existing.left(slash);
  }
  const QString real = QFileInfo(existing).canonicalFilePath() + rest;
  // The slash stops "/srv/b2" from passing as part of "/srv/b".
  return real == root || real.startsWith(root + u'/');
}

// ---- Schedule ------------------------------------------------------------------------------------

int64_t AutoBackupIntervalMs(int period, int frequency) {
  // Hour, day, week and a month counted as 30 days. The frequency is runs per period: period 1
  // with frequency 4 gives 21,600,000 ms, or six hours. An unknown period gives 0, which
  // IsAutoBackupDue treats as never due.
  static constexpr int64_t kUnitMs[] = {3'600'000LL, 86'400'000LL, 604'800'000LL, 2'592'000'000LL};
  if (period < 0 || period > 3) return 0;
  const int64_t f = frequency >= 1 && frequency <= 99 ? frequency : 1;
  return kUnitMs[period] / f;
}

bool IsAutoBackupDue(const AutoBackupSettings& s, const QDateTime& lastRunUtc, const QDateTime& nowUtc,
                     const QTimeZone& zone) {
  if (!s.enabled) return false;
  const int64_t interval = AutoBackupIntervalMs(s.period, s.frequency);
  if (interval <= 0) return false;
  // Once there is a valid last run, the start time no longer counts. Before that, the first backup
  // falls due one full interval after the start, not at the start itself.
  const QDateTime reference = lastRunUtc.isValid() ? lastRunUtc : s.start.In(zone);
  if (!reference.isValid()) return false;  // no start time: nothing is scheduled
  // A reference in the future gives a negative elapsed time.
  return reference.msecsTo(nowUtc) >= interval;
}
