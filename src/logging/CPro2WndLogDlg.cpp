/*
 * Shows the log entries that servers send, in a window with three summary tabs and one tab per
 * port. Packets pass through Queue() into g_pending, and a posted Drain() hands them to the dialog
 * on the GUI thread. The dialog turns each 52-byte entry into a tab-separated row, and the port's
 * list stores it by time and passes it on to the summary lists. g_open must be true before the
 * server is asked for entries, since Queue() answers entries for a closed window with an
 * unsubscription. SizeTick() notices a changed or lost client and starts the subscription timer
 * again.
 */
#include "logging/CPro2WndLogDlg.h"
#include "core/K7CommandIds.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/Cp1252.h"
#include "core/K7Commands.h"
#include "core/K7ScreenshotWindows.h"
#include "core/K7Strings.h"
#include "logging/CPro2LogWnd.h"
#include "logging/Pro2LogFile.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "server/NetSockets.h"
#include "server/WindowPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMutex>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>


namespace {

constexpr unsigned kIdsAll = 22012, kIdsStatus = 22013, kIdsAlarmTab = 22014;
constexpr unsigned kIdsTitle = 64400, kIdsTooSlow = 64401, kIdsLate = 64402;
constexpr unsigned kIdsTime = 62003, kIdsInventory = 60098, kIdsAddress = 62062, kIdsComPort = 62059;
constexpr unsigned kIdsMessage = 62021, kIdsGroup = 62004, kIdsPart = 62005, kIdsSeam = 62129, kIdsProg = 62006;
constexpr unsigned kIdsValuesRecorded = 61621, kIdsMeasuringValues = 62001, kIdsMs = 60070, kIdsS = 60073;
constexpr unsigned kIdsSeamStart = 61605;  // 61605..61608 for record types 2..5
constexpr unsigned kIdsAlarmShown = 61603, kIdsAlarm = 62007;
constexpr unsigned kIdsNewPart = 61307, kIdsPartDone = 61309;
// The code byte of an entry is added to this: status code 208 uses text 44208.
constexpr unsigned kTextBase = 44000;  // alarm numbers and status codes

constexpr uint8_t kUnitBegun = 240, kUnitEnded = 241, kOverload = 242;
// Put at the end of a row. 0x0A contains bit 8 but not bit 4, and 0x06 contains bit 4 but not bit
// 8; these are the bits AddLine() tests to pick the alarm or status list.
constexpr QChar kAttrAlarm(0x0A), kAttrStatus(0x06);
const QString kMarkerLine = QStringLiteral("------------------------------");

// The open window; touched on the GUI thread only. The flag tells other threads whether
// entries have anywhere to go.
QPointer<CPro2WndLogDlg> g_dialog;
std::atomic<bool> g_open{false};

// Packets that wait for the GUI thread: (packet id, payload), oldest first.
QMutex g_pendingLock;
std::deque<std::pair<uint16_t, QByteArray>> g_pending;
// True from the moment a Drain() is posted until it takes the queue, so a burst of packets costs
// one event on the GUI thread.
std::atomic<bool> g_drainPosted{false};
// Far enough in the past that the first request passes the 1000 ms test in Queue() even when the
// steady clock is still near zero.
std::atomic<int64_t> g_lastUnsubscribeMs{-1000000};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Trims NULs and blanks from the end of the 20-byte field, then cuts at the first NUL left. "AB",
// NUL, "CD" followed by NULs gives n = 5 and end = 2, so the text is "AB". The field needs no
// terminator.
QString PartNameText(const uint8_t* p) {
  int n = 20;
  while (n > 0 && (p[n - 1] == 0 || p[n - 1] == ' ')) --n;
  int end = 0;
  while (end < n && p[end] != 0) ++end;
  return FromCp1252(QByteArrayView(reinterpret_cast<const char*>(p), end));
}

QString NarrowText(const uint8_t* p, int max) {
  int n = 0;
  while (n < max && p[n] != 0) ++n;
  return FromCp1252(QByteArrayView(reinterpret_cast<const char*>(p), n));
}

// The list key of an entry's 8-byte head: (COM << 16 | port, address).
std::pair<uint32_t, uint32_t> KeyOf(const uint8_t* head) {
  // COM 5 on port 5551 gives 5 × 65536 + 5551 = 333231 as the first half. PortList() and
  // CreateList() build the same pair by hand, so the three must change together.
  return {uint32_t(GetU16(head)) << 16 | GetU16(head + 2), GetU32(head + 4)};
}

// The queue is swapped out under the lock and worked through after it, so threads in Queue() never
// wait for widget work. The flag is cleared under that same lock: a packet added after the swap
// finds it false and posts a new Drain(). Packets whose window has gone meanwhile are dropped.
void Drain() {
  std::deque<std::pair<uint16_t, QByteArray>> batch;
  {
    QMutexLocker l(&g_pendingLock);
    batch.swap(g_pending);
    g_drainPosted = false;
  }
  CPro2WndLogDlg* dlg = g_dialog.data();
  if (!dlg) return;
  // Arrival order matters here: entries queued before a delete go into the old tab, while those
  // after it create a new one.
  for (auto& [id, payload] : batch) {
    switch (id) {
      case PACKET_ID_LOGLISTMESSAGE: dlg->AddEntry(payload); break;
      case PACKET_ID_LOGLISTNAME: dlg->SetListName(payload); break;
      case PACKET_ID_DELLOGLIST: dlg->DeleteList(payload); break;
      default: break;
    }
  }
}

// Sends a subscription request without waiting: the server never answers these.
bool SendLogDlgRequest(uint16_t packetId) {
  const auto client = GetGlobalClient();
  return client && client->ServerRequest(packetId, {}, 0, 1000).has_value();
}

// Takes packets from any thread. False means the window is closed or the payload is shorter than
// its fixed part. True means only that the packet was queued; it can still be pushed out by later
// ones before Drain() runs.
bool Queue(uint16_t id, const QByteArray& payload, qsizetype minSize) {
  if (!g_open.load()) {
    // Entries for a window that is gone: the server is told to stop sending, without
    // waiting, and not again for every entry of a burst.
    const int64_t now = SteadyMs();
    // With a last request at 5000 ms, an entry at 5400 sends nothing and one at 6000 sends again.
    // When several threads get here together, the exchange succeeds for one of them, so one
    // request goes out.
    int64_t last = g_lastUnsubscribeMs.load();
    if (now - last >= 1000 && g_lastUnsubscribeMs.compare_exchange_strong(last, now))
      SendLogDlgRequest(PACKET_ID_LOGDLG_DEL);
    return false;
  }
  if (payload.size() < minSize) return false;
  bool post = false;
  {
    QMutexLocker l(&g_pendingLock);
    // A GUI thread that falls behind costs the oldest packets, not unlimited memory.
    if (g_pending.size() >= CPro2WndLogDlg::kMaxPending) g_pending.pop_front();
    g_pending.emplace_back(id, payload);
    post = !g_drainPosted.exchange(true);
  }
  if (post && qApp) QMetaObject::invokeMethod(qApp, [] { Drain(); }, Qt::QueuedConnection);
  return true;
}

}  // namespace

