/*
 * Lets the user edit the backup schedule, target folder and server selection that the server
 * holds, and sends the changed set back on OK. Opening the dialog starts a chain: the settings are
 * requested, ApplyValues puts them into the fields, and the server list is fetched and merged with
 * the servers added by hand in FillList. Every request goes through RunRequest, which splits it
 * into work without access to the widgets and a delivery step that gets the dialog. The ticks
 * travel as text in m_savedSelection, which must be up to date before the rows are rebuilt. OK
 * does nothing until the settings have arrived and no request is running, and the dialog closes
 * when the server confirms the storing.
 */
#include "online/CDlgAutoBackup.h"
#include "core/K7CommandIds.h"

#include "core/ByteOrder.h"
#include "core/CProgramSecurity.h"
#include "core/Cp1252.h"
#include "core/K7AppServices.h"
#include "core/K7Commands.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "online/AutoBackupThread.h"
#include "server/K7ToolClient.h"
#include "server/ServerList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtEndian>

#include <algorithm>

namespace {

constexpr unsigned kIdsServer = 62050, kIdsConnectedTo = 62051, kIdsVersion = 62061, kIdsAddress = 62062,
                   kIdsPort = 62097, kIdsNotFound = 61310, kIdsDelete = 61268;
// kIdsHours is the first of four consecutive text ids (63062 to 63065) that fill the period box,
// so the ids after it must keep their order.
constexpr unsigned kIdsHours = 63062, kIdsNoServer = 63066, kIdsNoPath = 63067, kIdsSelectPath = 63068,
                   kIdsLegend = 63069;
constexpr unsigned kIdsCaption = 64500, kIdsEnable = 64501, kIdsNext = 64502, kIdsPeriodically = 64503,
                   kIdsIpAddress = 64504, kIdsPortLabel = 64505, kIdsAdd = 64506, kIdsRefresh = 64508,
                   kIdsDirectory = 64509, kIdsBrowse = 64510, kIdsSpec = 64511, kIdsExpanded = 64512,
                   kIdsExample = 64513, kIdsIpPort = 64515, kIdsDate = 64516, kIdsTime = 64517, kIdsOk = 64518,
                   kIdsCancel = 64519, kIdsLegendHead = 64520, kIdsNoRight = 64521, kIdsFolderRefused = 64522,
                   kIdsNoAnswer = 64523, kIdsReading = 64524, kIdsListFailed = 64525, kIdsNoSettings = 64526;
// Set on column 0 of a row: 1 for a server added by hand, 0 for one that was found. Deleting
// depends on it.
constexpr int kAddedRole = Qt::UserRole + 1;
// Ten seconds, passed to the settings requests and to the query for a single server; the list
// request takes no limit from here.
constexpr uint32_t kTimeoutMs = 10000;
constexpr const char* kDefaultPort = "5551";

QString S(unsigned id) { return LoadK7String(id); }
QString Text(const QByteArray& narrow) { return FromCp1252(narrow); }

// Network-order address of a dotted text; 0 for an empty or malformed one.
uint32_t AddressOf(const QString& text) {
  QHostAddress a;
  if (!a.setAddress(text.trimmed()) || a.protocol() != QAbstractSocket::IPv4Protocol) return 0;
  return qToBigEndian<uint32_t>(a.toIPv4Address());
}

QLineEdit* AddressEdit(QWidget* parent, const QString& name) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  // Each part is limited to 0 to 255, but up to three dotted parts and the last number are
  // optional, so an empty or half-typed address passes too. Whoever reads the field has to judge
  // it again through AddressOf.
  static const QRegularExpression dotted(
      QStringLiteral("^((25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])\\.){0,3}(25[0-5]|2[0-4][0-9]|1?[0-9]?[0-9])?$"));
  e->setValidator(new QRegularExpressionValidator(dotted, e));
  e->setInputMask(QString());
  return e;
}

QLabel* Label(unsigned id, QWidget* parent) { return new QLabel(S(id), parent); }

// A missing key, a blank value and text that is no whole number all give the default: "12" becomes
// 12, while "12x" becomes def. The range is left to the caller.
int Number(const AutoBackupValues& v, const char* key, int def) {
  const auto it = v.find(QString::fromLatin1(key));
  if (it == v.end() || it->second.trimmed().isEmpty()) return def;
  bool ok = false;
  const int n = it->second.trimmed().toInt(&ok);
  return ok ? n : def;
}

