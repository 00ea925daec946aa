/*
 * Shows the local server's log jobs as a tree with a read-only view of the selected job, and holds
 * the command that opens this dialog. Requests go through m_runner to the server off the GUI
 * thread; Refill turns the answer into m_snapshot, from which Fill builds the tree and ShowJob the
 * fields. Tree items carry a kind and an index, which lead back from a click to the job in
 * m_snapshot. The edit right comes first: ShowLogOptionsDialog makes the session and creates the
 * dialog only if the right is held, and the destructor saves and lets the session go.
 */
#include "views/CPro2LogOptsDlg.h"
#include "core/K7CommandIds.h"

#include "core/K7Commands.h"
#include "core/K7AppServices.h"
#include "core/K7ScreenshotWindows.h"
#include "core/K7Strings.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "server/WindowPlacement.h"
#include "views/CPro2LogJobOptsDlg.h"
#include "views/CPro2LogTreeCtrl.h"
#include "views/CSPSOptDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr unsigned kIdsTitle = 64300;
constexpr unsigned kIdsAdd = 64303;
constexpr unsigned kIdsEdit = 64304;
constexpr unsigned kIdsRemove = 64305;
constexpr unsigned kIdsClose = 64306;
constexpr unsigned kIdsFolder = 64307;
constexpr unsigned kIdsSpec = 64308;
constexpr unsigned kIdsFetch = 64309;
constexpr unsigned kIdsAddress = 64310;
constexpr unsigned kIdsFetchPort = 64311;
constexpr unsigned kIdsWritePort = 64312;
constexpr unsigned kIdsArea = 64313;
constexpr unsigned kIdsDb = 64314;
constexpr unsigned kIdsStart = 64315;
constexpr unsigned kIdsLength = 64316;
constexpr unsigned kIdsSeparate = 64318;
// Base of a run of consecutive ids, one for each area number; AreaText adds the area to it.
constexpr unsigned kIdsFirstArea = 64339;
constexpr unsigned kIdsNoAnswer = 64347;
constexpr unsigned kIdsFetchSide = 64348;
constexpr unsigned kIdsWriteSide = 64349;
constexpr unsigned kIdsTreeHint = 64351;
constexpr unsigned kIdsSelectedJob = 64353;
constexpr unsigned kIdsPlc = 64355;
constexpr unsigned kIdsThisPc = 61245;
// Pause between two IsBusy questions. With 600 polls the wait in Toggle ends after about 600 x 100
// ms = 60 s, plus the time the requests themselves take.
constexpr int kBusyPollMs = 100;
constexpr int kBusyPolls = 600;  // a start or stop of all jobs that takes longer is not waited for

using Tree = CPro2LogTreeCtrl;

// Becomes null by itself when the dialog is deleted, so after any way of closing the command can
// open a new one.
QPointer<CPro2LogOptsDlg> g_dialog;
// True from the command until the answer about the edit right; it stops a second session from
// being asked for while g_dialog is still null.
bool g_opening = false;

// The object name is built from the control number, so 1050 gives "edit1050". Read-only because
// settings are changed in the job dialog, not here.
QLineEdit* Field(int control, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QStringLiteral("edit%1").arg(control));
  e->setReadOnly(true);
  return e;
}

QLabel* Label(unsigned id, QWidget* parent) { return new QLabel(LoadK7String(id), parent); }

// Area 0 gives string 64339 and area 2 gives 64341. An area above kMaxArea gives an empty text,
// since the ids after the run belong to other strings.
QString AreaText(uint8_t area) { return area <= SpsSettings::kMaxArea ? LoadK7String(kIdsFirstArea + area) : QString(); }

}  // namespace