// ---- CPro2WndLogWnd --------------------------------------------------------------------------

CPro2WndLogWnd::CPro2WndLogWnd(QWidget* parent, CPro2WndLogWnd* parentList, const QString& title, int com)
    : CListWnd(parent), m_parentList(parentList), m_title(title), m_com(com) {}

// A port list hands its line to the list of all entries, whose targets in turn receive the status
// and alarm rows. The summary lists have no parent, which ends the recursion. A row with both bits
// set goes to the status list only, and an empty text is ignored everywhere.
void CPro2WndLogWnd::AddLine(uint64_t fileTime, const QString& text) {
  if (text.isEmpty()) return;
  const int attribute = CListWnd::RowAttribute(text);
  if (m_parentList) m_parentList->AddLine(fileTime, text);
  if (m_status && (attribute & 4))
    m_status->AddLine(fileTime, text);
  else if (m_alarm && (attribute & 8))
    m_alarm->AddLine(fileTime, text);
  StoreLine(fileTime, text);
}

// m_lines and m_times run in parallel: index i in both is the same row, so each erase or insert
// must be done on both. Old rows go in blocks of kTrimRows, which spares moving the whole vector
// for every new line once the list is full.
void CPro2WndLogWnd::StoreLine(uint64_t fileTime, const QString& text) {
  if (m_lines.size() > size_t(kMaxRows)) {
    m_lines.erase(m_lines.begin(), m_lines.begin() + kTrimRows);
    m_times.erase(m_times.begin(), m_times.begin() + kTrimRows);
  }
  // Rows nearly always arrive in order: the search from the end is short.
  const auto at = std::upper_bound(m_times.begin(), m_times.end(), fileTime);
  // Taken before the insert, which invalidates the iterator. Equal times go behind those present,
  // keeping arrival order: with 10, 20, 20, 30 a new 20 lands at index 3.
  const auto index = at - m_times.begin();
  m_times.insert(at, fileTime);
  m_lines.insert(m_lines.begin() + index, text);
  PostRefresh();
}