QString TextOf(const AutoBackupValues& v, const char* key) {
  const auto it = v.find(QString::fromLatin1(key));
  return it == v.end() ? QString() : it->second;
}

}  // namespace

// Creates the widgets with their defaults first and connects the signals last, so that no slot
// runs while a field it reads is still missing. Because the defaults therefore trigger nothing,
// the dependent states are brought up to date by hand before the first request starts.
CDlgAutoBackup::CDlgAutoBackup(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog1160"));
  setWindowTitle(S(kIdsCaption));

  m_enable = new QCheckBox(S(kIdsEnable), this);
  m_enable->setObjectName(QStringLiteral("check1622"));
  m_date = new QDateEdit(QDate::currentDate(), this);
  m_date->setObjectName(QStringLiteral("date1617"));
  m_date->setCalendarPopup(true);
  // Built from hour and minute alone, so the hidden seconds are zero.
  m_time = new QTimeEdit(QTime(QTime::currentTime().hour(), QTime::currentTime().minute()), this);
  m_time->setObjectName(QStringLiteral("time1618"));
  m_time->setDisplayFormat(QStringLiteral("HH:mm"));
  m_frequency = new QSpinBox(this);
  m_frequency->setObjectName(QStringLiteral("edit1619"));
  m_frequency->setRange(1, 99);  // the field cannot hold a value outside 1 to 99
  m_frequency->setValue(1);
  m_period = new QComboBox(this);
  m_period->setObjectName(QStringLiteral("combo1620"));
  // The index in this box is the number stored as "AutoBackupPeriod", so the order of the four
  // entries is part of the stored format.
  for (unsigned id = kIdsHours; id < kIdsHours + 4; ++id) m_period->addItem(S(id));
  m_period->setCurrentIndex(1);

  m_addAddress = AddressEdit(this, QStringLiteral("ip1623"));
  m_addPort = new QLineEdit(QString::fromLatin1(kDefaultPort), this);
  m_addPort->setObjectName(QStringLiteral("edit1629"));
  // This keeps the field numeric with up to five digits; the real port range of 1 to 65535 is
  // checked in AddServer.
  m_addPort->setValidator(new QIntValidator(0, 99999, m_addPort));
  m_addPort->setMaximumWidth(70);
  m_add = new QPushButton(S(kIdsAdd), this);
  m_add->setObjectName(QStringLiteral("button1625"));
  m_delete = new QPushButton(S(kIdsDelete), this);
  m_delete->setObjectName(QStringLiteral("button1633"));
  m_list = new QTreeWidget(this);
  m_list->setObjectName(QStringLiteral("list1626"));
  m_list->setRootIsDecorated(false);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  // Without this policy the list does not emit customContextMenuRequested, and ShowListMenu would
  // not be called.
  m_list->setContextMenuPolicy(Qt::CustomContextMenu);
  m_list->setHeaderLabels({S(kIdsServer), S(kIdsVersion), S(kIdsAddress), S(kIdsPort), S(kIdsConnectedTo)});
  m_list->setMinimumHeight(120);
  m_refresh = new QPushButton(S(kIdsRefresh), this);
  m_refresh->setObjectName(QStringLiteral("button1624"));

  m_path = new QLineEdit(this);
  m_path->setObjectName(QStringLiteral("edit1627"));
  m_browse = new QPushButton(S(kIdsBrowse), this);
  m_browse->setObjectName(QStringLiteral("button1628"));
  m_browse->setMaximumWidth(40);
  m_spec = new QLineEdit(QString::fromLatin1(kDefaultBackupFileSpec), this);
  m_spec->setObjectName(QStringLiteral("edit1058"));
  m_preview = new QLineEdit(this);
  m_preview->setObjectName(QStringLiteral("edit1051"));
  m_preview->setReadOnly(true);

  // The example fields feed the preview line and nothing else; CollectValues leaves them out.
  m_exName = new QLineEdit(GetLocalComputerName(), this);
  m_exName->setObjectName(QStringLiteral("edit1065"));
  m_exAddress = AddressEdit(this, QStringLiteral("ip1631"));
  m_exAddress->setText(QStringLiteral("127.0.0.1"));
  m_exPort = new QLineEdit(QString::fromLatin1(kDefaultPort), this);
  m_exPort->setObjectName(QStringLiteral("edit1632"));
  m_exPort->setValidator(new QIntValidator(0, 65535, m_exPort));
  m_exPort->setMaximumWidth(70);
  m_exDate = new QDateEdit(QDate::currentDate(), this);
  m_exDate->setObjectName(QStringLiteral("date1053"));
  m_exTime = new QTimeEdit(QTime::currentTime(), this);
  m_exTime->setObjectName(QStringLiteral("time1057"));
  m_exTime->setDisplayFormat(QStringLiteral("HH:mm"));

  // The legend: one row per tag, under "Tag" and "Replacement", as one table in one label.
  QString table = QStringLiteral("<table cellspacing=0 cellpadding=0>");
  // Rows are separated by line breaks and columns by tabs. The heading is put in front as row 0,
  // which is how the loop knows to print it bold.
  const QStringList lines = (S(kIdsLegendHead) + u'\n' + S(kIdsLegend)).split(u'\n');
  for (int r = 0; r < lines.size(); ++r) {
    const QStringList cols = lines[r].split(u'\t');
    table += QStringLiteral("<tr>");
    for (int c = 0; c < 2; ++c) {
      // A line without a tab gets an empty second cell, so the table keeps two columns. Escaping
      // is needed because the label shows rich text, where a "<" in the legend would be read as
      // markup.
      const QString cell = c < cols.size() ? cols[c].toHtmlEscaped() : QString();
      table += (r == 0 ? QStringLiteral("<td style='padding-right:8px'><b>%1</b></td>")
                       : QStringLiteral("<td style='padding-right:8px'>%1</td>"))
                   .arg(cell);
    }
    table += QStringLiteral("</tr>");
  }
  auto* legend = new QLabel(table + QStringLiteral("</table>"), this);
  legend->setObjectName(QStringLiteral("static1630"));
  legend->setTextFormat(Qt::RichText);
  legend->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  m_hint = new QLabel(this);
  m_hint->setObjectName(QStringLiteral("hint"));
  m_hint->setWordWrap(true);
  m_ok = new QPushButton(S(kIdsOk), this);
  m_ok->setObjectName(QStringLiteral("button1"));
  m_ok->setDefault(true);
  auto* cancel = new QPushButton(S(kIdsCancel), this);
  cancel->setObjectName(QStringLiteral("button2"));

  // Layout: schedule, servers, folder and template with the preview, example values and the
  // legend, then the hint and the buttons.
  auto* top = new QVBoxLayout(this);
  top->addWidget(m_enable);
  auto* when = new QGridLayout;
  when->addWidget(Label(kIdsNext, this), 0, 0);
  when->addWidget(m_date, 0, 1);
  when->addWidget(m_time, 0, 2);
  when->addWidget(Label(kIdsPeriodically, this), 1, 0);
  when->addWidget(m_frequency, 1, 1);
  when->addWidget(m_period, 1, 2);
  when->setColumnStretch(3, 1);
  top->addLayout(when);

  auto* add = new QHBoxLayout;
  add->addWidget(Label(kIdsIpAddress, this));
  add->addWidget(m_addAddress, 1);
  add->addWidget(Label(kIdsPortLabel, this));
  add->addWidget(m_addPort);
  add->addWidget(m_add);
  add->addWidget(m_delete);
  top->addLayout(add);
  auto* listRow = new QHBoxLayout;
  listRow->addWidget(m_list, 1);
  auto* listButtons = new QVBoxLayout;
  listButtons->addWidget(m_refresh);
  listButtons->addStretch(1);
  listRow->addLayout(listButtons);
  top->addLayout(listRow, 1);

  auto* files = new QGridLayout;
  files->addWidget(Label(kIdsDirectory, this), 0, 0, 1, 2);
  files->addWidget(m_path, 1, 0);
  files->addWidget(m_browse, 1, 1);
  files->addWidget(Label(kIdsSpec, this), 2, 0, 1, 2);
  files->addWidget(m_spec, 3, 0, 1, 2);
  files->addWidget(Label(kIdsExpanded, this), 4, 0, 1, 2);
  files->addWidget(m_preview, 5, 0, 1, 2);
  top->addLayout(files);

  auto* lower = new QHBoxLayout;
  auto* example = new QGroupBox(S(kIdsExample), this);
  auto* exGrid = new QGridLayout(example);
  exGrid->addWidget(Label(kIdsServer, example), 0, 0);
  exGrid->addWidget(m_exName, 0, 1, 1, 2);
  exGrid->addWidget(Label(kIdsIpPort, example), 1, 0);
  exGrid->addWidget(m_exAddress, 1, 1);
  exGrid->addWidget(m_exPort, 1, 2);
  exGrid->addWidget(Label(kIdsDate, example), 2, 0);
  exGrid->addWidget(m_exDate, 2, 1, 1, 2);
  exGrid->addWidget(Label(kIdsTime, example), 3, 0);
  exGrid->addWidget(m_exTime, 3, 1, 1, 2);
  exGrid->setRowStretch(4, 1);
  lower->addWidget(example, 1);
  lower->addWidget(legend, 1);
  top->addLayout(lower);

  top->addWidget(m_hint);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_ok);
  buttons->addWidget(cancel);
  top->addLayout(buttons);
  resize(620, 760);

  connect(m_enable, &QCheckBox::toggled, this, &CDlgAutoBackup::UpdateEnableState);
  connect(m_add, &QPushButton::clicked, this, &CDlgAutoBackup::AddServer);
  connect(m_delete, &QPushButton::clicked, this, &CDlgAutoBackup::DeleteServer);
  connect(m_refresh, &QPushButton::clicked, this, &CDlgAutoBackup::RefreshServerList);
  connect(m_browse, &QPushButton::clicked, this, &CDlgAutoBackup::BrowseFolder);
  connect(m_list, &QTreeWidget::currentItemChanged, this, &CDlgAutoBackup::UpdateDeleteButton);
  connect(m_list, &QTreeWidget::customContextMenuRequested, this, &CDlgAutoBackup::ShowListMenu);
  // Each of these fields goes into the expanded file name, so the preview follows every keystroke.
  for (QLineEdit* e : {m_path, m_spec, m_exName, m_exAddress, m_exPort})
    connect(e, &QLineEdit::textChanged, this, &CDlgAutoBackup::UpdateExpandedPath);
  connect(m_exDate, &QDateEdit::dateChanged, this, &CDlgAutoBackup::UpdateExpandedPath);
  connect(m_exTime, &QTimeEdit::timeChanged, this, &CDlgAutoBackup::UpdateExpandedPath);
  connect(m_ok, &QPushButton::clicked, this, &CDlgAutoBackup::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  UpdateEnableState();
  UpdateExpandedPath();
  m_delete->setEnabled(false);
  // Stays off until ApplyValues has run; otherwise the defaults shown here could overwrite the
  // settings on the server.
  m_ok->setEnabled(false);
  m_hint->setText(S(kIdsReading));
  m_list->setFocus();

  // The server's settings first, then its list (the saved selection ticks its rows).
  RunRequest([] {
    // Stays empty when there is no client or the request throws, so the delivery has one failure
    // case to handle.
    std::optional<QByteArray> answer;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        answer = client->ServerRequest(PACKET_ID_AUTOBACKUP_GET, {}, CK7ToolClient::kAnyAnswerSize, kTimeoutMs);
      } catch (...) {
        answer.reset();
      }
    }
    return [answer](CDlgAutoBackup& dlg) {
      // Without settings the list is not requested either, m_loaded stays false and OK stays
      // disabled. The hint is the user's sign of the failure.
      if (!answer) {
        dlg.m_hint->setText(S(kIdsNoSettings));
        return;
      }
      AutoBackupValues v = DecodeAutoBackupValues(*answer);
      const QString folder = TextOf(v, "ServerFolder");
      dlg.ApplyValues(v, folder);
      // Must come after ApplyValues, which supplies the saved selection and the servers added by
      // hand that FillList needs.
      dlg.RefreshServerList();
    };
  });
}

