/*
 * Edits the PLC address, ports and memory areas of a log job and sends them to the server, or
 * tests them there. The constructor shows the values passed in and, given a session, replaces them
 * with those read from the job. Show fills the controls, ApplyArea fits their ranges to the chosen
 * memory area, and Settings reads them back into one SpsSettings. Loading, storing and testing all
 * go through m_runner, whose busy callback locks the controls through SetBusy, while the workers
 * get only copied values.
 */
#include "views/CSPSOptDlg.h"

#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr unsigned kIdsTitle = 64302;
constexpr unsigned kIdsAddress = 64310;
constexpr unsigned kIdsFetchPort = 64311;
constexpr unsigned kIdsWritePort = 64312;
constexpr unsigned kIdsArea = 64313;
constexpr unsigned kIdsDb = 64314;
constexpr unsigned kIdsStart = 64315;
constexpr unsigned kIdsLength = 64316;
constexpr unsigned kIdsOk = 64325;
constexpr unsigned kIdsCancel = 64326;
constexpr unsigned kIdsTest = 64336;
constexpr unsigned kIdsConfirmWrite = 64337;
constexpr unsigned kIdsNothingWritten = 64338;
// First of a run of consecutive strings, one per memory area; the combo boxes load this id plus
// the area index.
constexpr unsigned kIdsFirstArea = 64339;
constexpr unsigned kIdsNotStored = 64354;
constexpr unsigned kIdsFetchSide = 64348;
constexpr unsigned kIdsWriteSide = 64349;
constexpr unsigned kIdsPlc = 64355;
constexpr unsigned kIdsTesting = 64356;
constexpr unsigned kIdsData = 22010;
constexpr unsigned kIdsResult = 22011;

// The object name is built from the control number, for example "spin1071".
CClampSpinBox* Spin(int control, QWidget* parent) {
  auto* s = new CClampSpinBox(parent);
  s->setObjectName(QStringLiteral("spin%1").arg(control));
  return s;
}

QSpinBox* PortSpin(int control, QWidget* parent) {
  auto* s = new QSpinBox(parent);
  s->setObjectName(QStringLiteral("edit%1").arg(control));
  s->setRange(0, 65535);
  return s;
}

}  // namespace

// Sets range and digit limit together and carries the current value over clamped: a start of 2047
// becomes 255 when the new maximum is 255.
void CClampSpinBox::SetRule(int min, int max, int digits) {
  m_digits = digits;
  const int value = std::clamp(this->value(), min, max);
  setRange(min, max);
  setValue(value);
}

// A number outside the range but within the digit limit is Intermediate, so typing can go on and
// fixup settles it later. With a limit of 4 digits and a maximum of 2047, 3000 is Intermediate and
// 30000 is refused.
QValidator::State CClampSpinBox::validate(QString& text, int&) const {
  if (text.isEmpty()) return QValidator::Intermediate;
  if (text.size() > m_digits) return QValidator::Invalid;
  bool ok = false;
  const int v = text.toInt(&ok);
  // toInt would accept a sign, so signs are turned away separately.
  if (!ok || text.startsWith(u'-') || text.startsWith(u'+')) return QValidator::Invalid;
  return v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
}

void CClampSpinBox::fixup(QString& text) const {
  // Empty text converts to 0 and is then clamped, so a cleared length field becomes 1 and a
  // cleared start field 0.
  text = QString::number(std::clamp(text.toInt(), minimum(), maximum()));
}

// Gives the highest start, its digits, the highest length and its digits for a combo box index. In
// the default case the length can only be 1.
CSPSOptDlg::AreaRule CSPSOptDlg::Rule(int area) {
  switch (area) {
    case 0: return {2047, 4, 2047, 4};
    case 1: case 4: return {255, 3, 255, 3};
    case 2: case 3: return {127, 3, 127, 3};
    default: return {255, 3, 1, 1};  // counter and timer cells: one at a time
  }
}