// The cells must match those of RowText(): nine with groups, where group and part have their own
// columns, and eight without, where one seam number replaces them.
QString CPro2WndLogWnd::GetHeaderText() {
  const bool groups = !K7App() || K7App()->TreeDisplayFlag();
  QStringList h{LoadK7String(kIdsTime), LoadK7String(kIdsInventory), LoadK7String(kIdsAddress),
                LoadK7String(kIdsComPort), LoadK7String(kIdsMessage)};
  if (groups)
    h << LoadK7String(kIdsGroup) << LoadK7String(kIdsPart);
  else
    h << LoadK7String(kIdsSeam);
  h << LoadK7String(kIdsProg) << LoadK7String(kIdsMessage);
  return h.join(u'\t');
}

// Drops this list's rows only. Copies already handed to other lists stay there.
bool CPro2WndLogWnd::Reload() {
  m_lines.clear();
  m_times.clear();
  return CListWnd::Reload();
}

bool CPro2WndLogWnd::GetLines(int first, int count, QStringList& rows) {
  rows.clear();
  if (first < 0 || count < 0) return false;
  // Clamps the range to the rows present: first 95 and count 10 with 100 rows gives rows 95 to 99.
  // A start behind the end gives an empty result and still returns true.
  const int end = std::min(first + count, RowCount());
  for (int i = first; i < end; ++i) rows << m_lines[size_t(i)];
  return true;
}

void CPro2WndLogWnd::UpdateView() {
  // Rows move when old ones are trimmed or a late one is put in: nothing cached stays valid.
  UpdateScrollBars();
  FetchVisibleLines(true);
  viewport()->update();
}

// Left and Right change the tab only while there is nothing to scroll sideways; otherwise they go
// to the base class. Tab, Backtab and Escape are signalled to the dialog in either case, because
// it owns the tabs and the window.
void CPro2WndLogWnd::keyPressEvent(QKeyEvent* e) {
  const bool horizontal = horizontalScrollBar()->maximum() > 0;
  switch (e->key()) {
    case Qt::Key_Tab: Q_EMIT StepTab(1); return;
    case Qt::Key_Backtab: Q_EMIT StepTab(-1); return;
    case Qt::Key_Escape: Q_EMIT CloseRequested(); return;
    case Qt::Key_Left:
    case Qt::Key_Right:
      if (!horizontal) {
        Q_EMIT StepTab(e->key() == Qt::Key_Right ? 1 : -1);
        return;
      }
      break;
    default: break;
  }
  CListWnd::keyPressEvent(e);
}

// ---- CPro2WndLogDlg --------------------------------------------------------------------------

CPro2WndLogDlg::CPro2WndLogDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CPro2WndLogDlg"));
  setWindowTitle(LoadK7String(kIdsTitle));
  setSizeGripEnabled(true);
  setAttribute(Qt::WA_DeleteOnClose);
  // It goes with its process: the GUI ends when its main window closes, whether this window is
  // open or not.
  setAttribute(Qt::WA_QuitOnClose, false);
  // Read once, so the rows of one window are all built with the same number of cells.
  m_useGroups = !K7App() || K7App()->TreeDisplayFlag();

  m_tabs = new QTabWidget(this);
  m_tabs->setObjectName(QStringLiteral("tabs1088"));
  m_tabs->setDocumentMode(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_tabs);

  // Created without a parent widget; addTab() makes them children of the tab widget, which then
  // deletes them.
  m_all = new CPro2WndLogWnd(nullptr, nullptr, QString(), 0);
  m_statusList = new CPro2WndLogWnd(nullptr, nullptr, QString(), 0);
  m_alarmList = new CPro2WndLogWnd(nullptr, nullptr, QString(), 0);
  m_all->SetTargets(m_statusList, m_alarmList);
  // This order fixes tab indexes 0 to 2 for the summary lists. CreateList() counts on it when it
  // starts placing port tabs at index 3.
  const std::pair<CPro2WndLogWnd*, unsigned> summary[] = {{m_all, kIdsAll}, {m_statusList, kIdsStatus}, {m_alarmList, kIdsAlarmTab}};
  for (const auto& [list, text] : summary) {
    list->setObjectName(QStringLiteral("list%1").arg(text));
    connect(list, &CPro2WndLogWnd::StepTab, this, &CPro2WndLogDlg::StepTab);
    connect(list, &CPro2WndLogWnd::CloseRequested, this, &QWidget::close);
    m_tabs->addTab(list, LoadK7String(text));
  }
  // The lists handle the navigation keys themselves, so the one shown needs the focus after every
  // change of tab.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
    if (QWidget* w = m_tabs->widget(index)) w->setFocus();
  });

  // Bottom-right corner of the work area, unless a stored placement says otherwise.
  resize(720, 300);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // QRect::right() is left + width - 1, hence the + 1. On a work area 1920 wide starting at 0, a
    // 720 wide window goes to 1919 - 720 + 1 = 1200 and ends exactly at the edge.
    move(area.right() - width() + 1, area.bottom() - height() + 1);
  }
  if (K7App()) RestoreWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2WndLogWndPos"));
  // The starting point for SizeTick(), which saves the placement only when the frame differs from
  // this.
  m_savedRect = frameGeometry();
  m_all->setFocus();

  m_sizeTimer.setInterval(kSizeTimerMs);
  connect(&m_sizeTimer, &QTimer::timeout, this, &CPro2WndLogDlg::SizeTick);
  m_subscribeTimer.setInterval(kSubscribeTimerMs);
  connect(&m_subscribeTimer, &QTimer::timeout, this, &CPro2WndLogDlg::Subscribe);
  m_sizeTimer.start();
  m_subscribeTimer.start();
  Subscribe();  // at once; the timer repeats it until it went out
}

