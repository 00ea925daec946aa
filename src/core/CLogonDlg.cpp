/*
 * Builds the dialog that asks for an account name and password, and fills its account list from
 * the system's account database. CollectLocalUsers gathers the names, sorts them through
 * InsertUserSorted and keeps each picture at the same index as its name. Each edit of the name
 * field runs ShowUserPicture. The dialog does not check the password: the caller reads UserName
 * and fetches the password with TakePassword.
 */
#include "core/CLogonDlg.h"

#include "core/K7Strings.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include <pwd.h>
#include <unistd.h>

namespace {

constexpr int kPictureSize = 64;
constexpr unsigned kIdsRightsPrompt = 62113;
constexpr unsigned kIdsCaption = 65230;   // "Authorisation required"
constexpr unsigned kIdsPrompt = 65231;    // "Identify yourself as authorized person"
constexpr unsigned kIdsUserName = 65232;  // "&User name:"
constexpr unsigned kIdsPassword = 65233;  // "&Password:"

QString DefaultIconFolder() { return QStringLiteral("/var/lib/AccountsService/icons"); }

// Shells that refuse a login: such accounts are services, not people.
bool IsLoginShell(const char* shell) {
  if (!shell || !*shell) return true;  // an empty shell field means /bin/sh
  // Comparing the bare file name makes /sbin/nologin and /usr/sbin/nologin count alike.
  const QString s = QFileInfo(QString::fromLocal8Bit(shell)).fileName();
  return s != u"nologin" && s != u"false" && s != u"sync" && s != u"halt" && s != u"shutdown";
}

// The picture shown for an account without its own: a plain head-and-shoulders figure.
QPixmap DefaultPicture() {
  QPixmap pm(kPictureSize, kPictureSize);
  // A new pixmap has undefined content, so it is filled before painting.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x4a, 0x6f, 0x96));
  p.drawEllipse(QRectF(2, 2, kPictureSize - 4, kPictureSize - 4));
  p.setBrush(QColor(0xe8, 0xee, 0xf4));
  p.drawEllipse(QRectF(22, 12, 20, 20));
  // Angles count in sixteenths of a degree, so 180 * 16 draws the upper half of the ellipse. It
  // spans y 34 to 52, which keeps the shoulders inside the picture although the rectangle reaches
  // down to 70.
  p.drawChord(QRectF(12, 34, 40, 36), 0, 180 * 16);
  return pm;
}

}  // namespace

// The scan relies on the list being sorted already in the same case-insensitive order. With "anna"
// and "root" listed, "Ben" goes in before "root" and gives 1, while "ANNA" gives -1.
int InsertUserSorted(QStringList* names, const QString& name) {
  for (qsizetype i = 0; i < names->size(); ++i) {
    const int c = names->at(i).compare(name, Qt::CaseInsensitive);
    if (c == 0) return -1;
    if (c > 0) {
      names->insert(i, name);
      return int(i);
    }
  }
  names->append(name);
  return int(names->size() - 1);
}

