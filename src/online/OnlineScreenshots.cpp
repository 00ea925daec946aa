/*
 * Registers named windows for the screenshot run, each with a function that builds its window on
 * request. The update dialogs are put into a state directly and the news window gets its pages
 * from strings, so no picture depends on a server's answer.
 */
#include "online/OnlineScreenshots.h"

#include "core/K7ScreenshotWindows.h"
#include "online/CBrowser.h"
#include "online/CK7ToolUpdDlg.h"
#include "online/CNewsDlg.h"
#include "online/OnlineSite.h"

namespace {

// ShowStateForPicture also marks the check as started, so showing the dialog later sends no
// request.
QWidget* UpdateDialogIn(QWidget* frame, CK7ToolUpdDlg::State state) {
  auto* dlg = new CK7ToolUpdDlg(frame);
  dlg->ShowStateForPicture(state);
  return dlg;
}

// A page as the repair shop might send it: a heading, text, a list and links.
const char* const kNewsPage = R"(<html><head><title>Torvane Repair Shop</title></head><body>
<h1>Torvane Repair Shop</h1>
<p>Send us your Ferlo data device or K7 controller for repair, calibration or a firmware
update. We answer within one working day.</p>
<h3>Opening hours</h3>
<ul><li>Monday to Thursday: 7:30 - 16:30</li><li>Friday: 7:30 - 13:00</li></ul>
<p><a href="/repair/form.html">Repair order form</a> &middot;
<a href="/repair/prices.html" target="_blank">Price list</a> &middot;
<a href="/repair/contact.html">Contact</a></p>
</body></html>)";

QWidget* NewsWindow(QWidget*) {
  auto* dlg = new CNewsDlg;
  // An empty start address makes showEvent skip its first load, which would otherwise replace the
  // page prepared below.
  dlg->SetStartAddress(QString());
  // The leading slash of the earlier page's name replaces the whole path, so both pages lie on the
  // same host.
  const QUrl page(RepairShopAddress());
  // One page before it, so that "Back" shows enabled.
  dlg->Browser()->ShowPage(page.resolved(QUrl(QStringLiteral("/news.html"))), "<p>News</p>", "text/html");
  dlg->Browser()->ShowPage(page, kNewsPage, "text/html; charset=utf-8");
  return dlg;
}

}  // namespace

void RegisterOnlineScreenshotWindows() {
  using S = CK7ToolUpdDlg::State;
  RegisterScreenshotWindow(QStringLiteral("update-checking"), [](QWidget* f) { return UpdateDialogIn(f, S::kChecking); });
  RegisterScreenshotWindow(QStringLiteral("update-offer"), [](QWidget* f) { return UpdateDialogIn(f, S::kOffer); });
  RegisterScreenshotWindow(QStringLiteral("update-current"), [](QWidget* f) { return UpdateDialogIn(f, S::kUpToDate); });
  RegisterScreenshotWindow(QStringLiteral("update-failed"), [](QWidget* f) { return UpdateDialogIn(f, S::kFailed); });
  RegisterScreenshotWindow(QStringLiteral("update-downloading"), [](QWidget* f) { return UpdateDialogIn(f, S::kDownloading); });
  // kNotStarted has no case of its own in ShowStateForPicture and so gets the checksum message,
  // which kFailed would not show: that one gives the missing connection.
  RegisterScreenshotWindow(QStringLiteral("update-checksum"), [](QWidget* f) { return UpdateDialogIn(f, S::kNotStarted); });
  RegisterScreenshotWindow(QStringLiteral("news"), NewsWindow);
}