CPro2WndLogDlg::~CPro2WndLogDlg() {
  // Covers a window destroyed without a close event. g_dialog still points here, as Qt clears a
  // QPointer only in the base class destructor.
  if (g_dialog == this) g_open = false;
}

QString CPro2WndLogDlg::TitleOf(uint32_t address, uint16_t port) {
  // This PC's server stands as 0xFFFFFFFF in the packets; it is the loopback address.
  const QByteArray text = address == kThisPcAddress ? QByteArrayLiteral("127.0.0.1") : WireAddressText(address);
  return QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(port);
}

CPro2WndLogWnd* CPro2WndLogDlg::PortList(uint32_t address, uint16_t port, uint16_t com) const {
  const auto it = m_ports.find({uint32_t(com) << 16 | port, address});
  return it == m_ports.end() ? nullptr : it->second;
}

// Registers the list under its key as well as adding its tab; both are needed, since entries find
// their list through m_ports. The list of all entries becomes its parent list.
CPro2WndLogWnd* CPro2WndLogDlg::CreateList(uint32_t address, uint16_t port, uint16_t com) {
  const QString title = TitleOf(address, port);
  auto* list = new CPro2WndLogWnd(nullptr, m_all, title, com);
  list->setObjectName(QStringLiteral("port_%1_COM%2").arg(title).arg(com));
  connect(list, &CPro2WndLogWnd::StepTab, this, &CPro2WndLogDlg::StepTab);
  connect(list, &CPro2WndLogWnd::CloseRequested, this, &QWidget::close);
  const QString text = QStringLiteral("%1 COM%2").arg(title).arg(com);
  // Port tabs are kept in plain text order, ignoring case, behind the three summary tabs. Digits
  // compare as characters, so COM10 stands before COM2.
  int at = 3;
  while (at < m_tabs->count() && m_tabs->tabText(at).compare(text, Qt::CaseInsensitive) < 0) ++at;
  m_tabs->insertTab(at, list, text);
  m_ports[{uint32_t(com) << 16 | port, address}] = list;
  return list;
}

// Reads the 8-byte head, so callers check the size first. Either a name or an entry may come first
// for a port; whichever does creates the tab.
CPro2WndLogWnd* CPro2WndLogDlg::FindOrCreate(const uint8_t* head) {
  const auto it = m_ports.find(KeyOf(head));
  if (it != m_ports.end()) return it->second;
  return CreateList(GetU32(head + 4), GetU16(head + 2), GetU16(head));
}

// An entry is the head (u16 COM, u16 port, u32 address), the time at 8, six single bytes from type
// to value at 16 to 21, the part name at 24 and two u32 at 44 and 48. Shorter ones are ignored,
// because RowText() reads up to byte 51 unchecked.
void CPro2WndLogDlg::AddEntry(const QByteArray& entry) {
  if (entry.size() < 52) return;
  const auto* e = reinterpret_cast<const uint8_t*>(entry.constData());
  CPro2WndLogWnd* list = FindOrCreate(e);
  list->AddLine(GetU64(e + 8), RowText(e, list->Name(), list->Title(), list->Com(), m_useGroups));
}

// The name is what follows the head, up to a NUL or the end of the message. It shows in rows added
// from now on; stored rows are finished text and keep the old one.
void CPro2WndLogDlg::SetListName(const QByteArray& message) {
  if (message.size() < 8) return;
  const auto* m = reinterpret_cast<const uint8_t*>(message.constData());
  FindOrCreate(m)->SetName(NarrowText(m + 8, int(message.size()) - 8));
}