// With a session the dialog reads the server; without one it only shows the given snapshot.
// Signals and the runner are connected before the first fill, because filling already selects an
// item and requests already change the busy state.
CPro2LogOptsDlg::CPro2LogOptsDlg(std::shared_ptr<CLogCfgSession> session, QWidget* parent, const LogCfgSnapshot* shown)
    : QDialog(parent), m_runner(this, session) {
  setObjectName(QStringLiteral("dialog3014"));
  setWindowTitle(LoadK7String(kIdsTitle));
  setSizeGripEnabled(true);
  setWindowIcon(QApplication::windowIcon());
  // Open beside the main window, it does not keep the program running when that one closes.
  setAttribute(Qt::WA_QuitOnClose, false);

  m_tree = new CPro2LogTreeCtrl(this);
  m_folder = Field(1050, this);
  m_spec = Field(1058, this);
  m_fetch = new QCheckBox(LoadK7String(kIdsFetch), this);
  m_fetch->setObjectName(QStringLiteral("check1067"));
  m_fetch->setEnabled(false);
  m_address = Field(1068, this);
  m_fetchPort = Field(1124, this);
  m_writePort = Field(1125, this);
  m_fetchArea = Field(1070, this);
  m_fetchDb = Field(1071, this);
  m_fetchStart = Field(1073, this);
  m_length = Field(1075, this);
  m_writeArea = Field(1079, this);
  m_writeDb = Field(1085, this);
  m_writeStart = Field(1089, this);
  m_separate = new QCheckBox(LoadK7String(kIdsSeparate), this);
  m_separate->setObjectName(QStringLiteral("check1615"));
  m_separate->setEnabled(false);
  m_add = LogDlgButton(kIdsAdd, 1094, this);
  m_edit = LogDlgButton(kIdsEdit, 1093, this);
  m_remove = LogDlgButton(kIdsRemove, 1095, this);
  m_close = LogDlgButton(kIdsClose, 2, this);
  m_hint = new QLabel(LoadK7String(kIdsTreeHint), this);
  m_hint->setObjectName(QStringLiteral("hint"));
  m_hint->setWordWrap(true);

  // The selected job's settings, read-only, at the right of the tree.
  auto* job = new QGroupBox(LoadK7String(kIdsSelectedJob), this);
  auto* jg = new QGridLayout(job);
  jg->addWidget(Label(kIdsFolder, job), 0, 0);
  jg->addWidget(m_folder, 0, 1, 1, 3);
  jg->addWidget(Label(kIdsSpec, job), 1, 0);
  jg->addWidget(m_spec, 1, 1, 1, 3);
  jg->addWidget(m_separate, 2, 0, 1, 4);
  auto* plc = new QGroupBox(LoadK7String(kIdsPlc), job);
  auto* pg = new QGridLayout(plc);
  pg->addWidget(m_fetch, 0, 0, 1, 4);
  pg->addWidget(Label(kIdsAddress, plc), 1, 0);
  pg->addWidget(m_address, 1, 1, 1, 3);
  pg->addWidget(Label(kIdsFetchPort, plc), 2, 0);
  pg->addWidget(m_fetchPort, 2, 1);
  pg->addWidget(Label(kIdsWritePort, plc), 2, 2);
  pg->addWidget(m_writePort, 2, 3);
  // Columns 0 and 1 hold the fetch side, columns 2 and 3 the write side; each heading spans the
  // label and the field of its side.
  pg->addWidget(Label(kIdsFetchSide, plc), 3, 0, 1, 2);
  pg->addWidget(Label(kIdsWriteSide, plc), 3, 2, 1, 2);
  pg->addWidget(Label(kIdsArea, plc), 4, 0);
  pg->addWidget(m_fetchArea, 4, 1);
  pg->addWidget(Label(kIdsArea, plc), 4, 2);
  pg->addWidget(m_writeArea, 4, 3);
  pg->addWidget(Label(kIdsDb, plc), 5, 0);
  pg->addWidget(m_fetchDb, 5, 1);
  pg->addWidget(Label(kIdsDb, plc), 5, 2);
  pg->addWidget(m_writeDb, 5, 3);
  pg->addWidget(Label(kIdsStart, plc), 6, 0);
  pg->addWidget(m_fetchStart, 6, 1);
  pg->addWidget(Label(kIdsStart, plc), 6, 2);
  pg->addWidget(m_writeStart, 6, 3);
  pg->addWidget(Label(kIdsLength, plc), 7, 0);
  pg->addWidget(m_length, 7, 1);
  pg->setColumnStretch(1, 1);
  pg->setColumnStretch(3, 1);
  jg->addWidget(plc, 3, 0, 1, 4);
  // The empty row 4 takes the spare height, so the fields stay together at the top when the dialog
  // grows.
  jg->setRowStretch(4, 1);
  jg->setColumnStretch(1, 1);
  job->setMinimumWidth(420);

  // The tree grows with the dialog; the fields keep to the right edge, the buttons to the
  // bottom-right corner.
  auto* body = new QHBoxLayout;
  body->addWidget(m_tree, 1);
  body->addWidget(job, 0);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_hint, 1);
  buttons->addWidget(m_add);
  buttons->addWidget(m_edit);
  buttons->addWidget(m_remove);
  buttons->addWidget(m_close);
  auto* v = new QVBoxLayout(this);
  v->addLayout(body, 1);
  v->addLayout(buttons);
  resize(860, 480);

  connect(m_add, &QPushButton::clicked, this, &CPro2LogOptsDlg::AddJob);
  connect(m_edit, &QPushButton::clicked, this, &CPro2LogOptsDlg::EditJob);
  connect(m_remove, &QPushButton::clicked, this, &CPro2LogOptsDlg::RemoveJob);
  connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_tree, &CPro2LogTreeCtrl::Toggled, this, &CPro2LogOptsDlg::Toggle);
  // The root has no job above it, so a double click there opens nothing. On a server or COM item
  // it opens the job that item belongs to.
  connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item && SelectedJobIndex() >= 0) EditJob();
  });
  connect(m_tree, &QTreeWidget::currentItemChanged, this, &CPro2LogOptsDlg::ShowJob);
  connect(m_tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) {
    // A finished label edit renames the job at once.
    if (m_filling || !item || (Tree::Data(item) & 0xF000) != Tree::kJobData) return;
    // The upper four bits of the item data are the kind, the lower twelve the index: kJobData + 3
    // gives 3 here.
    const size_t index = size_t(Tree::Data(item) & 0x0FFF);
    // Item changes that leave the text as it was end here, so only a new name is sent.
    if (index >= m_snapshot.jobs.size() || item->text(0) == m_snapshot.jobs[index].name) return;
    m_snapshot.jobs[index].name = item->text(0);
    const uint32_t handle = m_snapshot.jobs[index].handle;
    const QString name = item->text(0);
    // The handle and name are captured by value because the request runs on another thread, where
    // the item and m_snapshot must not be touched.
    m_runner.Run<bool>([handle, name](LogCfgToken& t) { return RemoteLogJob(t, handle).SetName(name); }, {});
  });
  // Attached before Refill below, so that the first request already finds the hint label and
  // SetBusy in place.
  m_runner.Attach(m_hint, [this](bool busy) { SetBusy(busy); });

  if (shown) Fill(*shown);
  if (session) {
    // Comes after resize, so a stored placement takes the place of the 860 x 480 default. A
    // picture without a session neither reads nor, in the destructor, writes the placement.
    RestoreWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2LogOptsDlgPos"));
    Refill();
  }
}