CDlgAutoBackup::~CDlgAutoBackup() = default;

// Work is called away from the GUI thread, so it must capture copies and leave the dialog alone.
// What it returns is a second callable that receives the dialog and may touch widgets. m_liveToken
// ties the delivery to the life of the dialog.
template <class Work>
void CDlgAutoBackup::RunRequest(Work work) {
  using Deliver = std::function<void(CDlgAutoBackup&)>;
  // A counter and not a flag, because requests can overlap, for example when Refresh is pressed
  // twice. It goes up here and down in the delivery, so the worker does not touch it.
  ++m_pending;
  RunOffGuiThread<Deliver>(m_liveToken, [work]() mutable { return Deliver(work()); }, [this](Deliver deliver) {
    // Lowered before the delivery runs, so a request no longer counts as busy while its own answer
    // is handled. The delivery may open a message box, start the next request or close the dialog.
    --m_pending;
    deliver(*this);
  });
}

// Accepts incomplete or damaged values: each one that is missing or out of range is replaced by a
// usable default, so the fields end up valid. It also unlocks OK.
void CDlgAutoBackup::ApplyValues(const AutoBackupValues& v, const QString& serverFolder) {
  m_serverFolder = serverFolder;
  m_enable->setChecked(Number(v, "AutoBackupEnabled", 0) != 0);
  const QDate today = QDate::currentDate();
  const QTime now = QTime::currentTime();
  // Each part falls back to today's on its own, and the combined date is then tested. 30 February
  // has three readable numbers but is no date, so today is shown.
  const QDate date(Number(v, "AutoBackupDateY", today.year()), Number(v, "AutoBackupDateM", today.month()),
                   Number(v, "AutoBackupDateD", today.day()));
  m_date->setDate(date.isValid() ? date : today);
  const QTime time(Number(v, "AutoBackupTimeH", now.hour()), Number(v, "AutoBackupTimeM", now.minute()));
  m_time->setTime(time.isValid() ? time : QTime(now.hour(), now.minute()));
  // Clamped to the range of the field: 0 becomes 1 and 250 becomes 99.
  m_frequency->setValue(std::clamp(Number(v, "AutoBackupFrequenz", 1), 1, 99));
  const int period = Number(v, "AutoBackupPeriod", 1);
  // Values outside the four entries select entry 1, which is also the default of a new dialog.
  m_period->setCurrentIndex(period >= 0 && period <= 3 ? period : 1);
  m_path->setText(TextOf(v, "AutoBackupPath").left(4096));
  const QString spec = TextOf(v, "AutoBackupFileSpec");
  m_spec->setText(spec.isEmpty() ? QString::fromLatin1(kDefaultBackupFileSpec) : spec);
  m_added = ParseAddedServers(TextOf(v, "AutoBackupAddIPs"));
  // Kept as text for now, since the rows it refers to may not exist yet; FillList turns it into
  // ticks.
  m_savedSelection = TextOf(v, "AutoBackupIPs");
  m_loaded = true;
  m_ok->setEnabled(true);
  m_hint->clear();
  UpdateEnableState();
  UpdateExpandedPath();
}