bool CPro2WndLogDlg::DeleteList(const QByteArray& key) {
  if (key.size() < 8) return false;
  const auto it = m_ports.find(KeyOf(reinterpret_cast<const uint8_t*>(key.constData())));
  if (it == m_ports.end()) return false;
  CPro2WndLogWnd* list = it->second;
  // The map entry goes first, so that no lookup can return the list once it is deleted.
  m_ports.erase(it);
  const int index = m_tabs->indexOf(list);
  // Steps to the left neighbour before the tab goes, so the choice of the next tab is not left to
  // Qt. removeTab() only takes the page out, which is why the list is deleted by hand. Its rows
  // remain in the summary lists.
  if (index == m_tabs->currentIndex() && index > 0) m_tabs->setCurrentIndex(index - 1);
  m_tabs->removeTab(index);
  delete list;
  return true;
}

// Builds the finished row from an entry of at least 52 bytes. The order of the tests counts: unit
// and overload entries are handled before the test for a zero time, so they never turn into the
// "?" row.
QString CPro2WndLogDlg::RowText(const uint8_t* e, const QString& name, const QString& title, int com, bool useGroups) {
  const uint8_t* r = e + 8;
  const uint64_t ft = GetU64(r);
  // Group byte 1 and part 4 appear as the two cells 1 and 4, or without groups as the single seam
  // number 1 × 31 + 4 = 35.
  const uint8_t type = r[8], groupByte = r[9], part = r[10], prog = r[11], code = r[12], value = r[13];
  // Byte 23 of the entry decides whether the device name is shown: 1 to 99 shows it, anything else
  // leaves a blank cell, which keeps the columns aligned.
  const QString nameCell = (r[15] == 0 || r[15] > 99) ? QStringLiteral(" ") : name;
  const QString where = u'\t' + title + QStringLiteral("\tCOM") + QString::number(com);

  if (type == kUnitBegun || type == kUnitEnded)
    return QStringLiteral(" \t") + nameCell + where + u'\t' + LoadK7String(type == kUnitBegun ? kIdsNewPart : kIdsPartDone) +
           (useGroups ? QStringLiteral("\t \t \t \t") : QStringLiteral("\t \t \t")) + kMarkerLine;
  if (type == kOverload) {
    // For overload entries the two trailing numbers mean something else than for seam data: the
    // queue length at 44 and the delay in ms at 48, passed to the text in the opposite order.
    const int lateMs = int(GetU32(e + 48)), queued = int(GetU32(e + 44));
    return CPro2LogWnd::TimeText(ft) + QStringLiteral("\t-!!!-") + where + u'\t' + LoadK7String(kIdsTooSlow) +
           (useGroups ? QStringLiteral("\t-\t-\t-\t") : QStringLiteral("\t-\t-\t")) +
           CPro2LogWnd::FormatNumberText(LoadK7String(kIdsLate), {lateMs, queued}) + kAttrAlarm;
  }
  if (uint32_t(ft) == 0 && uint32_t(ft >> 32) == 0)
    return useGroups ? QStringLiteral(" ? \t \t \t \t ? \t \t \t \t ? ") + kAttrAlarm
                     : QStringLiteral(" ? \t \t \t \t ? \t \t \t ? ") + kAttrAlarm;

  // Seam identification: the group byte (block × 4 + group bits) and the part.
  const QString g = useGroups ? QStringLiteral("%1\t%2").arg(groupByte).arg(part)
                              : QString::number(int(groupByte) * 31 + part);
  const QString head = CPro2LogWnd::TimeText(ft) + u'\t' + nameCell + where;
  switch (type) {
    case pro2log::kRecSeamData: {
      // 250 values at interval 1 read as 250 * 20 ms = 5.00 s, the seconds being 250 × 1 / 50. The
      // interval is widened to 64 bits before the multiplication by 20, which could overflow 32
      // bits.
      const uint32_t count = GetU32(e + 44), interval = GetU32(e + 48);  // interval in 20 ms
      return head + u'\t' + LoadK7String(kIdsValuesRecorded) + u'\t' + g +
             QStringLiteral("\t \t\"%1\" (%2 %3 * %4 %5 = %6 %7) ")
                 .arg(PartNameText(e + 24))
                 .arg(count)
                 .arg(LoadK7String(kIdsMeasuringValues))
                 .arg(qulonglong(interval) * 20)
                 .arg(LoadK7String(kIdsMs))
                 .arg(double(count) * double(interval) / 50.0, 0, 'f', 2)
                 .arg(LoadK7String(kIdsS));
    }
    case pro2log::kRecSeamStart:
    case pro2log::kRecWelding:
    case pro2log::kRecProgramChange:
    case pro2log::kRecSeamEnd:
      // The four texts are consecutive, so the offset from the first type selects one: type 3
      // gives 61605 + 1 = 61606. Renumbering the types or the texts would break this.
      return head + u'\t' + LoadK7String(kIdsSeamStart + (type - pro2log::kRecSeamStart)) + u'\t' + g + u'\t' +
             QString::number(prog) + QStringLiteral("\t ");
    case pro2log::kRecAlarmShown:
    case pro2log::kRecAlarm: {
      // Texts of the table are filled by number only: none of them acts as a format.
      QString text = LoadK7String(kTextBase + code);
      // Only this type has its value byte filled into the text; the other alarm type shows the
      // text as loaded.
      if (type == pro2log::kRecAlarm) text = CPro2LogWnd::FormatNumberText(text, {value});
      // Without a text for the code the cell holds the bare number, for instance "10" rather than
      // "10 = " and a text. The closing mark brings the row into the alarm list.
      QString alarm = QString::number(code);
      if (!text.isEmpty()) alarm += QStringLiteral(" = ") + text;
      return head + u'\t' + LoadK7String(type == pro2log::kRecAlarmShown ? kIdsAlarmShown : kIdsAlarm) + u'\t' + g +
             u'\t' + QString::number(prog) + u'\t' + alarm + kAttrAlarm;
    }
    case pro2log::kRecStatus:
      // The closing mark sends the row to the status list by way of AddLine().
      return head + u'\t' + CPro2LogWnd::FormatNumberText(LoadK7String(kTextBase + code), {value}) +
             QStringLiteral("\t \t \t ") + kAttrStatus;
    // An unknown type still gets a row with its time and origin, so new record types are visible
    // instead of lost.
    default: return head + QStringLiteral("\t ? ");
  }
}

