/*
 * Shows one logging job of a server in a dialog and writes the edits back. With a session, Refill
 * reads the job and Fill puts it into the tree and fields; Apply collects them into plain values
 * and stores these in one run of m_runner, whose second function receives the result. Between Fill
 * and Apply the tree alone holds the port choice. Adding or deleting a server first applies the
 * pending edits, because the Refill that follows replaces them with the server's state. Without a
 * session the dialog shows the values it was given and OK just closes it.
 */
#include "views/CPro2LogJobOptsDlg.h"

#include "core/Cp1252.h"
#include "core/K7Strings.h"
#include "logging/Pro2LogFile.h"
#include "server/NetSockets.h"
#include "server/WindowPlacement.h"
#include "views/CK7ConnectDlg.h"
#include "views/CPro2LogTreeCtrl.h"
#include "views/CSPSOptDlg.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace {

constexpr unsigned kIdsTitle = 64301;
constexpr unsigned kIdsFolder = 64307;
constexpr unsigned kIdsSpec = 64308;
constexpr unsigned kIdsFetch = 64309;
constexpr unsigned kIdsSeparate = 64318;
constexpr unsigned kIdsProbe = 64319;
constexpr unsigned kIdsAddServer = 64320;
constexpr unsigned kIdsDelete = 64321;
constexpr unsigned kIdsBrowse = 64322;
constexpr unsigned kIdsExample = 64323;
constexpr unsigned kIdsOptions = 64324;
constexpr unsigned kIdsOk = 64325;
constexpr unsigned kIdsCancel = 64326;
constexpr unsigned kIdsExampleSettings = 64327;
constexpr unsigned kIdsExServer = 64328;
constexpr unsigned kIdsExAddress = 64329;
constexpr unsigned kIdsExPort = 64330;
constexpr unsigned kIdsExDevice = 64331;
constexpr unsigned kIdsExPart = 64332;
constexpr unsigned kIdsExDate = 64333;
constexpr unsigned kIdsExTime = 64334;
constexpr unsigned kIdsExCom = 64335;
constexpr unsigned kIdsNoAnswer = 64347;
constexpr unsigned kIdsSelectFolder = 64350;
constexpr unsigned kIdsTreeHint = 64352;
constexpr unsigned kIdsNotStored = 64354;
constexpr unsigned kIdsPlc = 64355;
constexpr unsigned kIdsTagHelp = 62122;

using Tree = CPro2LogTreeCtrl;

// The control number becomes the object name, 1050 giving edit1050, so changing a number also
// changes the name a lookup by findChild needs.
QLineEdit* Edit(int control, QWidget* parent, const QString& text = QString()) {
  auto* e = new QLineEdit(text, parent);
  e->setObjectName(QStringLiteral("edit%1").arg(control));
  return e;
}

QString ComText(int com) { return QStringLiteral("COM%1").arg(com); }

// One host's wish as the tree shows it.
struct HostPorts {
  // Position of the host in the job as of the last Fill, not an address; it goes stale when a host
  // is added or removed.
  uint32_t index = 0;
  ComPortBits selected{};
};

}  // namespace