void CDlgAutoBackup::RefreshServerList() {
  // The ticks of this session survive a refresh.
  if (m_list->topLevelItemCount() > 0) {
    // The flag is required by CollectValues but has no use here. An empty list skips this block,
    // so the selection received from the server is still there for the first fill.
    bool none = false;
    m_savedSelection = TextOf(CollectValues(&none), "AutoBackupIPs");
  }
  RunRequest([] {
    std::vector<ServerInfo> servers;
    bool fetched = false;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        fetched = client->GetServerList(&servers);
      } catch (...) {
        fetched = false;
      }
    }
    // A call that failed or threw may have left some entries behind; an incomplete list must not
    // pass for the real one.
    if (!fetched) servers.clear();
    return [servers, fetched](CDlgAutoBackup& dlg) { dlg.FillList(servers, fetched); };
  });
}

// Merges the found servers with those added by hand, rebuilds the rows and ticks them again from
// m_savedSelection. The old rows and their ticks are lost, so the selection has to be saved before
// the call, as RefreshServerList does.
void CDlgAutoBackup::FillList(const std::vector<ServerInfo>& found, bool fetched) {
  // Without the list the servers added by hand are still shown, so that OK keeps them.
  std::vector<ServerInfo> shown = found;
  RemoveDuplicates(shown);
  // m_added itself is thinned, so a server added twice is sent once by CollectValues.
  RemoveDuplicates(m_added);
  RemoveDuplicates(shown, m_added);
  for (const ServerInfo& a : m_added) {
    // The found servers take their places first. One added by hand that no longer fits gets no
    // row, but it stays in m_added and is still sent on OK.
    if (shown.size() >= kMaxServers) break;
    shown.push_back(a);
    // Marks the copy in the shown list; the row takes its deletable state from this.
    shown.back().block.reserved = 1;
  }
  // Stable, so servers that compare equal keep the order in which they were merged.
  std::stable_sort(shown.begin(), shown.end(), CompareServerInfo);
  m_shown = shown;
  m_list->clear();
  for (const ServerInfo& s : m_shown) {
    auto* row = new QTreeWidgetItem(m_list);
    row->setText(0, Text(s.block.computerName));
    row->setText(1, Text(s.block.version));
    // Address and port in columns 2 and 3 identify a server for ticking, deleting and saving.
    // Changing their text form here would break those comparisons.
    row->setText(2, IpAddressToText(s.address));
    row->setText(3, QString::number(unsigned(s.port)));
    row->setText(4, Text(s.block.holderName));
    row->setData(0, kAddedRole, s.block.reserved == 1 ? 1 : 0);
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    // Setting a state is what makes the check box appear. Rows start unticked because
    // ApplySavedSelection can add ticks but does not remove them.
    row->setCheckState(0, Qt::Unchecked);
  }
  for (int c = 0; c < 5; ++c) m_list->resizeColumnToContents(c);
  if (m_list->topLevelItemCount() > 0) m_list->setCurrentItem(m_list->topLevelItem(0));
  ApplySavedSelection();
  m_hint->setText(fetched ? QString() : S(kIdsListFailed));
  UpdateDeleteButton();
}

