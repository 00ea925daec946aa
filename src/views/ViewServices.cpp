#include "views/ViewServices.h"

#include "core/K7AppCommands.h"
#include "core/K7AppLog.h"
#include "core/K7AppServices.h"
#include "core/K7StatusBar.h"
#include "devicecomm/ComReport.h"
#include "online/OnlineScreenshots.h"
#include "server/K7LogJobCommands.h"
#include "views/CK7Container.h"
#include "views/CMainFrame.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/CPro2LogOptsDlg.h"
#include "logging/K7AutoObjects.h"

#include <memory>

namespace {

// The channels' status texts reach the status bar (or the wait dialog that holds it). The
// texts arrive finished, so they are posted as they stand, never formatted again.
class CStatusBarComTarget : public IComStatusTarget {
 public:
  void SetStatusBarInfoText(const QString& text, int flag) override {
    PostStatusText(CStatusTextEvent::kInfo, unsigned(flag) & 0xFF, text);
  }
  void StatusBarErrorFlashText(const QString& text, int flag) override {
    PostStatusText(CStatusTextEvent::kError, unsigned(flag) & 0xFF, text);
  }
  void SetStatusBarError(const QString& text, int flag) override {
    PostStatusText(CStatusTextEvent::kError, (unsigned(flag) | kStatusNoFlash) & 0xFF, text);
  }
};

}  // namespace

void RegisterValuesBitmapPainter() {
  // Any process (the server has no windows): the picture is drawn without a widget.
  SetValuesBitmapPainter([](const std::uint8_t* block, std::size_t size, int fontSize) {
    CMessPicture picture;
    if (!picture.LoadSeam(block, size)) return QImage();
    return picture.PaintBitmap(fontSize);
  });
}

void RegisterViewServices() {
  RegisterValuesBitmapPainter();
  RegisterAppLogServices();
  RegisterLogJobCommands();
  RegisterLogOptionsCommand();
  RegisterDeviceTreePane();
  CMeasureWnd::InstallSeamOpener();
  RegisterOnlineScreenshotWindows();
  K7AppServices().createMainFrame = []() -> QWidget* {
    RegisterAppCommands();
    SetComStatusTarget(std::make_shared<CStatusBarComTarget>());
    return new CMainFrame;
  };
}
