// The about box and the splash window write on a picture of fixed size: a translation longer
// than the English line breaks into lines inside the picture instead of running off its edge.
#include "core/CAboutDlg.h"
#include "core/K7Strings.h"
#include "core/XSplashDlg.h"

#include <QLabel>

#include <gtest/gtest.h>

namespace {

constexpr unsigned kIdsSubtitle = 64984, kIdsStartDetail = 64973;

// Longer than any of the nine languages: two picture widths in the dialogs' fonts.
class LongTexts : public IK7StringSource {
 public:
  bool Lookup(unsigned id, QString* text) const override {
    if (id == kIdsSubtitle)
      *text = QStringLiteral("Configuração, cópia de segurança e vigilância de equipamentos de soldadura por "
                             "arco, com a configuração da rede e a vigilância contínua");
    else if (id == kIdsStartDetail)
      *text = QStringLiteral("Bitte haben Sie etwas Geduld, während K7Tool %s den Start vorbereitet und die "
                             "Einstellungen des Servers liest.");
    else
      return false;
    return true;
  }
};

struct InstalledSource {
  explicit InstalledSource(const IK7StringSource* s) { SetK7StringSource(s); }
  ~InstalledSource() { SetK7StringSource(nullptr); }
};

void ExpectWholeInside(const QWidget& picture, const QLabel* label) {
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(QRect(QPoint(0, 0), picture.size()).contains(label->geometry())) << label->text().toStdString();
  // Tall enough for every line of its text at its width, and it did break.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  EXPECT_GE(label->height(), 2 * label->fontMetrics().lineSpacing());
}

}  // namespace

TEST(SmallDialogs, LongTranslationsBreakInsideThePicture) {
  LongTexts texts;
  InstalledSource installed(&texts);
  CAboutDlg about;
  ExpectWholeInside(about, about.findChild<QLabel*>(QStringLiteral("static1031")));
  XSplashDlg splash(nullptr, XSplashDlg::kStartTemplate);
  ASSERT_TRUE(splash.DetailText().contains(QStringLiteral("K7Tool ")));
  ExpectWholeInside(splash, splash.findChild<QLabel*>(QStringLiteral("static1031")));
}