CPro2LogOptsDlg::~CPro2LogOptsDlg() {
  // The job dialog (with its PLC dialog) goes first, so that the last hold on the session is
  // the one below, which runs off the GUI thread.
  delete m_jobDialog.data();
  if (auto session = m_runner.Session()) {
    SaveWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2LogOptsDlgPos"));
    RunOffGuiThread([session]() mutable {
      // Save needs the session, so it runs before the reset in the same background call; two
      // separate calls could overtake each other.
      session->With([](LogCfgToken& t) { return t.Save(); });
      session.reset();  // gives the edit right back
    });
  }
}

CPro2LogJobOptsDlg* CPro2LogOptsDlg::JobDialog() const { return m_jobDialog.data(); }

// While a job dialog is open this dialog is hidden. Rejecting the job dialog emits finished, whose
// handler in OpenJob shows this one again, and QDialog::closeEvent then finds a visible dialog to
// reject, which leads to done.
void CPro2LogOptsDlg::closeEvent(QCloseEvent* e) {
  if (m_jobDialog) m_jobDialog->reject();
  QDialog::closeEvent(e);
}

// The Close button and the window's close both end here, so the dialog frees itself and must live
// on the heap. The plain hide() in OpenJob does not pass through here, so the dialog survives
// while a job is edited.
void CPro2LogOptsDlg::done(int r) {
  QDialog::done(r);
  deleteLater();
}