// One attempt at a time: timer ticks that come while a request is under way return at once.
void CPro2WndLogDlg::Subscribe() {
  if (m_subscribing) return;
  m_subscribing = true;
  struct Answer {
    std::shared_ptr<CK7ToolClient> client;
    uint16_t id = 0;
  };
  RunOffGuiThread<Answer>(
      m_token,
      [] {
        Answer a;
        // The request is queued, not waited for: the server sends no answer to it. A client
        // that lost its pipe connects again here. An answer always comes back, so the timer
        // tries again after a failure.
        try {
          a.client = GetGlobalClient();
          // The id stays 0 when there is no client or the request was refused, and the
          // continuation takes 0 as failure.
          if (a.client && a.client->ServerRequest(PACKET_ID_LOGDLG_ADD, {}, 0, 1000)) a.id = a.client->ClientId();
        } catch (const std::exception&) {
          a.id = 0;
        }
        return a;
      },
      [this](Answer a) {
        m_subscribing = false;
        if (a.id == 0) return;  // the timer tries again
        // SizeTick() compares the current client with this pair to see whether the subscription
        // still holds. The timer stops only here, after a success.
        m_subscribedId = a.id;
        m_subscribedClient = a.client;
        m_subscribeTimer.stop();
      });
}

void CPro2WndLogDlg::SizeTick() {
  // Wider rows widen the window, as far as the work area allows, keeping it inside.
  if (auto* list = qobject_cast<CPro2WndLogWnd*>(m_tabs->currentWidget())) {
    QRect area;
    if (GetWindowWorkArea(this, &area)) {
      const int bar = list->verticalScrollBar()->isVisible()
                          ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) : 0;
      // Content width plus what surrounds the viewport, the bar and 8 pixels, at most the work
      // area. With content 900, window 720, viewport 700 and no bar this is 900 + 20 + 0 + 8 =
      // 928. The window only grows; narrower rows never shrink it.
      const int want = std::min(list->GetContentWidth() + (width() - list->viewport()->width()) + bar + 8, area.width());
      if (want > width()) {
        resize(want, height());
        KeepWindowOnMonitor(this, kMonitorWorkArea);
      }
    }
  }
  if (K7App() && frameGeometry() != m_savedRect) {
    m_savedRect = frameGeometry();
    SaveWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2WndLogWndPos"));
  }
  // A new client (the old pipe broke) or a lost pipe: this process subscribes again.
  const auto client = GetGlobalClient();
  // lock() gives null once the subscribed client is gone, which never equals the non-null client
  // tested first. The id is compared too, because the same object can carry a new id after
  // connecting again.
  const bool current = client && client->IsConnected() && client == m_subscribedClient.lock() &&
                       client->ClientId() == m_subscribedId;
  if (!current) {
    m_subscribedId = 0;
    if (!m_subscribeTimer.isActive()) m_subscribeTimer.start();
  }
}

