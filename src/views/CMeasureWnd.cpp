// The measurement window: seam combo, the two tabs and the window's copy of the list.
#include "views/CMeasureWnd.h"

#include "core/CK7ToolApp.h"
#include "core/K7Format.h"
#include "core/K7Strings.h"
#include "partdata/PartFormat.h"
#include "views/CMessView.h"
#include "views/CSchweissView.h"
#include "views/MessValues.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QtEndian>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

std::vector<CMeasureWnd*>& Registry() {
  static std::vector<CMeasureWnd*> windows;
  return windows;
}

}  // namespace

const std::vector<CMeasureWnd*>& CMeasureWnd::OpenWindows() { return Registry(); }

void CMeasureWnd::CloseAll() {
  // Only the top-level windows: the container's child pane is the container's to delete.
  std::vector<CMeasureWnd*> tops;
  for (CMeasureWnd* w : Registry())
    if (w->m_form == Form::TopLevel) tops.push_back(w);
  for (CMeasureWnd* w : tops) delete w;
}

CMeasureWnd::CMeasureWnd(Form form, QWidget* parent) : QWidget(parent), m_form(form) {
  Registry().push_back(this);
  setFocusPolicy(Qt::TabFocus);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  if (form == Form::Child) {
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("seamCombo"));
    m_combo->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_combo->setEnabled(false);
    layout->addWidget(m_combo);
    connect(m_combo, &QComboBox::activated, this, [this] { ShowSelectedSeam(); });
  }
  m_tabs = new QTabWidget(this);
  m_tabs->setEnabled(false);
  m_values = new CMessView();
  m_values->setObjectName(QStringLiteral("messView"));
  m_part = new CSchweissView();
  m_part->setObjectName(QStringLiteral("partView"));
  m_tabs->addTab(m_values, LoadK7String(62015));
  m_tabs->addTab(m_part, LoadK7String(62016));
  layout->addWidget(m_tabs);
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int tab) { ShowTab(tab); });
  // The view asks for a cut; handled after the key press has finished, as a posted message.
  connect(m_values, &CMessView::CutRequested, this, [this](int a, int b) { CutSeamValues(a, b); },
          Qt::QueuedConnection);
}

CMeasureWnd::~CMeasureWnd() {
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

bool CMeasureWnd::GetSeamIds(const std::uint8_t* seam, int* block, int* group, int* part) {
  if (!seam) return false;
  const std::uint8_t* rec = seam + mess::kSeamPartAt;
  if (rec[123] & 0x20) {
    *block = rec[162] & 0x0F;
    *group = (rec[161] >> 5) & 3;
    *part = rec[161] & 0x1F;
  } else {
    *block = 0;
    *group = seam[9];
    *part = seam[8];
  }
  return true;
}

QString CMeasureWnd::SeamEntryText(const std::uint8_t* seam, bool useGroups) {
  const QString time = mess::FileTimeText(qFromLittleEndian<std::uint64_t>(seam));
  int block = 0, group = 0, part = 0;
  GetSeamIds(seam, &block, &group, &part);
  const int g = group + 4 * block;
  return K7Format(LoadK7String(62017), time, useGroups ? g : 0, useGroups ? part : g * 31 + part);
}

const std::uint8_t* CMeasureWnd::SeamAt(int index) const {
  const qsizetype off = mess::SeamOffset(m_list, index);
  return off < 0 ? nullptr : reinterpret_cast<const std::uint8_t*>(m_list.constData()) + off;
}

bool CMeasureWnd::SetMeasureList(QByteArrayView list) {
  const int seams = mess::SeamCountInList(list);
  if (seams == 0) {
    Clear();
    return false;
  }
  m_list = QByteArray(list.data(), list.size());
  m_seams = seams;
  if (m_combo) {
    const bool groups = K7App()->GetProfileInt(QStringLiteral("Setup"), QStringLiteral("K7UseGroups"), 1) != 0;
    m_combo->clear();
    for (int i = 0; i < seams; ++i) m_combo->addItem(SeamEntryText(SeamAt(i), groups));
    m_combo->setCurrentIndex(seams - 1);
    m_combo->setEnabled(true);
  }
  m_tabs->setEnabled(true);
  m_tabs->setCurrentIndex(0);
  ShowTab(0);
  ShowSelectedSeam();
  return true;
}

void CMeasureWnd::Clear() {
  m_list.clear();
  m_seams = 0;
  if (m_combo) {
    m_combo->clear();
    m_combo->setEnabled(false);
  }
  m_tabs->setEnabled(false);
  m_part->FreeOriginal();
  m_values->SetSeam(nullptr, 0);
}

bool CMeasureWnd::HasSelection() const { return m_combo && m_combo->count() > 0 && m_combo->currentIndex() >= 0; }

int CMeasureWnd::SelectedSeam() const {
  if (!HasData()) return -1;
  if (!m_combo) return 0;
  return m_combo->currentIndex();
}

bool CMeasureWnd::GetSelectedSeamIds(int* block, int* group, int* part) const {
  return GetSeamIds(SeamAt(SelectedSeam()), block, group, part);
}

bool CMeasureWnd::GetPartName(QString* name) const {
  QByteArray bytes;
  if (!m_part->Model().GetPartName(&bytes)) return false;
  *name = RecordText(bytes);
  return true;
}

bool CMeasureWnd::CanPrint() const {
  if (!HasData()) return false;
  return m_tabs->currentIndex() == 1 ? m_part->CanPrint() : m_values->HasData();
}

void CMeasureWnd::ShowSelectedSeam() {
  const int index = SelectedSeam();
  const std::uint8_t* seam = SeamAt(index);
  if (!seam) return;
  const std::size_t size = std::size_t(m_list.size()) - std::size_t(seam - reinterpret_cast<const std::uint8_t*>(m_list.constData()));
  m_values->SetSeam(seam, size);
  m_part->SetPart(seam + mess::kSeamPartAt);
  m_part->SetReadOnly(true);
}

void CMeasureWnd::ShowTab(int) {
  // QTabWidget shows the page of the selected tab; with an empty combo there is nothing.
  if (m_combo && m_combo->count() == 0) m_tabs->setEnabled(false);
}

bool CMeasureWnd::CutSeamValues(int first, int end) {
  if (!m_combo || m_combo->count() == 0 || m_combo->currentIndex() < 0) return false;
  if (!mess::CutSeamValues(m_list, m_combo->currentIndex(), first, end)) return false;
  ShowSelectedSeam();
  return true;
}

void CMeasureWnd::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && m_form == Form::TopLevel) {
    close();
    return;
  }
  QWidget::keyPressEvent(e);
}