CSPSOptDlg::CSPSOptDlg(std::shared_ptr<CLogCfgSession> session, uint32_t handle, QWidget* parent,
                       const SpsSettings& shown)
    : QDialog(parent), m_handle(handle), m_runner(this, session) {
  setObjectName(QStringLiteral("dialog1115"));
  setWindowTitle(LoadK7String(kIdsTitle));

  m_address = new QLineEdit(this);
  m_address->setObjectName(QStringLiteral("edit1068"));
  // The pattern also lets unfinished input such as "10." through and does not check that an octet
  // stays below 256. The real conversion happens in Settings.
  m_address->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("^(\\d{1,3})(\\.\\d{0,3}){0,3}$")), m_address));
  m_fetchPort = PortSpin(1124, this);
  m_writePort = PortSpin(1125, this);
  auto areas = [this](int control) {
    auto* c = new QComboBox(this);
    c->setObjectName(QStringLiteral("combo%1").arg(control));
    for (unsigned i = 0; i <= SpsSettings::kMaxArea; ++i) c->addItem(LoadK7String(kIdsFirstArea + i));
    return c;
  };
  m_fetchArea = areas(1070);
  m_writeArea = areas(1079);
  m_fetchDb = Spin(1071, this);
  m_fetchStart = Spin(1073, this);
  m_length = Spin(1075, this);
  m_writeDb = Spin(1085, this);
  m_writeStart = Spin(1089, this);
  m_fetchDb->SetRule(1, 255, 4);
  m_fetchStart->SetRule(0, 2047, 4);
  m_length->SetRule(1, 2047, 2);
  m_writeDb->SetRule(1, 255, 4);
  m_writeStart->SetRule(0, 2047, 4);
  m_fetchDbLabel = LogDlgLabel(kIdsDb, 1072, this);
  m_writeDbLabel = LogDlgLabel(kIdsDb, 1087, this);

  auto* plc = new QGroupBox(LoadK7String(kIdsPlc), this);
  auto* plcGrid = new QGridLayout(plc);
  plcGrid->addWidget(LogDlgLabel(kIdsAddress, 1066, plc), 0, 0);
  plcGrid->addWidget(m_address, 0, 1);
  plcGrid->addWidget(LogDlgLabel(kIdsFetchPort, 1126, plc), 1, 0);
  plcGrid->addWidget(m_fetchPort, 1, 1);
  plcGrid->addWidget(LogDlgLabel(kIdsWritePort, 1127, plc), 2, 0);
  plcGrid->addWidget(m_writePort, 2, 1);
  plcGrid->setColumnStretch(1, 1);

  auto* fetch = new QGroupBox(LoadK7String(kIdsFetchSide), this);
  auto* fg = new QGridLayout(fetch);
  fg->addWidget(LogDlgLabel(kIdsArea, 1077, fetch), 0, 0);
  fg->addWidget(m_fetchArea, 0, 1);
  fg->addWidget(m_fetchDbLabel, 1, 0);
  fg->addWidget(m_fetchDb, 1, 1);
  fg->addWidget(LogDlgLabel(kIdsStart, 1074, fetch), 2, 0);
  fg->addWidget(m_fetchStart, 2, 1);
  fg->addWidget(LogDlgLabel(kIdsLength, 1076, fetch), 3, 0);
  fg->addWidget(m_length, 3, 1);
  fg->setRowStretch(4, 1);

  auto* write = new QGroupBox(LoadK7String(kIdsWriteSide), this);
  auto* wg = new QGridLayout(write);
  wg->addWidget(LogDlgLabel(kIdsArea, 1078, write), 0, 0);
  wg->addWidget(m_writeArea, 0, 1);
  wg->addWidget(m_writeDbLabel, 1, 0);
  wg->addWidget(m_writeDb, 1, 1);
  wg->addWidget(LogDlgLabel(kIdsStart, 1090, write), 2, 0);
  wg->addWidget(m_writeStart, 2, 1);
  wg->setRowStretch(3, 1);

  m_test = LogDlgButton(kIdsTest, 500, this);
  m_ok = LogDlgButton(kIdsOk, 1, this);
  m_ok->setDefault(true);
  auto* cancel = LogDlgButton(kIdsCancel, 2, this);
  m_hint = new QLabel(this);
  m_hint->setObjectName(QStringLiteral("hint"));
  m_hint->setWordWrap(true);

  auto* sides = new QHBoxLayout;
  sides->addWidget(fetch);
  sides->addWidget(write);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_test);
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(cancel);
  auto* v = new QVBoxLayout(this);
  v->addWidget(plc);
  v->addLayout(sides);
  v->addWidget(m_hint);
  v->addLayout(buttons);

  // A change of area by the user adjusts only its own side; Show blocks these signals while it
  // fills in values.
  connect(m_fetchArea, &QComboBox::currentIndexChanged, this, [this] { ApplyArea(true); });
  connect(m_writeArea, &QComboBox::currentIndexChanged, this, [this] { ApplyArea(false); });
  connect(m_test, &QPushButton::clicked, this, &CSPSOptDlg::Test);
  connect(m_ok, &QPushButton::clicked, this, &CSPSOptDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  m_runner.Attach(m_hint, [this](bool busy) { SetBusy(busy); });

  // The passed values stand in the controls until the job's settings arrive, and remain there if
  // reading them fails.
  Show(shown);
  if (session) {
    m_runner.Run<std::optional<SpsSettings>>(
        [handle](LogCfgToken& t) { return RemoteLogJob(t, handle).Sps(); },
        [this](std::optional<SpsSettings> s) {
          if (!s) {
            m_runner.SetHint(LoadK7String(64347));
            return;
          }
          m_loaded = true;
          Show(*s);
        });
  } else {
    m_loaded = true;
  }
}