void CPro2LogOptsDlg::Refill() {
  m_runner.Run<LogCfgSnapshot>([](LogCfgToken& t) { return ReadLogConfig(t); },
                               [this](LogCfgSnapshot s) {
                                 // Without an answer the old tree and snapshot stay as they are
                                 // and Filled is not emitted; only the hint changes.
                                 if (!s.answered) {
                                   m_runner.SetHint(LoadK7String(kIdsNoAnswer));
                                   return;
                                 }
                                 m_runner.SetHint(LoadK7String(kIdsTreeHint));
                                 Fill(s);
                                 Q_EMIT Filled();
                               });
}

// Rebuilds the whole tree from the snapshot. The selection is remembered as item data, because the
// items themselves are deleted by ClearItems.
void CPro2LogOptsDlg::Fill(const LogCfgSnapshot& s) {
  const int selected = Tree::Data(m_tree->currentItem());
  m_snapshot = s;
  // Building items emits itemChanged; the flag keeps the rename handler from taking that for a
  // label edit and sending names to the server.
  m_filling = true;
  m_tree->ClearItems();
  QTreeWidgetItem* root =
      m_tree->AddItem(nullptr, LoadK7String(kIdsThisPc), Tree::kRootData, Tree::kImagePc, s.logging ? 0 : Tree::kOverlayOff);
  QTreeWidgetItem* current = root;
  for (const LogJobInfo& job : s.jobs) {
    QTreeWidgetItem* j = m_tree->AddItem(root, job.name, Tree::kJobData + int(job.index), Tree::kImageJob,
                                         job.included ? 0 : Tree::kOverlayOff);
    j->setFlags(j->flags() | Qt::ItemIsEditable);
    // Only job items are compared. If a server or COM item was selected, or the job is gone, the
    // root stays current unless m_selectHandle names a job; 0 there means no request.
    if (Tree::Data(j) == selected || (m_selectHandle != 0 && job.handle == m_selectHandle)) current = j;
    for (size_t n = 0; n < job.hosts.size(); ++n) {
      const auto& h = job.hosts[n];
      QTreeWidgetItem* host = m_tree->AddItem(j, LogHostText(h.address, h.port), Tree::kHostData + int(n), Tree::kImageServer);
      Tree::SetHost(host, h.address, h.port);
      // Shows just the ports chosen for logging, COM1 to COM99; ports that are merely available
      // get no item.
      for (int com = 1; com <= 99; ++com)
        if (HasComPort(h.selected, com))
          m_tree->AddItem(host, QStringLiteral("COM%1").arg(com), Tree::kComData + com, Tree::kImageSelected);
    }
  }
  m_filling = false;
  m_selectHandle = 0;
  m_tree->setCurrentItem(current);
  // Called directly as well, since setCurrentItem emits no currentItemChanged when the item is
  // already current, and the fields would then keep old values.
  ShowJob();
  if (m_runner.Session()) m_tree->StartPingWalk(true);
}

// Walks up from the current item, so a COM port leads through its server to the job. Gives -1 for
// the root or when nothing is selected.
int CPro2LogOptsDlg::SelectedJobIndex() const {
  for (QTreeWidgetItem* i = m_tree->currentItem(); i; i = i->parent())
    if ((Tree::Data(i) & 0xF000) == Tree::kJobData) return Tree::Data(i) & 0x0FFF;
  return -1;
}