// session may be null; then shown alone can fill the dialog. With both given, shown bridges the
// time until the answer to Refill replaces it.
CPro2LogJobOptsDlg::CPro2LogJobOptsDlg(std::shared_ptr<CLogCfgSession> session, uint32_t handle, QWidget* parent,
                                       const LogJobInfo* shown)
    : QDialog(parent), m_handle(handle), m_runner(this, session) {
  setObjectName(QStringLiteral("dialog1114"));
  setWindowTitle(LoadK7String(kIdsTitle));
  setSizeGripEnabled(true);

  m_tree = new CPro2LogTreeCtrl(this);
  m_probe = LogDlgButton(kIdsProbe, 1080, this);
  m_addServer = LogDlgButton(kIdsAddServer, 1084, this);
  m_delete = LogDlgButton(kIdsDelete, 1086, this);
  m_folder = Edit(1050, this);
  m_browse = LogDlgButton(kIdsBrowse, 1054, this);
  m_browse->setMaximumWidth(m_browse->fontMetrics().horizontalAdvance(QStringLiteral("....")) + 24);
  m_spec = Edit(1058, this);
  m_example = new QPlainTextEdit(this);
  m_example->setObjectName(QStringLiteral("edit1051"));
  m_example->setReadOnly(true);
  m_example->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  m_example->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Three text lines plus 12 pixels. The scroll bar is off and wrapping may break inside a word,
  // as a path can be one long word.
  m_example->setFixedHeight(m_example->fontMetrics().lineSpacing() * 3 + 12);
  auto* tagHelp = LogDlgLabel(kIdsTagHelp, 1604, this);
  tagHelp->setWordWrap(true);
  m_fetch = new QCheckBox(LoadK7String(kIdsFetch), this);
  m_fetch->setObjectName(QStringLiteral("check1067"));
  m_options = LogDlgButton(kIdsOptions, 1060, this);
  m_separate = new QCheckBox(LoadK7String(kIdsSeparate), this);
  m_separate->setObjectName(QStringLiteral("check1615"));
  // The fields from here to m_exCom hold start values for the preview only; UpdateExample reads
  // them, Apply does not.
  m_exServer = Edit(1065, this, QStringLiteral("K7-Server"));
  m_exAddress = Edit(1068, this, QStringLiteral("192.168.0.1"));
  m_exPort = Edit(1069, this, QStringLiteral("5551"));
  m_exDevice = Edit(1052, this, QStringLiteral("K7"));
  m_exPart = Edit(1064, this, QStringLiteral("Part 1234567890"));
  m_exDate = new QDateEdit(QDate::currentDate(), this);
  m_exDate->setObjectName(QStringLiteral("date1053"));
  m_exDate->setCalendarPopup(true);
  m_exTime = new QTimeEdit(QTime::currentTime(), this);
  m_exTime->setObjectName(QStringLiteral("time1057"));
  m_exTime->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  m_exCom = new QSpinBox(this);
  m_exCom->setObjectName(QStringLiteral("spin1056"));
  m_exCom->setRange(1, 99);
  m_exCom->setValue(1);
  m_ok = LogDlgButton(kIdsOk, 1, this);
  m_ok->setDefault(true);
  auto* cancel = LogDlgButton(kIdsCancel, 2, this);
  m_hint = new QLabel(LoadK7String(kIdsTreeHint), this);
  m_hint->setObjectName(QStringLiteral("hint"));
  m_hint->setWordWrap(true);

  // Left: the tree with its buttons. Right: folder, spec, example, switches, example values.
  auto* treeButtons = new QHBoxLayout;
  treeButtons->addWidget(m_probe);
  treeButtons->addWidget(m_addServer);
  treeButtons->addWidget(m_delete);
  auto* left = new QVBoxLayout;
  left->addWidget(m_tree, 1);
  left->addLayout(treeButtons);

  auto* files = new QGridLayout;
  files->addWidget(LogDlgLabel(kIdsFolder, 1049, this), 0, 0);
  files->addWidget(m_folder, 0, 1);
  files->addWidget(m_browse, 0, 2);
  files->addWidget(LogDlgLabel(kIdsSpec, 1059, this), 1, 0);
  files->addWidget(m_spec, 1, 1, 1, 2);
  files->addWidget(LogDlgLabel(kIdsExample, 1063, this), 2, 0);
  files->addWidget(m_example, 2, 1, 1, 2);
  files->addWidget(tagHelp, 3, 0, 1, 3);
  files->setColumnStretch(1, 1);

  auto* plc = new QGroupBox(LoadK7String(kIdsPlc), this);
  auto* plcRow = new QHBoxLayout(plc);
  plcRow->addWidget(m_fetch, 1);
  plcRow->addWidget(m_options);

  auto* example = new QGroupBox(LoadK7String(kIdsExampleSettings), this);
  auto* eg = new QGridLayout(example);
  eg->addWidget(LogDlgLabel(kIdsExServer, 1066, example), 0, 0);
  eg->addWidget(m_exServer, 0, 1);
  eg->addWidget(LogDlgLabel(kIdsExAddress, 1081, example), 0, 2);
  eg->addWidget(m_exAddress, 0, 3);
  eg->addWidget(LogDlgLabel(kIdsExPort, 1082, example), 0, 4);
  eg->addWidget(m_exPort, 0, 5);
  eg->addWidget(LogDlgLabel(kIdsExDevice, 1083, example), 1, 0);
  eg->addWidget(m_exDevice, 1, 1);
  eg->addWidget(LogDlgLabel(kIdsExPart, 1088, example), 1, 2);
  eg->addWidget(m_exPart, 1, 3, 1, 3);
  eg->addWidget(LogDlgLabel(kIdsExDate, 1092, example), 2, 0);
  eg->addWidget(m_exDate, 2, 1);
  eg->addWidget(LogDlgLabel(kIdsExTime, 1096, example), 2, 2);
  eg->addWidget(m_exTime, 2, 3);
  eg->addWidget(LogDlgLabel(kIdsExCom, 1055, example), 2, 4);
  eg->addWidget(m_exCom, 2, 5);
  eg->setColumnStretch(1, 2);
  eg->setColumnStretch(3, 2);
  eg->setColumnStretch(5, 1);

  auto* right = new QVBoxLayout;
  right->addLayout(files);
  right->addWidget(m_separate);
  right->addWidget(plc);
  right->addWidget(example);
  right->addStretch(1);

  auto* body = new QHBoxLayout;
  body->addLayout(left, 2);
  body->addLayout(right, 3);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_hint, 1);
  buttons->addWidget(m_ok);
  buttons->addWidget(cancel);
  auto* v = new QVBoxLayout(this);
  v->addLayout(body, 1);
  v->addLayout(buttons);
  resize(900, 520);

  for (QLineEdit* e : {m_folder, m_spec, m_exServer, m_exAddress, m_exPort, m_exDevice, m_exPart})
    connect(e, &QLineEdit::textChanged, this, &CPro2LogJobOptsDlg::UpdateExample);
  connect(m_exDate, &QDateEdit::dateChanged, this, &CPro2LogJobOptsDlg::UpdateExample);
  connect(m_exTime, &QTimeEdit::timeChanged, this, &CPro2LogJobOptsDlg::UpdateExample);
  connect(m_exCom, &QSpinBox::valueChanged, this, &CPro2LogJobOptsDlg::UpdateExample);
  connect(m_fetch, &QCheckBox::toggled, this, &CPro2LogJobOptsDlg::UpdateButtons);
  connect(m_options, &QPushButton::clicked, this, &CPro2LogJobOptsDlg::OpenPlcOptions);
  connect(m_probe, &QPushButton::clicked, this, &CPro2LogJobOptsDlg::ProbePorts);
  connect(m_addServer, &QPushButton::clicked, this, &CPro2LogJobOptsDlg::AddServer);
  connect(m_delete, &QPushButton::clicked, this, &CPro2LogJobOptsDlg::DeleteServer);
  connect(m_browse, &QPushButton::clicked, this, &CPro2LogJobOptsDlg::BrowseFolder);
  connect(m_ok, &QPushButton::clicked, this, &CPro2LogJobOptsDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_tree, &CPro2LogTreeCtrl::Toggled, this, &CPro2LogJobOptsDlg::Toggle);
  connect(m_tree, &QTreeWidget::currentItemChanged, this, &CPro2LogJobOptsDlg::UpdateButtons);
  // Attached before Refill starts the first run, so that run can already disable the controls
  // through SetBusy.
  m_runner.Attach(m_hint, [this](bool busy) { SetBusy(busy); });

  if (shown) Fill(*shown);
  UpdateExample();
  UpdateButtons();
  if (session) {
    // Same section, key and condition as in the destructor, so a dialog without a session neither
    // reads nor overwrites the stored position.
    RestoreWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2LogJobOptsPos"));
    Refill();
  }
}