void CPro2WndLogDlg::StepTab(int step) {
  const int n = m_tabs->count();
  // Adding n keeps the sum from going negative, so stepping wraps both ways: from tab 0 of 4 with
  // step -1, (0 - 1 + 4) % 4 = 3.
  if (n > 0) m_tabs->setCurrentIndex((m_tabs->currentIndex() + step + n) % n);
}

void CPro2WndLogDlg::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Delete) {
    // Delete empties the list of the current tab and leaves the tab itself in place.
    if (auto* list = qobject_cast<CPro2WndLogWnd*>(m_tabs->currentWidget())) list->Reload();
    return;
  }
  QDialog::keyPressEvent(e);
}

void CPro2WndLogDlg::closeEvent(QCloseEvent* e) {
  // Both timers stop before the unsubscription is sent: SizeTick() could otherwise restart the
  // subscribe timer, and its tick would subscribe a closing window.
  m_sizeTimer.stop();
  m_subscribeTimer.stop();
  m_token.Renew();
  if (K7App()) SaveWindowPlacement(this, QStringLiteral("Setup"), QStringLiteral("Pro2WndLogWndPos"));
  // From here on Queue() turns entries away, so those still on their way are not collected for a
  // window that is closing.
  if (g_dialog == this) g_open = false;
  // Sent off the GUI thread so that closing does not wait for the request. The lambda captures
  // nothing and may therefore outlive the dialog.
  RunOffGuiThread([] { SendLogDlgRequest(PACKET_ID_LOGDLG_DEL); });
  QDialog::closeEvent(e);
  K7Commands().RequestUpdate();
}

// ---- Entry points ----------------------------------------------------------------------------

void OpenPro2WndLogDlg() {
  if (!g_dialog) {
    {
      QMutexLocker l(&g_pendingLock);
      // Leftovers queued for an earlier window must not show up in the new one.
      g_pending.clear();
    }
    // Open before the constructor subscribes: the server's first entries can come back on the
    // reader thread before the constructor returns, and Queue() answers entries for a closed
    // window by unsubscribing it, which would leave this window subscribed in name only.
    // What arrives meanwhile waits in g_pending for Drain() on this thread.
    g_open = true;
    g_dialog = new CPro2WndLogDlg;
  }
  g_dialog->show();
  g_dialog->raise();
  g_dialog->activateWindow();
  K7Commands().RequestUpdate();
}

// False means there was no window to close. The closing work, including the unsubscription, is
// done in closeEvent().
bool ClosePro2WndLogDlg() {
  if (!g_dialog) return false;
  g_dialog->close();  // deletes itself
  return true;
}

void ShowPro2WndLogDlg(bool show) {
  if (show)
    OpenPro2WndLogDlg();
  else
    ClosePro2WndLogDlg();
}

bool IsPro2WndLogDlgVisible() { return g_dialog && g_dialog->isVisible(); }

CPro2WndLogDlg* Pro2WndLogDlg() { return g_dialog.data(); }

// The sizes are the least the dialog needs: a whole entry of 52 bytes, or the 8-byte head that
// identifies the list. These three may be called from any thread.
bool AddPro2WndLogEntry(const QByteArray& entry) { return Queue(PACKET_ID_LOGLISTMESSAGE, entry, 52); }
bool SetPro2WndLogListName(const QByteArray& message) { return Queue(PACKET_ID_LOGLISTNAME, message, 8); }
bool DeletePro2WndLogList(const QByteArray& key) { return Queue(PACKET_ID_DELLOGLIST, key, 8); }

// Counts waiting packets of all three kinds, names and deletions included.
size_t PendingPro2WndLogEntries() {
  QMutexLocker l(&g_pendingLock);
  return g_pending.size();
}

// ---- Services --------------------------------------------------------------------------------