CSPSOptDlg::~CSPSOptDlg() = default;

// The order matters here. The wide rules come first, because the rule of the area shown before
// could clamp the new numbers: after an area with a maximum length of 1, a length of 16 would be
// cut to 1. ApplyArea narrows the ranges once values and areas are both in place.
void CSPSOptDlg::Show(const SpsSettings& s) {
  m_address->setText(s.address ? SpsAddressText(s.address) : QString());
  m_fetchPort->setValue(s.fetchPort);
  m_writePort->setValue(s.writePort);
  m_fetchDb->SetRule(1, 255, 4);
  m_fetchStart->SetRule(0, 2047, 4);
  m_length->SetRule(1, 2047, 2);
  m_writeDb->SetRule(1, 255, 4);
  m_writeStart->SetRule(0, 2047, 4);
  m_fetchDb->setValue(s.fetchDb);
  m_fetchStart->setValue(s.fetchStart);
  m_length->setValue(s.byteCount);
  m_writeDb->setValue(s.writeDb);
  m_writeStart->setValue(s.writeStart);
  {
    // Without the blockers the first index change would run ApplyArea before both areas are set.
    // The explicit calls below are needed anyway, since an unchanged index sends no signal.
    const QSignalBlocker b1(m_fetchArea), b2(m_writeArea);
    // An area number beyond the list is shown as the last entry.
    m_fetchArea->setCurrentIndex(std::min<int>(s.fetchArea, SpsSettings::kMaxArea));
    m_writeArea->setCurrentIndex(std::min<int>(s.writeArea, SpsSettings::kMaxArea));
  }
  ApplyArea(true);
  ApplyArea(false);
  m_address->setFocus();
}

// Only area 0 has a data block number, so label and field disappear for the others. The length
// follows the fetch side alone, as the write side has no length of its own.
void CSPSOptDlg::ApplyArea(bool fetchSide) {
  const int area = (fetchSide ? m_fetchArea : m_writeArea)->currentIndex();
  const AreaRule r = Rule(area);
  const bool db = area == 0;
  QLabel* dbLabel = fetchSide ? m_fetchDbLabel : m_writeDbLabel;
  CClampSpinBox* dbSpin = fetchSide ? m_fetchDb : m_writeDb;
  dbLabel->setVisible(db);
  dbSpin->setVisible(db);
  dbSpin->setEnabled(db);
  (fetchSide ? m_fetchStart : m_writeStart)->SetRule(0, r.startMax, r.startDigits);
  if (fetchSide) m_length->SetRule(1, r.lengthMax, r.lengthDigits);
}

SpsSettings CSPSOptDlg::Settings() const {
  // Values typed but not yet confirmed by leaving the edit are clamped as leaving would.
  auto value = [](QSpinBox* s) {
    // interpretText makes the spin box take over its pending text, which runs validate and fixup.
    s->interpretText();
    return s->value();
  };
  SpsSettings s;
  s.fetchPartNumber = 1;
  QHostAddress a;
  // Text that cannot be read as an IPv4 address yields 0, which Show in turn displays as an empty
  // field.
  s.address = a.setAddress(m_address->text().trimmed()) && a.protocol() == QAbstractSocket::IPv4Protocol
                  ? a.toIPv4Address()  // first octet most significant, as the settings keep it
                  : 0;
  s.fetchPort = uint16_t(value(m_fetchPort));
  s.fetchArea = uint8_t(m_fetchArea->currentIndex());
  // The narrowing casts lose nothing: the data block fields end at 255, the start and length
  // fields at 2047 and the ports at 65535.
  s.fetchDb = uint8_t(value(m_fetchDb));
  s.fetchStart = uint16_t(value(m_fetchStart));
  s.writePort = uint16_t(value(m_writePort));
  s.writeArea = uint8_t(m_writeArea->currentIndex());
  s.writeDb = uint8_t(value(m_writeDb));
  s.writeStart = uint16_t(value(m_writeStart));
  s.byteCount = uint16_t(value(m_length));
  return s;
}