void CDlgAutoBackup::ApplySavedSelection() {
  for (const AutoBackupServer& s : ParseSelectedServers(m_savedSelection)) {
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = m_list->topLevelItem(i);
      if (row->text(2) == s.address && row->text(3) == s.port) row->setCheckState(0, Qt::Checked);
    }
  }
}

// Queries the server first and adds it once it has answered, since name and version for the row
// come from that answer. Unusable input or a full list ends the call without a request.
void CDlgAutoBackup::AddServer() {
  if (m_added.size() >= size_t(kMaxAddedServers)) return;
  const uint32_t address = AddressOf(m_addAddress->text());
  bool ok = false;
  const int port = m_addPort->text().trimmed().toInt(&ok);
  // Zero stands for an unreadable address. The port is tested here because the field also lets 0
  // and 70000 through.
  if (address == 0 || !ok || port < 1 || port > 65535) return;
  // IpAddressToText can return the word "localhost"; in that case the typed address is used for
  // the query and for the error text.
  const QString host = IpAddressToText(address) == QLatin1String("localhost") ? m_addAddress->text().trimmed()
                                                                              : IpAddressToText(address);
  RunRequest([host, port, address] {
    ServerInfo info;
    bool answered = false;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        answered = client->GetServerInfo(host.toLatin1(), uint16_t(port), &info, kTimeoutMs);
      } catch (...) {
        answered = false;
      }
    }
    // A server that does not name its own address is kept under the one asked for.
    if (answered && info.address == 0) info.address = address;
    if (answered && info.port == 0) info.port = uint16_t(port);
    return [info, host, port, answered](CDlgAutoBackup& dlg) {
      if (!answered) {
        AppMessageBox(&dlg, K7Format(S(kIdsNotFound), host, port), kMbOk | kMbIconError);
        return;
      }
      // Tested again because another query may have filled the last place while this one was
      // running.
      if (dlg.m_added.size() >= size_t(kMaxAddedServers)) return;
      ServerInfo added = info;
      added.block.reserved = 1;
      dlg.m_added.push_back(added);
      // The row is not inserted directly: a full refresh saves the ticks, and FillList then sorts
      // the new server in and removes duplicates.
      dlg.RefreshServerList();
    };
  });
}