QPixmap LoadUserPicture(const QString& name, const QString& iconFolder) {
  const QString path = QDir(iconFolder.isEmpty() ? DefaultIconFolder() : iconFolder).filePath(name);
  // A name with a slash could lead out of the icon folder, and an empty one would mean the folder
  // itself.
  if (name.isEmpty() || name.contains(u'/') || !QFileInfo(path).isFile()) return {};
  QImageReader reader(path);
  // Applies the orientation stored in the image, so a rotated photo appears upright.
  reader.setAutoTransform(true);
  const QImage img = reader.read();
  if (img.isNull()) return {};
  // The longer side becomes 64 and the shape is kept: 200 x 100 gives 64 x 32.
  return QPixmap::fromImage(img.scaled(kPictureSize, kPictureSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void CollectLocalUsers(QStringList* names, std::vector<QPixmap>* pictures, const QString& iconFolder) {
  names->clear();
  if (pictures) pictures->clear();
  // Names are copied out first, because getpwent may reuse its storage on the next call; pictures
  // are loaded after the account list is closed.
  QStringList found;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    // Takes root and uids from 1000 up except 65534. Uid 999 is dropped, and 1000 is kept if its
    // shell allows a login.
    if ((pw->pw_uid == 0 || (pw->pw_uid >= 1000 && pw->pw_uid != 65534)) && IsLoginShell(pw->pw_shell))
      found << QString::fromLocal8Bit(pw->pw_name);
  }
  ::endpwent();
  for (const QString& n : found) {
    // The returned index places the picture too, and a duplicate (-1) adds neither, so both lists
    // stay in step.
    const int at = InsertUserSorted(names, n);
    if (at >= 0 && pictures) pictures->insert(pictures->begin() + at, LoadUserPicture(n, iconFolder));
  }
}

CLogonDlg::CLogonDlg(QWidget* parent, const QString& rightsText) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog1117"));
  setWindowTitle(LoadK7String(kIdsCaption));
  // Set before the first ShowUserPicture call, which falls back to this icon.
  m_icon = QIcon(DefaultPicture());
  setWindowIcon(m_icon);

  m_picture = new QLabel(this);
  m_picture->setObjectName(QStringLiteral("static1607"));
  m_picture->setFixedSize(kPictureSize + 8, kPictureSize + 8);
  m_picture->setAlignment(Qt::AlignCenter);

  QString prompt = LoadK7String(kIdsPrompt);
  // This is plain text replacement, not printf formatting, so a percent sign in the rights text
  // does no harm.
  if (!rightsText.isEmpty()) prompt = LoadK7String(kIdsRightsPrompt).replace(QStringLiteral("%s"), rightsText);
  m_prompt = new QLabel(prompt, this);
  m_prompt->setObjectName(QStringLiteral("static1029"));
  m_prompt->setWordWrap(true);

  m_user = new QComboBox(this);
  m_user->setObjectName(QStringLiteral("combo1104"));
  m_user->setEditable(true);
  m_user->setInsertPolicy(QComboBox::NoInsert);
  m_user->setMinimumWidth(260);

  m_password = new QLineEdit(this);
  m_password->setObjectName(QStringLiteral("edit1001"));
  m_password->setEchoMode(QLineEdit::Password);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName(QStringLiteral("button1"));
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName(QStringLiteral("button2"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* grid = new QGridLayout(this);
  grid->addWidget(m_picture, 0, 0, 3, 1, Qt::AlignTop);
  grid->addWidget(m_prompt, 0, 1, 1, 2);
  grid->addWidget(new QLabel(LoadK7String(kIdsUserName), this), 1, 1);
  grid->addWidget(m_user, 1, 2);
  auto* pwLabel = new QLabel(LoadK7String(kIdsPassword), this);
  grid->addWidget(pwLabel, 2, 1);
  grid->addWidget(m_password, 2, 2);
  grid->addWidget(buttons, 3, 0, 1, 3);
  grid->setColumnStretch(2, 1);
  // The label was created inside the addWidget call, so it is fetched back from the grid. The
  // buddy lets the label's mnemonic key move the focus to the account field.
  static_cast<QLabel*>(grid->itemAtPosition(1, 1)->widget())->setBuddy(m_user);
  pwLabel->setBuddy(m_password);

  CollectLocalUsers(&m_users, &m_pictures);
  for (int i = 0; i < m_users.size(); ++i) m_user->addItem(m_users[i], i);
  const passwd* me = ::getpwuid(::getuid());
  m_user->setEditText(me ? QString::fromLocal8Bit(me->pw_name) : QString());
  // Called directly because the signal is connected on the next line, after the text was set.
  ShowUserPicture(m_user->currentText());
  connect(m_user, &QComboBox::editTextChanged, this, &CLogonDlg::ShowUserPicture);
  m_user->setFocus();
}

CLogonDlg::~CLogonDlg() { m_password->clear(); }

// The name may be empty or not listed, since the field is editable.
QString CLogonDlg::UserName() const { return m_user->currentText().trimmed(); }

QByteArray CLogonDlg::TakePassword() {
  QByteArray bytes = m_password->text().toUtf8();
  // A second call therefore returns empty bytes unless something was typed again.
  m_password->clear();
  return bytes;
}

void CLogonDlg::SetPasswordForTest(const QString& text) { m_password->setText(text); }

void CLogonDlg::ShowUserPicture(const QString& name) {
  for (int i = 0; i < m_users.size(); ++i) {
    // A listed account with a null picture does not match here and ends at the default icon below.
    if (m_users[i].compare(name, Qt::CaseInsensitive) == 0 && !m_pictures[size_t(i)].isNull()) {
      m_picture->setPixmap(m_pictures[size_t(i)]);
      m_showsPicture = true;
      return;
    }
  }
  m_picture->setPixmap(m_icon.pixmap(kPictureSize, kPictureSize));
  m_showsPicture = false;
}

#include "moc_CLogonDlg.cpp"