CPro2LogJobOptsDlg::~CPro2LogJobOptsDlg() {
  if (m_runner.Session()) SaveWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2LogJobOptsPos"));
}

void CPro2LogJobOptsDlg::Refill() {
  const uint32_t handle = m_handle;
  m_runner.Run<std::optional<LogJobInfo>>(
      [handle](LogCfgToken& t) { return ReadLogJob(t, handle, true); },
      [this](std::optional<LogJobInfo> job) {
        if (!job) {
          m_runner.SetHint(LoadK7String(kIdsNoAnswer));
          return;
        }
        m_runner.SetHint(LoadK7String(kIdsTreeHint));
        Fill(*job);
        Q_EMIT Filled();
      });
}

void CPro2LogJobOptsDlg::Fill(const LogJobInfo& job) {
  m_job = job;
  // ClearItems drops the items a running probe still points to; the new number makes its next
  // answer stop before it touches them.
  ++m_probeGeneration;
  m_tree->ClearItems();
  QTreeWidgetItem* root = m_tree->AddItem(nullptr, job.name, Tree::kJobData, Tree::kImageJob,
                                          job.included ? 0 : Tree::kOverlayOff);
  // The job is renamed by editing this item; Apply reads the name from its text.
  root->setFlags(root->flags() | Qt::ItemIsEditable);
  for (size_t n = 0; n < job.hosts.size(); ++n) {
    const auto& h = job.hosts[n];
    // Item data holds the kind in the bits 0xF000 and a number in 0x0FFF: the third host gets
    // kHostData + 2, and Apply gets the 2 back by masking. A number above 4095 would run into the
    // kind.
    QTreeWidgetItem* host =
        m_tree->AddItem(root, LogHostText(h.address, h.port), Tree::kHostData + int(n), Tree::kImageServer);
    // Kept on the item for DeleteServer and the probe, which name a host by address and port
    // instead of by its position.
    Tree::SetHost(host, h.address, h.port);
    for (int com = 1; com <= 99; ++com) {
      // A selected port is listed even when it is not available, since Apply builds the selection
      // from the tree and would drop a port without an item. Selected 3 with available 1 and 2
      // gives COM1, COM2 and a selected COM3.
      const bool selected = HasComPort(h.selected, com);
      if (selected || HasComPort(h.available, com))
        m_tree->AddItem(host, ComText(com), Tree::kComData + com, selected ? Tree::kImageSelected : Tree::kImageAvailable);
    }
  }
  m_tree->setCurrentItem(root);
  m_folder->setText(job.folder);
  m_spec->setText(job.spec);
  m_separate->setChecked(job.separateSeams);
  m_fetch->setChecked(job.sps.fetchPartNumber != 0);
  UpdateExample();
  UpdateButtons();
  if (m_runner.Session()) {
    // A weak pointer, so that the walk does not keep the session alive; once the session is gone
    // the function answers no ports.
    std::weak_ptr<CLogCfgSession> session = m_runner.Session();
    const uint32_t handle = m_handle;
    m_tree->StartPingWalk(false, [session, handle](uint32_t hostIndex) {
      std::optional<std::pair<ComPortBits, ComPortBits>> ports;
      if (const auto s = session.lock()) ports = s->With([&](LogCfgToken& t) { return RemoteLogJob(t, handle).HostPorts(hostIndex); });
      return ports;
    });
  }
}