// Removes the current row if it was added by hand. The server learns of it when OK sends the
// shortened list, so Cancel undoes the deletion.
void CDlgAutoBackup::DeleteServer() {
  QTreeWidgetItem* row = m_list->currentItem();
  if (!row || row->data(0, kAddedRole).toInt() != 1) return;
  // Copied before the row is destroyed. They are compared in the same text form the row was filled
  // with.
  const QString address = row->text(2), port = row->text(3);
  std::erase_if(m_added, [&](const ServerInfo& s) {
    return IpAddressToText(s.address) == address && QString::number(unsigned(s.port)) == port;
  });
  std::erase_if(m_shown, [&](const ServerInfo& s) {
    // The mark is tested as well, so an entry that was found by itself stays in m_shown.
    return s.block.reserved == 1 && IpAddressToText(s.address) == address && QString::number(unsigned(s.port)) == port;
  });
  // Destroying a QTreeWidgetItem also takes it out of its tree, so no separate removal is needed.
  delete row;
  UpdateDeleteButton();
}

void CDlgAutoBackup::UpdateDeleteButton() {
  QTreeWidgetItem* row = m_list->currentItem();
  m_delete->setEnabled(row && row->data(0, kAddedRole).toInt() == 1);
}

void CDlgAutoBackup::ShowListMenu(const QPoint& at) {
  QTreeWidgetItem* row = m_list->itemAt(at);
  if (!row || row->data(0, kAddedRole).toInt() != 1) return;
  // DeleteServer works on the current row, which need not be the one under the mouse.
  m_list->setCurrentItem(row);
  QMenu menu(this);
  QAction* del = menu.addAction(S(kIdsDelete));
  del->setObjectName(QStringLiteral("cmd_4711"));
  // exec returns null when the menu is dismissed, which differs from del, so nothing is deleted
  // then. The position is relative to the viewport, not to the list with its header, and has to be
  // mapped from there.
  if (menu.exec(m_list->viewport()->mapToGlobal(at)) == del) DeleteServer();
}