// Looks the job up by its index and fills the fields; with no job they are all emptied. It also
// sets Edit and Remove, which need both a selected job and an idle runner.
void CPro2LogOptsDlg::ShowJob() {
  const int index = SelectedJobIndex();
  const LogJobInfo* job = nullptr;
  for (const LogJobInfo& j : m_snapshot.jobs)
    if (int(j.index) == index) job = &j;
  const SpsSettings s = job ? job->sps : SpsSettings{};
  auto number = [job](int v) { return job ? QString::number(v) : QString(); };
  m_folder->setText(job ? job->folder : QString());
  m_spec->setText(job ? job->spec : QString());
  m_separate->setChecked(job && job->separateSeams);
  m_fetch->setChecked(job && s.fetchPartNumber);
  // Address 0 counts as not set and is shown as an empty field, not as 0.0.0.0.
  m_address->setText(job && s.address ? SpsAddressText(s.address) : QString());
  m_fetchPort->setText(number(s.fetchPort));
  m_writePort->setText(number(s.writePort));
  m_fetchArea->setText(job ? AreaText(s.fetchArea) : QString());
  m_fetchDb->setText(number(s.fetchDb));
  m_fetchStart->setText(number(s.fetchStart));
  m_length->setText(number(s.byteCount));
  m_writeArea->setText(job ? AreaText(s.writeArea) : QString());
  m_writeDb->setText(number(s.writeDb));
  m_writeStart->setText(number(s.writeStart));
  const bool busy = Busy();
  m_edit->setEnabled(!busy && job);
  m_remove->setEnabled(!busy && job);
}

void CPro2LogOptsDlg::SetBusy(bool busy) {
  m_tree->setEnabled(!busy);
  m_add->setEnabled(!busy);
  // Edit and Remove depend on the selection too, so ShowJob decides about them. Close stays
  // enabled, so the dialog can be left during a long request.
  ShowJob();
}

void CPro2LogOptsDlg::Toggle(QTreeWidgetItem* item) {
  if (Busy() || !item) return;
  const int data = Tree::Data(item);
  if (data == Tree::kRootData) {
    // The overlay is the current state: the off mark means the click switches on. It is changed
    // before the server answers, and for the root the Refill afterwards shows the state the server
    // really has.
    const bool on = Tree::Overlay(item) == Tree::kOverlayOff;
    m_tree->SetOverlay(item, on ? 0 : Tree::kOverlayOff);
    m_runner.Run<bool>(
        [on](LogCfgToken& t) {
          // Runs on the runner's background thread, where sleeping does not freeze the GUI. A
          // refused start or stop is not waited for, and an IsBusy without an answer counts as
          // finished.
          const bool started = on ? t.LoggingOn() : t.LoggingOff();
          // The server starts or stops its jobs on a thread of its own: wait until it is done.
          for (int i = 0; started && i < kBusyPolls && t.IsBusy().value_or(false); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPollMs));
          return started;
        },
        [this](bool) { Refill(); });
  } else if ((data & 0xF000) == Tree::kJobData) {
    const size_t index = size_t(data & 0x0FFF);
    if (index >= m_snapshot.jobs.size()) return;
    const bool include = Tree::Overlay(item) == Tree::kOverlayOff;
    m_tree->SetOverlay(item, include ? 0 : Tree::kOverlayOff);
    // The snapshot follows the overlay, as no Refill comes after this request.
    m_snapshot.jobs[index].included = include;
    const uint32_t handle = m_snapshot.jobs[index].handle;
    m_runner.Run<bool>([handle, include](LogCfgToken& t) { return RemoteLogJob(t, handle).SetIncluded(include); }, {});
  }
}

void CPro2LogOptsDlg::AddJob() {
  m_runner.Run<uint32_t>(
      [](LogCfgToken& t) {
        const auto job = t.AddJob();
        // Handle 0 stands for "no job was made"; the tree is then read again instead of opening
        // the job dialog.
        return job ? job->Handle() : 0u;
      },
      [this](uint32_t handle) {
        if (handle != 0) OpenJob(handle);
        else Refill();
      });
}