// A port changes in the tree only and is stored by the next Apply. The job's own switch is sent at
// once and is not part of Apply, so Cancel does not take it back.
void CPro2LogJobOptsDlg::Toggle(QTreeWidgetItem* item) {
  if (Busy() || !item) return;
  const int data = Tree::Data(item);
  if ((data & 0xF000) == Tree::kComData) {
    m_tree->SetImage(item, Tree::Image(item) == Tree::kImageSelected ? Tree::kImageAvailable : Tree::kImageSelected);
  } else if (data == Tree::kJobData) {
    const bool include = Tree::Overlay(item) == Tree::kOverlayOff;
    m_tree->SetOverlay(item, include ? 0 : Tree::kOverlayOff);
    const uint32_t handle = m_handle;
    m_runner.Run<bool>([handle, include](LogCfgToken& t) { return RemoteLogJob(t, handle).SetIncluded(include); },
                       {});
  }
}

QString CPro2LogJobOptsDlg::Example() const { return m_example->toPlainText(); }

void CPro2LogJobOptsDlg::UpdateExample() {
  pro2log::SpecValues v;
  const QByteArray address = m_exAddress->text().trimmed().toLatin1();
  v.serverAddress = WireAddressFromText(address.constData());
  v.serverPort = uint16_t(m_exPort->text().toUInt());
  v.serverName = m_exServer->text();
  v.deviceName = ToCp1252(m_exDevice->text());
  // partNumber is a bare pointer into this array, so the array has to live until the expansion is
  // done. Cp1252 has one byte per character, so the cut at 2048 counts characters too.
  const QByteArray part = ToCp1252(m_exPart->text()).left(2048);
  v.partNumber = reinterpret_cast<const uint8_t*>(part.constData());
  v.partNumberCount = int(part.size());
  v.com = m_exCom->value();
  v.localTime = QDateTime(m_exDate->date(), m_exTime->time());
  // The name as the file will get it on this system (the expansion writes backslashes).
  const QString expanded = pro2log::ExpandLogFileSpec(pro2log::AppendLogPath(m_folder->text(), m_spec->text()), v);
  m_example->setPlainText(pro2log::NativeLogPath(expanded, QString()));
}