// Blocks the inputs while automatic backup is off. OK is left alone so that switching it off can
// be stored, and the Delete button follows the current row through UpdateDeleteButton.
void CDlgAutoBackup::UpdateEnableState() {
  const bool on = m_enable->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{m_date, m_time, m_frequency, m_period, m_addAddress, m_addPort,
                                                    m_list, m_path, m_add, m_refresh, m_browse, m_spec})
    w->setEnabled(on);
}

void CDlgAutoBackup::UpdateExpandedPath() {
  // Joins folder and template with exactly one separator between them: "C:/Backup" and "/a.bin"
  // give "C:/Backup/a.bin". Leading slashes of the template are dropped, and none is added if the
  // folder is empty, ends in one already, or no template is left.
  QString text = m_path->text().left(kMaxAutoBackupText);
  QString spec = m_spec->text();
  while (spec.startsWith(u'\\') || spec.startsWith(u'/')) spec.remove(0, 1);
  if (!text.isEmpty() && !text.endsWith(u'/') && !text.endsWith(u'\\') && !spec.isEmpty()) text += u'/';
  text += spec;
  const QDateTime when(m_exDate->date(), m_exTime->time());
  // An empty port field converts to 0 and an unreadable address is passed as 0, so the preview is
  // still refreshed while the user is typing.
  m_preview->setText(ExpandFileSpecPreview(text, AddressOf(m_exAddress->text()),
                                           uint16_t(m_exPort->text().trimmed().toInt()), m_exName->text(), when));
}

void CDlgAutoBackup::BrowseFolder() {
  // Starts in the entered folder, or in the server's own folder if the field is empty. Cancelling
  // returns an empty text and leaves the field as it was.
  const QString start = m_path->text().isEmpty() ? m_serverFolder : m_path->text();
  const QString chosen = QFileDialog::getExistingDirectory(this, S(kIdsSelectPath), start);
  if (!chosen.isEmpty()) m_path->setText(chosen);
}

