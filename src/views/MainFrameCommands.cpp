#include "views/MainFrameCommands.h"

namespace mainframe {

namespace {
QKeySequence K(QKeyCombination combined) { return QKeySequence(combined); }
}  // namespace

std::vector<std::pair<QKeySequence, int>> Accelerators() {
  // Accelerator table 1000.
  return {
      {K(Qt::ALT | Qt::Key_0), kCmdNewK7},
      {K(Qt::ALT | Qt::Key_1), kCmdNewK7x},
      {K(Qt::ALT | Qt::Key_9), kCmdNewMaterial},
      {K(Qt::CTRL | Qt::Key_C), kCmdCopy},
      {K(Qt::CTRL | Qt::ALT | Qt::Key_C), kCmdConnect},
      {K(Qt::CTRL | Qt::ALT | Qt::Key_D), kCmdDisconnect},
      {K(Qt::CTRL | Qt::Key_E), kCmdExport},
      {K(Qt::CTRL | Qt::Key_I), kCmdImport},
      {K(Qt::CTRL | Qt::Key_M), kCmdContinuous},
      {K(Qt::CTRL | Qt::Key_P), kCmdPrint},
      {K(Qt::CTRL | Qt::Key_R), kCmdReceive},
      {K(Qt::CTRL | Qt::Key_S), kCmdSend},
      {K(Qt::CTRL | Qt::Key_V), kCmdPaste},
      {K(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Plus)), kCmdFontPlus},
      {K(Qt::ALT | Qt::Key_Backspace), kCmdUndo},
      {K(Qt::ALT | Qt::SHIFT | Qt::Key_Backspace), kCmdRedo},
      {K(Qt::SHIFT | Qt::Key_Delete), kCmdCut},
      {K(Qt::CTRL | Qt::Key_F1), kCmdHelp},
      {K(Qt::Key_F12), kCmdSaveGraphics},
      {K(Qt::Key_F5), kCmdRefresh},
      {K(Qt::SHIFT | Qt::Key_F5), kCmdRefreshAll},
      {K(Qt::Key_Insert), kCmdNewFolder},
      {K(Qt::CTRL | Qt::Key_Insert), kCmdCopy},
      {K(Qt::SHIFT | Qt::Key_Insert), kCmdPaste},
      {K(QKeyCombination(Qt::ControlModifier | Qt::KeypadModifier, Qt::Key_Minus)), kCmdFontMinus},
      {K(Qt::CTRL | Qt::Key_X), kCmdCut},
      {K(Qt::CTRL | Qt::Key_Y), kCmdRedo},
      {K(Qt::CTRL | Qt::Key_Z), kCmdUndo},
  };
}

const std::vector<Command>& Commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t = {
        {kCmdConnect, QStringLiteral("&Connect...\tCtrl+Alt+C")},
        {kCmdDisconnect, QStringLiteral("&Disconnect\tCtrl+Alt+D")},
        {kCmdReceive, QStringLiteral("&Receive from K7\tCtrl+R"), {}, 7},
        {kCmdSend, QStringLiteral("&Send to K7\tCtrl+S"), {}, 62},
        {kCmdSaveGraphics, QStringLiteral("S&ave as graphics file\tF12")},
        {kCmdImport, QStringLiteral("&Import...\tCtrl+I")},
        {kCmdExport, QStringLiteral("&Export...\tCtrl+E")},
        {kCmdContinuous, QStringLiteral("&Continuous Measuring\tCtrl+M"), {}, 3},
        {kCmdPrint, QStringLiteral("&Print...\tCtrl+P"), {}, 27},
        {kCmdNewFolder, QStringLiteral("&Folder\tINS")},
        {kCmdNewK7, QStringLiteral("&K7\tALT+0")},
        {kCmdNewK7x, QStringLiteral("&K7x\tALT+1")},
        {kCmdNewMaterial, QStringLiteral("Ma&terial\tALT+9")},
        {kCmdNewGasAlias, QStringLiteral("&GAS-Alias")},
        {kCmdViewLogs, QStringLiteral("View Log files...")},
        {kCmdFerloInfo, QStringLiteral("View FERLO file info...")},
        {kCmdExit, QStringLiteral("E&xit\tALT+F4")},
        {kCmdUndo, QStringLiteral("&Undo\tCtrl+Z"), {}, 1},
        {kCmdRedo, QStringLiteral("&Redo\tCtrl+Y"), {}, 14},
        {kCmdApply, QStringLiteral("&Apply"), {}, 8},
        {kCmdDelete, QStringLiteral("&Delete\tDel"), {}, 64},
        {kCmdAutoName, QStringLiteral("A&uto name"), {}, 0},
        {kCmdCut, QStringLiteral("Cu&t\tCtrl+X"), {}, 6},
        {kCmdCopy, QStringLiteral("&Copy\tCtrl+C"), {}, 5},
        {kCmdPaste, QStringLiteral("&Paste\tCtrl+V"), {}, 26},
        {kCmdLanguageFirst, QStringLiteral("&English")},
        {kCmdMetric, QStringLiteral("Metric")},
        {kCmdImperial, QStringLiteral("English")},
        {kCmdFilesAndGroups, QStringLiteral("Files and Groups")},
        {kCmdSeamNumber, QStringLiteral("Seam Number")},
        {kCmdDeleteAlarms, QStringLiteral("&Delete alarms")},
        {kCmdSplitMeasurements, QStringLiteral("&Split measurement data")},
        {kCmdSecurity, QStringLiteral("Security...")},
        {kCmdReadOnly, QStringLiteral("&Read Only")},
        {kCmdAutoBackup, QStringLiteral("&Automatic backup")},
        {kCmdToolBar, QStringLiteral("&Tool bar")},
        {kCmdStatusBar, QStringLiteral("S&tatus bar")},
        {kCmdFontPlus, QStringLiteral("Font size&+\tCTRL+\"+\""), {}, 67},
        {kCmdFontMinus, QStringLiteral("Font size&-\tCTRL-\"-\""), {}, 68},
        {kCmdHelpContents, QStringLiteral("&Help contents")},
        {kCmdHomePage, QStringLiteral("K7Tool home &page")},
        {kCmdCheckUpdates, QStringLiteral("Check for &updates")},
        {kCmdAbout, QStringLiteral("&About...")},
        {kCmdNewElement, QStringLiteral("New element"), {}, 9},
        // The file commands of a port's context menu.
        {kCmdBackup, QStringLiteral("K7p backup...")},
        {kCmdRestore, QStringLiteral("K7p restore...")},
        {kCmdFirmwareUpdate, QStringLiteral("Update D7ar Firmware...")},
        {kCmdSendDataFile, QStringLiteral("Send K7p data file...")},
        // The context menu of a controller or a folder of controllers.
        {kCmdMarkUnchanged, QStringLiteral("Mark Subitems Unchanged")},
        // Reached by accelerators or the toolbar only.
        {kCmdRefresh, QString()},
        {kCmdRefreshAll, QString()},
        {kCmdHelp, QString()},
        {kCmdCancel, QString()},
    };
    for (const auto& [key, id] : Accelerators())
      for (Command& c : t)
        if (c.id == id) c.keys << key;
    return t;
  }();
  return table;
}