void CPro2LogJobOptsDlg::UpdateButtons() {
  const bool busy = Busy();
  m_options->setEnabled(!busy && m_fetch->isChecked());
  m_delete->setEnabled(!busy && m_tree->currentItem() &&
                       (Tree::Data(m_tree->currentItem()) & 0xF000) == Tree::kHostData);
}

// Cancel and the sample fields are not in the list and stay usable during a run. m_options and
// m_delete are left to UpdateButtons, since enabling them here would ignore the check box and the
// selection.
void CPro2LogJobOptsDlg::SetBusy(bool busy) {
  for (QWidget* w : {static_cast<QWidget*>(m_tree), static_cast<QWidget*>(m_probe), static_cast<QWidget*>(m_addServer),
                     static_cast<QWidget*>(m_ok), static_cast<QWidget*>(m_browse), static_cast<QWidget*>(m_folder),
                     static_cast<QWidget*>(m_spec), static_cast<QWidget*>(m_fetch), static_cast<QWidget*>(m_separate)})
    w->setEnabled(!busy);
  UpdateButtons();
}

// The widgets are read first, and the function that talks to the server gets copies of their
// values. The function passed as then receives the result, also after a failure, and may be empty.
void CPro2LogJobOptsDlg::Apply(std::function<void(bool)> then) {
  QTreeWidgetItem* root = m_tree->topLevelItemCount() > 0 ? m_tree->topLevelItem(0) : nullptr;
  const QString name = root ? root->text(0) : m_job.name;
  std::vector<HostPorts> hosts;
  if (root) {
    for (int i = 0; i < root->childCount(); ++i) {
      QTreeWidgetItem* host = root->child(i);
      HostPorts h;
      h.index = uint32_t(Tree::Data(host) & 0x0FFF);
      for (int c = 0; c < host->childCount(); ++c) {
        const int com = Tree::Data(host->child(c)) & 0x0FFF;
        // Unselected ports are simply not set. A host without any selected port still goes into
        // the list, so that its empty set replaces the earlier choice on the server.
        if (com >= 1 && com <= 99 && Tree::Image(host->child(c)) == Tree::kImageSelected) SetComPort(h.selected, com, true);
      }
      hosts.push_back(h);
    }
  }
  const QString folder = m_folder->text();
  const QString spec = m_spec->text();
  const bool separate = m_separate->isChecked();
  const bool fetch = m_fetch->isChecked();
  const uint32_t handle = m_handle;
  m_runner.Run<bool>(
      [=](LogCfgToken& t) {
        RemoteLogJob job(t, handle);
        bool ok = job.SetName(name);
        // The call stands left of && ok, so each setter runs even after one has failed, and one
        // failure still makes the result false.
        for (const HostPorts& h : hosts) ok = job.SetSelectedPorts(h.index, h.selected) && ok;
        ok = job.SetFileSpec(folder, spec) && ok;
        ok = job.SetSeparateSeams(separate) && ok;
        // Reads the PLC settings afresh and changes one field, so the others keep the values the
        // server has instead of those in m_job.
        if (auto sps = job.Sps()) {
          sps->fetchPartNumber = fetch ? 1 : 0;
          ok = job.SetSps(*sps) && ok;
        } else {
          ok = false;
        }
        // Saves after a failed step too, so the steps that worked are kept; the answer is true
        // only if all of them succeeded.
        return job.SaveConfig() && ok;
      },
      [this, then](bool ok) {
        if (!ok) m_runner.SetHint(LoadK7String(kIdsNotStored));
        Q_EMIT Applied(ok);
        if (then) then(ok);
      });
}

void CPro2LogJobOptsDlg::accept() {
  if (!m_runner.Session()) {
    QDialog::accept();
    return;
  }
  // Closes only once the server has confirmed; after a failure the dialog stays open with the hint
  // and the edits.
  Apply([this](bool ok) {
    if (ok) QDialog::accept();
  });
}

void CPro2LogJobOptsDlg::ProbePorts() {
  std::vector<QTreeWidgetItem*> items;
  // Collects the ports in tree order before the first question goes out; COM4 reads COM4 (?) until
  // its answer comes.
  for (QTreeWidgetItemIterator it(m_tree); *it; ++it)
    if ((Tree::Data(*it) & 0xF000) == Tree::kComData && Tree::HostOf(*it)) {
      (*it)->setText(0, QStringLiteral("%1 (?)").arg(ComText(Tree::Data(*it) & 0x0FFF)));
      items.push_back(*it);
    }
  ++m_probeGeneration;
  ProbeNext(std::move(items), 0);
}