void CPro2LogOptsDlg::EditJob() {
  const int index = SelectedJobIndex();
  for (const LogJobInfo& j : m_snapshot.jobs)
    if (int(j.index) == index) return OpenJob(j.handle);
}

// Only one job dialog at a time, and none for a picture without a session. The job dialog shares
// this session, so both work under the same edit right.
void CPro2LogOptsDlg::OpenJob(uint32_t handle) {
  if (m_jobDialog || !m_runner.Session()) return;
  auto* dlg = new CPro2LogJobOptsDlg(m_runner.Session(), handle, this);
  m_jobDialog = dlg;
  connect(dlg, &QDialog::finished, this, [this, dlg, handle] {
    dlg->deleteLater();
    m_selectHandle = handle;  // the job just edited is the one shown afterwards
    show();
    raise();
    Refill();
  });
  hide();
  dlg->show();
  Q_EMIT JobDialogOpened(dlg);
}

void CPro2LogOptsDlg::RemoveJob() {
  const int index = SelectedJobIndex();
  if (index < 0) return;
  // Deletion goes by index, unlike renaming and switching, which go by handle. The list is read
  // again afterwards, so that the indexes in the tree match the server's list before the next
  // action.
  m_runner.Run<bool>([index](LogCfgToken& t) { return t.DeleteJob(uint32_t(index)); }, [this](bool) { Refill(); });
}

// ---- command 34895 ---------------------------------------------------------------------------

namespace {

// One token for the whole program run, so the command's requests do not depend on a dialog being
// open.
CLiveToken& CommandToken() {
  static CLiveToken token;
  return token;
}

// GETSTATE as last answered: byte 1 the job list is busy, byte 2 the edit right is held.
std::atomic<bool> g_stateAsked{false};
std::atomic<bool> g_rightHeld{false};
std::atomic<bool> g_listBusy{false};

// The command's update rule calls this on each update, so g_stateAsked lets only one request be
// under way; calls in between return at once and the rule uses the last known flags.
void AskServerState() {
  if (g_stateAsked.exchange(true)) return;
  RunOffGuiThread<int>(
      CommandToken(),
      [] {
        uint8_t state[kServerStateSize] = {};
        const auto client = GetGlobalClient();
        if (!client || !client->GetServerState(state)) return 0;
        // Packs both flags into one number: busy alone gives 1, right held alone 2, both 3. No
        // client or no answer gives 0, which counts as neither.
        return (state[1] ? 1 : 0) | (state[2] ? 2 : 0);
      },
      [](int state) {
        g_stateAsked = false;
        const bool busy = state & 1, held = state & 2;
        if (g_listBusy.exchange(busy) != busy || g_rightHeld.exchange(held) != held) K7Commands().RequestUpdate();
      });
}

}  // namespace

CPro2LogOptsDlg* LogOptionsDialog() { return g_dialog.data(); }

void ShowLogOptionsDialog() {
  if (g_dialog) {
    g_dialog->show();
    g_dialog->raise();
    g_dialog->activateWindow();
    return;
  }
  if (g_opening) return;
  g_opening = true;
  using Session = std::shared_ptr<CLogCfgSession>;
  RunOffGuiThread<Session>(
      CommandToken(), [] { return std::make_shared<CLogCfgSession>(GetGlobalClient()); },
      [](Session session) {
        g_opening = false;
        // The session may exist without the right, so holding it is checked here, before a dialog
        // is made.
        if (!session->IsHeld() || g_dialog) {
          // Without the edit right nothing is shown; the session is let go off the GUI thread.
          RunOffGuiThread([session]() mutable { session.reset(); });
          return;
        }
        static bool closesWithProgram = false;
        if (!closesWithProgram) {
          // The program ends (its main window closed): the dialogs close first and the edit
          // right goes back.
          closesWithProgram = true;
          QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { CloseLogOptionsDialog(); });
        }
        auto* dlg = new CPro2LogOptsDlg(session);
        g_dialog = dlg;
        // The dialog has its own hold on the session by now; dropping this one leaves the release
        // to the dialog.
        session.reset();
        dlg->show();
        K7Commands().RequestUpdate();
      },
      [](Session session) { session.reset(); });
}