// Reads the fields without checking them; accept does the checks. RefreshServerList uses it too,
// just for the ticks. noneTicked is written in every case and must not be null.
AutoBackupValues CDlgAutoBackup::CollectValues(bool* noneTicked) const {
  AutoBackupValues v;
  auto put = [&](const char* key, const QString& value) { v[QString::fromLatin1(key)] = value; };
  auto num = [&](const char* key, int value) { put(key, QString::number(unsigned(value))); };
  num("AutoBackupEnabled", m_enable->isChecked() ? 1 : 0);
  const QDate d = m_date->date();
  const QTime t = m_time->time();
  num("AutoBackupDateD", d.day());
  num("AutoBackupDateM", d.month());
  num("AutoBackupDateY", d.year());
  num("AutoBackupTimeH", t.hour());
  num("AutoBackupTimeM", t.minute());
  num("AutoBackupFrequenz", m_frequency->value());
  num("AutoBackupPeriod", m_period->currentIndex());
  put("AutoBackupPath", m_path->text());
  put("AutoBackupFileSpec", m_spec->text());
  std::vector<AutoBackupServer> ticked;
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* row = m_list->topLevelItem(i);
    if (row->checkState(0) == Qt::Checked) ticked.push_back({row->text(0), row->text(2), row->text(3)});
  }
  put("AutoBackupIPs", FormatSelectedServers(ticked));
  // Taken from m_added and not from the rows, so servers that got no row are kept.
  put("AutoBackupAddIPs", FormatAddedServers(m_added));
  *noneTicked = ticked.empty();
  return v;
}

// Checks the input, then the user's right, then sends. The dialog stays open during the request,
// and Stored decides whether it closes.
void CDlgAutoBackup::accept() {
  // Needed although the button is disabled at first: a call from elsewhere could otherwise send
  // defaults over the real settings. The busy test prevents a second sending and saving while the
  // list is being rebuilt.
  if (!m_loaded || Busy()) return;
  if (m_path->text().trimmed().isEmpty()) {
    AppMessageBoxRes(this, kIdsNoPath, kMbOk | kMbIconError);
    return;
  }
  bool none = false;
  AutoBackupValues v = CollectValues(&none);
  if (none && m_enable->isChecked()) {
    m_enable->setChecked(false);
    // The values were collected before the box was unticked, so the copy has to be changed as
    // well. Saving then goes on after the message, with automatic backup off.
    v[QStringLiteral("AutoBackupEnabled")] = QStringLiteral("0");
    AppMessageBoxRes(this, kIdsNoServer, kMbOk | kMbIconInformation);
  }
  // The server checks the right itself; asking here first lets the user log on.
  const auto& check = K7AppServices().checkAccess;
  // If no access check is installed, the question is skipped and the decision rests with the
  // server.
  if (check && !check(ACCESS_LOG_SETTINGS)) {
    AppMessageBoxRes(this, kIdsNoRight, kMbOk | kMbIconError);
    return;
  }
  // Encoded here because the worker must not read the widgets.
  const QByteArray payload = EncodeAutoBackupValues(v);
  RunRequest([payload] {
    std::optional<QByteArray> answer;
    if (std::shared_ptr<CK7ToolClient> client = GetGlobalClient()) {
      try {
        answer = client->ServerRequest(PACKET_ID_AUTOBACKUP_SET, payload, 4, kTimeoutMs);
      } catch (...) {
        answer.reset();
      }
    }
    // The size is tested before GetU32 reads four bytes. The 0 used otherwise carries no meaning,
    // since Stored looks at the flag first.
    const bool answered = answer && answer->size() == 4;
    const uint32_t result = answered ? GetU32(reinterpret_cast<const uint8_t*>(answer->constData())) : 0;
    return [result, answered](CDlgAutoBackup& dlg) { dlg.Stored(result, answered); };
  });
}

void CDlgAutoBackup::Stored(uint32_t result, bool answered) {
  if (!answered) {
    AppMessageBoxRes(this, kIdsNoAnswer, kMbOk | kMbIconError);
  } else if (result == kAutoBackupStored) {
    // Calls the base class directly; the overridden accept would send the settings again.
    QDialog::accept();
  } else if (result == kAutoBackupInvalid) {
    // Names the server's own folder in the message. As with the other failures, the dialog stays
    // open and the entries can be corrected.
    AppMessageBox(this, K7Format(S(kIdsFolderRefused), m_serverFolder), kMbOk | kMbIconError);
  } else {
    AppMessageBoxRes(this, kIdsNoRight, kMbOk | kMbIconError);
  }
}

void RegisterAutoBackupCommand() {
  K7Commands().Add(kCmdAutoBackup, kCmdPriorityApp, nullptr, [](int) {
    // Lives on the stack for the duration of exec, so each call starts with a new dialog and reads
    // the settings afresh. The command counts as handled whether the user chose OK or Cancel.
    CDlgAutoBackup dlg(nullptr);
    dlg.exec();
    return true;
  });
}