namespace {

// Entries of two ports of this PC's server and one of another: status, seams and an alarm.
void FillSample(CPro2WndLogDlg* dlg) {
  const uint64_t t0 = 134420553000000000ull;  // 2026-12-18 08:15 UTC
  // Times are in units of 100 ns, so the offset 10'000'000 below is one second. The bytes follow
  // the layout RowText() reads, and the entry goes straight to the dialog without passing through
  // Queue().
  auto entry = [&](uint16_t com, uint32_t address, uint64_t t, uint8_t type, uint8_t group, uint8_t part,
                   uint8_t prog, uint8_t code, uint8_t value, const char* partName = nullptr, uint32_t count = 0,
                   uint32_t interval = 0) {
    QByteArray e(52, '\0');
    auto* p = reinterpret_cast<uint8_t*>(e.data());
    PutU16(p, com);
    PutU16(p + 2, address == kThisPcAddress ? 0 : 5551);
    PutU32(p + 4, address);
    PutU64(p + 8, t);
    // Byte 23 takes the COM number; the sample's 5, 7 and 2 lie within 1 to 99, so RowText() shows
    // the device name.
    p[16] = type; p[17] = group; p[18] = part; p[19] = prog; p[20] = code; p[21] = value; p[23] = uint8_t(com);
    if (partName) std::memcpy(p + 24, partName, std::min<size_t>(20, std::strlen(partName)));
    PutU32(p + 44, count);
    PutU32(p + 48, interval);
    dlg->AddEntry(e);
  };
  auto name = [&](uint16_t com, uint32_t address, const char* text) {
    // 8 bytes of head and 32 of name. Copying at most 31 leaves a closing NUL.
    QByteArray m(40, '\0');
    auto* p = reinterpret_cast<uint8_t*>(m.data());
    PutU16(p, com);
    PutU16(p + 2, address == kThisPcAddress ? 0 : 5551);
    PutU32(p + 4, address);
    std::memcpy(p + 8, text, std::min<size_t>(31, std::strlen(text)));
    dlg->SetListName(m);
  };
  const uint32_t other = WireAddressFromText("192.168.10.20");
  // Names come before entries, because a row takes the name its list has when the row is built.
  name(5, kThisPcAddress, "K7-LINE-3");
  name(7, kThisPcAddress, "K7-ROBOT-12");
  name(2, other, "K7-CELL-B");
  entry(5, kThisPcAddress, t0, pro2log::kRecStatus, 0, 0, 0, 208, 0);
  entry(7, kThisPcAddress, t0 + 5'000'000, pro2log::kRecStatus, 0, 0, 0, 208, 0);
  entry(5, kThisPcAddress, t0 + 10'000'000, pro2log::kRecSeamStart, 1, 4, 2, 0, 1);
  entry(5, kThisPcAddress, t0 + 20'000'000, pro2log::kRecWelding, 1, 4, 2, 0, 0);
  entry(2, other, t0 + 30'000'000, pro2log::kRecAlarm, 0, 7, 1, 10, 0);
  entry(5, kThisPcAddress, t0 + 70'000'000, pro2log::kRecSeamEnd, 1, 4, 2, 0, 0);
  // 250 values of 20 ms make 5.00 s, which matches the 5 s between the welding entry at 2 s and
  // the seam end at 7 s.
  entry(5, kThisPcAddress, t0 + 70'000'000, pro2log::kRecSeamData, 1, 4, 0, 0, 0, "BRACKET LEFT", 250, 1);
  entry(7, kThisPcAddress, t0 + 80'000'000, pro2log::kRecAlarmShown, 2, 1, 3, 11, 0);
  entry(5, kThisPcAddress, t0 + 90'000'000, pro2log::kRecStatus, 0, 0, 0, 204, 40);
}

}  // namespace

// Connects the window to the program: the sink feeds it with packets, the command toggles it and
// shows its state as a check mark, and the screenshot entry opens it with sample data.
void RegisterServerLogWindowServices() {
  SetLogWindowSink([](uint16_t id, const QByteArray& payload) {
    switch (id) {
      case PACKET_ID_LOGLISTMESSAGE: AddPro2WndLogEntry(payload); break;
      case PACKET_ID_LOGLISTNAME: SetPro2WndLogListName(payload); break;
      case PACKET_ID_DELLOGLIST: DeletePro2WndLogList(payload); break;
      default: break;
    }
  });
  K7Commands().Add(
      kCmdLogWindow, kCmdPriorityApp, nullptr,
      [](int) {
        // Goes by visibility, not existence: a window that exists but is hidden is shown, not
        // closed.
        ShowPro2WndLogDlg(!IsPro2WndLogDlgVisible());
        return true;
      },
      [](CCmdUI& ui) {
        ui.checkable = true;
        ui.checked = IsPro2WndLogDlgVisible();
        return true;
      });
  RegisterScreenshotWindow(QStringLiteral("serverlog"), [](QWidget*) -> QWidget* {
    OpenPro2WndLogDlg();
    // Not null here, since the call before creates the window when there is none. An open window
    // is reused, so the sample rows join those it already holds.
    CPro2WndLogDlg* dlg = Pro2WndLogDlg();
    FillSample(dlg);
    dlg->resize(1000, 320);
    return dlg;
  });
}