const Command* FindCommand(int id) {
  for (const Command& c : Commands())
    if (c.id == id) return &c;
  return nullptr;
}

const std::vector<MenuItem>& MainMenu() {
  auto cmd = [](int id) { return MenuItem{id, {}, {}, {}}; };
  const MenuItem sep{0, {}, {}, {}};
  auto popup = [](const QString& text, const QString& name, std::vector<MenuItem> items) {
    return MenuItem{-1, text, std::move(items), name};
  };
  static const std::vector<MenuItem> menu = {
      popup(QStringLiteral("&File"), QStringLiteral("menuFile"),
            {cmd(kCmdConnect), cmd(kCmdDisconnect), sep, cmd(kCmdReceive), cmd(kCmdSend), sep,
             cmd(kCmdSaveGraphics), cmd(kCmdImport), cmd(kCmdExport), sep, cmd(kCmdContinuous), sep,
             cmd(kCmdPrint), sep,
             popup(QStringLiteral("&New"), QStringLiteral("menuNew"),
                   {cmd(kCmdNewFolder), sep, cmd(kCmdNewK7), cmd(kCmdNewK7x), sep,
                    cmd(kCmdNewMaterial), cmd(kCmdNewGasAlias)}),
             sep, cmd(kCmdViewLogs), cmd(kCmdFerloInfo), sep, cmd(kCmdExit)}),
      popup(QStringLiteral("&Edit"), QStringLiteral("menuEdit"),
            {cmd(kCmdUndo), cmd(kCmdRedo), cmd(kCmdApply), sep, cmd(kCmdDelete), cmd(kCmdAutoName),
             sep, cmd(kCmdCut), cmd(kCmdCopy), cmd(kCmdPaste)}),
      popup(QStringLiteral("&Configuration"), QStringLiteral("menuConfiguration"),
            {popup(QStringLiteral("&Language"), QStringLiteral("menuLanguage"),
                   {cmd(kCmdLanguageFirst)}),
             popup(QStringLiteral("Measures"), QStringLiteral("menuMeasures"),
                   {cmd(kCmdMetric), cmd(kCmdImperial)}),
             popup(QStringLiteral("Group/File Display"), QStringLiteral("menuDisplay"),
                   {cmd(kCmdFilesAndGroups), cmd(kCmdSeamNumber)}),
             sep, cmd(kCmdDeleteAlarms), cmd(kCmdSplitMeasurements), sep, cmd(kCmdSecurity),
             cmd(kCmdReadOnly), cmd(kCmdAutoBackup)}),
      popup(QStringLiteral("&View"), QStringLiteral("menuView"),
            {cmd(kCmdToolBar), cmd(kCmdStatusBar), sep, cmd(kCmdFontPlus), cmd(kCmdFontMinus)}),
      popup(QStringLiteral("&?"), QStringLiteral("menuHelp"),
            {cmd(kCmdHelpContents), sep, cmd(kCmdHomePage), cmd(kCmdCheckUpdates), sep,
             cmd(kCmdAbout)}),
  };
  return menu;
}

const std::vector<ToolButton>& ToolBarButtons() {
  static const std::vector<ToolButton> buttons = {
      {kCmdReceive, 61263, 7},      {kCmdSend, 61264, 62},       {0, 0, -1},
      {kCmdPrint, 61276, 27},       {0, 0, -1},                  {kCmdCopy, 61277, 5},
      {kCmdCut, 61278, 6},          {kCmdPaste, 61279, 26},      {kCmdDelete, 61268, 64},
      {kCmdNewElement, 61265, 9},   {0, 0, -1},                  {kCmdUndo, 61267, 1},
      {kCmdRedo, 61266, 14},        {0, 0, -1},                  {kCmdAutoName, 61269, 0},
      {0, 0, -1},                   {kCmdFontPlus, 61270, 67},   {kCmdFontMinus, 61271, 68},
      {0, 0, -1},                   {kCmdApply, 61273, 8},       {0, 0, -1},
      {kCmdContinuous, 61275, 3},
  };
  return buttons;
}

}  // namespace mainframe