void CSPSOptDlg::SetBusy(bool busy) {
  // findChildren goes through all levels, so the controls inside the group boxes are covered.
  // Labels are left out to keep the hint and the captions readable during a request.
  for (QWidget* w : findChildren<QWidget*>())
    if (w != m_hint && !qobject_cast<QLabel*>(w)) w->setEnabled(!busy);
  // The loop has just enabled everything, including a data block field that is hidden for its
  // area; ApplyArea restores that state.
  if (!busy) {
    ApplyArea(true);
    ApplyArea(false);
  }
}

// Without a session the dialog closes at once. Otherwise it closes only after the server has
// stored the settings, and on failure it stays open with a hint so that the input is not lost.
void CSPSOptDlg::accept() {
  const SpsSettings s = Settings();
  if (!m_runner.Session()) {
    QDialog::accept();
    return;
  }
  const uint32_t handle = m_handle;
  m_runner.Run<bool>([handle, s](LogCfgToken& t) { return RemoteLogJob(t, handle).SetSps(s); },
                     [this](bool ok) {
                       if (ok)
                         QDialog::accept();
                       else
                         m_runner.SetHint(LoadK7String(kIdsNotStored));
                     });
}

// Puts the test's answer into one text. A result of 0 or more is the number of bytes fetched; a
// negative one together with a fetch text replaces the write text by the notice that nothing was
// written.
QString CSPSOptDlg::TestReport(const RemoteLogJob::TestResult& r) {
  QString fetchText = r.fetchText;
  QString writeText = r.writeText;
  if (r.result >= 0) {
    // The count is limited to the bytes that really came along, so the loop cannot read past the
    // data.
    const int n = std::min<int>(r.result, int(r.data.size()));
    QString hex, dec, ascii;
    for (int i = 0; i < n; ++i) {
      const uint8_t b = uint8_t(r.data[i]);
      // Each byte appears three times: 0x41 gives "41 " in hex, "065 " in decimal and "A" as text.
      // Bytes outside 32 to 126 show as a dot, which keeps one character per byte.
      hex += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0'));
      dec += QStringLiteral("%1 ").arg(b, 3, 10, QLatin1Char('0'));
      ascii += b >= 32 && b <= 126 ? QChar(b) : QChar(u'.');
    }
    fetchText += K7Format(LoadK7String(kIdsData), hex, dec, ascii);
  } else if (!r.fetchText.isEmpty()) {
    writeText = LoadK7String(kIdsNothingWritten);  // the server wrote nothing after the failed fetch
  }
  return K7Format(LoadK7String(kIdsResult), int(r.fetchMs), fetchText, int(r.writeMs), writeText);
}

void CSPSOptDlg::Test() {
  // Read once before the question, so the address the user confirms is the one that goes to the
  // server.
  const SpsSettings s = Settings();
  // The test writes into a live PLC's memory: only with the user's word for it.
  if (AppMessageBox(this, K7Format(LoadK7String(kIdsConfirmWrite), SpsAddressText(s.address)),
                    kMbYesNo | kMbIconWarning | kMbDefButton2) != kIdYes)
    return;
  const uint32_t handle = m_handle;
  m_runner.Run<RemoteLogJob::TestResult>(
      [handle, s](LogCfgToken& t) {
        RemoteLogJob job(t, handle);
        // The job must hold the settings shown in the dialog before the test starts, as TestSps
        // itself is given only a buffer. If they cannot be set, no test is run.
        if (!job.SetSps(s)) return RemoteLogJob::TestResult{};
        // The buffer the server fetches into; it writes back only what the PLC returned.
        return job.TestSps(QByteArray(2048, char(0xFF)));
      },
      [this](RemoteLogJob::TestResult r) {
        const QString report = TestReport(r);
        AppMessageBox(this, report, kMbOk | kMbIconInformation);
        Q_EMIT TestShown(report);
      });
  m_hint->setText(LoadK7String(kIdsTesting));
}