// Called again from the answer for the previous port, with the list passed on, so a chain has one
// question open at a time. ProbeDone comes after the last item, at once for an empty list, and not
// at all from a chain whose generation is outdated.
void CPro2LogJobOptsDlg::ProbeNext(std::vector<QTreeWidgetItem*> items, size_t at) {
  if (at >= items.size()) {
    Q_EMIT ProbeDone();
    return;
  }
  QTreeWidgetItem* item = items[at];
  QTreeWidgetItem* host = Tree::HostOf(item);
  const uint32_t address = Tree::HostAddress(host);
  const uint16_t port = Tree::HostPort(host);
  const int com = Tree::Data(item) & 0x0FFF;
  const uint32_t handle = m_handle;
  const unsigned generation = m_probeGeneration;
  // One port after the other, each answer shown as it comes.
  m_runner.Run<QString>(
      [handle, address, port, com](LogCfgToken& t) { return RemoteLogJob(t, handle).PortName(address, port, uint32_t(com)); },
      [this, items = std::move(items), at, generation, com](QString name) mutable {
        if (generation != m_probeGeneration) return;  // the tree was filled again meanwhile
        QTreeWidgetItem* item = items[at];
        // The answer overrides the user's choice: a port without a name is deselected, one with a
        // name is selected, and the next Apply stores that. For COM3 and the name X the text
        // becomes COM3 X.
        if (name.isEmpty()) {
          item->setText(0, ComText(com));
          m_tree->SetImage(item, Tree::kImageAvailable);
        } else {
          item->setText(0, QStringLiteral("%1 %2").arg(ComText(com), name));
          m_tree->SetImage(item, Tree::kImageSelected);
        }
        ProbeNext(std::move(items), at + 1);
      });
}

// Goes on whatever Apply answers, and Refill runs whatever AddHost answers, so that the tree ends
// up showing what the server holds.
void CPro2LogJobOptsDlg::AddServer() {
  Apply([this](bool) {
    auto* dlg = new CK7ConnectDlg(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->SetOwnServerAllowed(true);
    connect(dlg, &QDialog::accepted, this, [this, dlg] {
      uint32_t address = 0;
      uint16_t port = 0;
      if (!dlg->GetSelectedServer(&address, &port)) return;
      const uint32_t handle = m_handle;
      m_runner.Run<bool>([handle, address, port](LogCfgToken& t) { return RemoteLogJob(t, handle).AddHost(address, port); },
                         [this](bool) { Refill(); });
    });
    dlg->open();
  });
}

void CPro2LogJobOptsDlg::DeleteServer() {
  QTreeWidgetItem* item = m_tree->currentItem();
  if (!item || (Tree::Data(item) & 0xF000) != Tree::kHostData) return;
  const uint32_t address = Tree::HostAddress(item);
  const uint16_t port = Tree::HostPort(item);
  Apply([this, address, port](bool) {
    const uint32_t handle = m_handle;
    // The host is named by address and port, not by its index. Refill follows only a success and
    // numbers the remaining hosts anew: with host 0 gone, the former host 1 is listed as number 0.
    m_runner.Run<bool>([handle, address, port](LogCfgToken& t) { return RemoteLogJob(t, handle).RemoveHost(address, port); },
                       [this](bool ok) {
                         if (ok) Refill();
                       });
  });
}

void CPro2LogJobOptsDlg::BrowseFolder() {
  auto* dlg = new QFileDialog(this, LoadK7String(kIdsSelectFolder), m_folder->text());
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly, true);
  connect(dlg, &QFileDialog::fileSelected, this, [this](const QString& folder) {
    // Setting the text also refreshes the preview through textChanged; the folder reaches the
    // server with the next Apply.
    if (!folder.isEmpty()) m_folder->setText(folder);
  });
  dlg->open();
}

// Hands over the settings as of the last Fill. The dialog deletes itself on close, so the returned
// pointer is valid only while it is open.
CSPSOptDlg* CPro2LogJobOptsDlg::OpenPlcOptions() {
  auto* dlg = new CSPSOptDlg(m_runner.Session(), m_handle, this, m_job.sps);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->open();
  return dlg;
}