// Deletes at once instead of closing, because done relies on deleteLater, which needs a running
// event loop, and at aboutToQuit that loop is ending. The job dialog goes first, and the QPointer
// to it is then null for the destructor.
void CloseLogOptionsDialog() {
  if (CPro2LogOptsDlg* dlg = g_dialog.data()) {
    delete dlg->JobDialog();  // with its PLC and server dialogs
    delete dlg;
  }
}

void RegisterLogOptionsCommand() {
  static bool done = false;
  if (done) return;
  done = true;
  K7Commands().Add(
      kCmdLogOptions, kCmdPriorityApp, nullptr,
      [](int) {
        ShowLogOptionsDialog();
        return true;
      },
      [](CCmdUI& ui) {
        AskServerState();
        // Checked and disabled while the edit right is held, whoever holds it, or while the dialog
        // is open here. A busy job list disables the command without checking it.
        const bool locked = g_rightHeld.load() || g_dialog;
        ui.enabled = !locked && !g_listBusy.load();
        ui.checkable = true;
        ui.checked = locked;
        return true;
      });
  K7AppServices().closeLogOptionsDialog = [] { CloseLogOptionsDialog(); };

  // Pictures for scripts/screenshots.sh: a job with a server and two logged ports.
  auto sample = [] {
    LogJobInfo job;
    job.handle = 1;
    job.name = QStringLiteral("Line 1 - robot cell");
    job.folder = QStringLiteral("/var/lib/k7tool/Pro2Log");
    job.spec = QStringLiteral("%IP\\%K7[%COM] - %YYYY-%MON-%DD %H24.%MIN.%SS.LOG");
    job.separateSeams = true;
    job.sps.fetchPartNumber = 1;
    job.sps.address = 0xC0A80064;  // 192.168.0.100
    job.sps.fetchPort = 2000;
    job.sps.writePort = 2001;
    job.sps.byteCount = 16;
    job.sps.fetchDb = 10;
    job.sps.writeDb = 11;
    LogJobInfo::Host h;
    h.address = 0xFFFFFFFFu;
    h.port = 5551;
    SetComPort(h.selected, 5, true);
    SetComPort(h.selected, 7, true);
    SetComPort(h.available, 6, true);
    job.hosts.push_back(h);
    return job;
  };
  // The lambda keeps its own copy of sample, since it is called after this function has returned.
  RegisterScreenshotWindow(QStringLiteral("logoptions"), [sample](QWidget*) -> QWidget* {
    LogCfgSnapshot s;
    s.answered = true;
    s.logging = true;
    s.jobs.push_back(sample());
    LogJobInfo second = sample();
    // Each job needs its own index: Fill puts it into the item data and ShowJob finds the job by
    // it.
    second.index = 1;
    second.name = QStringLiteral("Line 2");
    second.included = false;
    second.hosts[0].address = 0x0A00000Au;  // 10.0.0.10 in network order
    s.jobs.push_back(second);
    auto* dlg = new CPro2LogOptsDlg(nullptr, nullptr, &s);
    // Selects the first job below the root; with the root selected the fields in the picture would
    // be empty.
    dlg->Tree()->setCurrentItem(dlg->Tree()->topLevelItem(0)->child(0));
    return dlg;
  });
  RegisterScreenshotWindow(QStringLiteral("logjob"), [sample](QWidget*) -> QWidget* {
    const LogJobInfo job = sample();
    return new CPro2LogJobOptsDlg(nullptr, 1, nullptr, &job);
  });
  RegisterScreenshotWindow(QStringLiteral("plcoptions"), [sample](QWidget*) -> QWidget* {
    return new CSPSOptDlg(nullptr, 1, nullptr, sample().sps);
  });
}
