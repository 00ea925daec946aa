/*
 * Holds the command tables of the main window: shortcuts, text ids, the menu tree, the tool bar
 * and the context menus of the device tree. The menus and the tool bar name a command by its id,
 * and FindCommand leads from an id to its row in Commands(), where the shortcuts of Accelerators()
 * have been merged in. Context menus are put together from shared blocks whose rows can carry a
 * bit mask of port kinds. Apart from the shortcut list, the tables are built on first use and then
 * stay unchanged, so references and pointers into them remain valid.
 */
#include "views/MainFrameCommands.h"

#include "core/K7Strings.h"
#include "devicecomm/ComProtocolKind.h"

namespace mainframe {

namespace {
// Lets a lone key such as Qt::Key_F5 and a combination such as Qt::CTRL | Qt::Key_C be written
// alike, as both convert to QKeyCombination.
QKeySequence K(QKeyCombination combined) { return QKeySequence(combined); }
}  // namespace

// The order matters where a command has two shortcuts, because Commands() appends them as they
// stand here: kCmdCopy gets Ctrl+C before Ctrl+Insert, but kCmdUndo gets Alt+Backspace before
// Ctrl+Z. The two font shortcuts carry the keypad modifier, so they name the plus and minus of the
// number pad.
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

// A row gives the command id, its text id, the list of shortcuts (left empty here and filled
// below) and, for some, a number that equals the third value of the same command's row in
// ToolBarButtons(); change both together. A text id of 0 marks a command without a text.
const std::vector<Command>& Commands() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t = {
        {kCmdConnect, 65010},
        {kCmdDisconnect, 65011},
        {kCmdReceive, 65012, {}, 7},
        {kCmdSend, 65013, {}, 62},
        {kCmdSaveGraphics, 65014},
        {kCmdImport, 65015},
        {kCmdExport, 65016},
        {kCmdContinuous, 65017, {}, 3},
        {kCmdPrint, 65018, {}, 27},
        {kCmdNewFolder, 65019},
        {kCmdNewK7, 65020},
        {kCmdNewK7x, 65021},
        {kCmdNewMaterial, 65022},
        {kCmdNewGasAlias, 65023},
        {kCmdViewLogs, 65024},
        {kCmdFerloInfo, 65025},
        {kCmdExit, 65026},
        {kCmdUndo, 65027, {}, 1},
        {kCmdRedo, 65028, {}, 14},
        {kCmdApply, 65029, {}, 8},
        {kCmdDelete, 65030, {}, 64},
        {kCmdAutoName, 65031, {}, 0},
        {kCmdCut, 65032, {}, 6},
        {kCmdCopy, 65033, {}, 5},
        {kCmdPaste, 65034, {}, 26},
        {kCmdLanguageFirst, 65035},
        {kCmdMetric, 65036},
        {kCmdImperial, 65037},
        {kCmdFilesAndGroups, 65038},
        {kCmdSeamNumber, 65039},
        {kCmdDeleteAlarms, 65040},
        {kCmdSplitMeasurements, 65041},
        {kCmdSecurity, 65042},
        {kCmdReadOnly, 65043},
        {kCmdAutoBackup, 65044},
        {kCmdToolBar, 65045},
        {kCmdStatusBar, 65046},
        {kCmdFontPlus, 65047, {}, 67},
        {kCmdFontMinus, 65048, {}, 68},
        {kCmdHelpContents, 65049},
        {kCmdHomePage, 65050},
        {kCmdCheckUpdates, 65051},
        {kCmdAbout, 65052},
        {kCmdNewElement, 65053, {}, 9},
        // Reached by accelerators and the tree's context menus.
        {kCmdRefresh, 65066},
        {kCmdRefreshAll, 65067},
        // The tree's context menus only.
        {kCmdBackup, 65060},
        {kCmdRestore, 65061},
        {kCmdFirmwareUpdate, 65062},
        {kCmdSendDataFile, 65063},
        {kCmdMarkUnchanged, 65065},
        {kCmdOffline, 65068},
        {kCmdNetConfig, 65069},
        {kCmdNetworkScan, 65070},
        {kCmdPortK7AmpFast, 65072},
        {kCmdPortK7Amp, 65073},
        {kCmdPortBooster, 65074},
        {kCmdPortNetwork, 65075},
        {kCmdPortRududori2, 65076},
        {kCmdPortAdapter, 65077},
        {kCmdSurveillance, 64100},
        {kCmdSurveillanceConfig, 64101},
        {kCmdDetailedLogging, 64102},
        {kCmdReadOnSeamEnd, 64103},
        {kCmdReadOnAlarm, 64104},
        // Reached by accelerators or the toolbar only.
        {kCmdHelp, 0},
        {kCmdCancel, 0},
    };
    // The search goes on after a match, and a command collects every shortcut listed for it, so
    // kCmdPaste ends with Ctrl+V and Shift+Insert. A shortcut whose id has no row in the table is
    // dropped without notice, so a new accelerator needs a row above as well.
    for (const auto& [key, id] : Accelerators())
      for (Command& c : t)
        if (c.id == id) c.keys << key;
    return t;
  }();
  return table;
}

// The text is loaded at each call and not stored in the table, so building the table does not
// touch the string table.
QString Command::Text() const { return textId ? LoadK7String(textId) : QString(); }

// Returns null for an id without a row, so callers must check. If an id were entered twice, the
// first row would win.
const Command* FindCommand(int id) {
  for (const Command& c : Commands())
    if (c.id == id) return &c;
  return nullptr;
}

// An unknown id and a command without a text both give an empty string; use FindCommand to tell
// them apart.
QString CommandText(int id) {
  const Command* c = FindCommand(id);
  return c ? c->Text() : QString();
}

// Three kinds of entry share MenuItem: a command has its id and no text id, as its text stands in
// Commands(); a separator has id 0; a submenu has id -1 with its own text id, object name and
// entries. Code that walks the tree has to sort out 0 and -1 before it looks up a command.
const std::vector<MenuItem>& MainMenu() {
  auto cmd = [](int id) { return MenuItem{id, 0, {}, {}}; };
  const MenuItem sep{0, 0, {}, {}};
  auto popup = [](unsigned textId, const QString& name, std::vector<MenuItem> items) {
    return MenuItem{-1, textId, std::move(items), name};
  };
  static const std::vector<MenuItem> menu = {
      popup(65000, QStringLiteral("menuFile"),
            {cmd(kCmdConnect), cmd(kCmdDisconnect), sep, cmd(kCmdReceive), cmd(kCmdSend), sep,
             cmd(kCmdSaveGraphics), cmd(kCmdImport), cmd(kCmdExport), sep, cmd(kCmdContinuous), sep,
             cmd(kCmdPrint), sep,
             popup(65001, QStringLiteral("menuNew"),
                   {cmd(kCmdNewFolder), sep, cmd(kCmdNewK7), cmd(kCmdNewK7x), sep,
                    cmd(kCmdNewMaterial), cmd(kCmdNewGasAlias)}),
             sep, cmd(kCmdViewLogs), cmd(kCmdFerloInfo), sep, cmd(kCmdExit)}),
      popup(65002, QStringLiteral("menuEdit"),
            {cmd(kCmdUndo), cmd(kCmdRedo), cmd(kCmdApply), sep, cmd(kCmdDelete), cmd(kCmdAutoName),
             sep, cmd(kCmdCut), cmd(kCmdCopy), cmd(kCmdPaste)}),
      popup(65003, QStringLiteral("menuConfiguration"),
            {popup(65004, QStringLiteral("menuLanguage"), {cmd(kCmdLanguageFirst)}),
             popup(65005, QStringLiteral("menuMeasures"), {cmd(kCmdMetric), cmd(kCmdImperial)}),
             popup(65006, QStringLiteral("menuDisplay"), {cmd(kCmdFilesAndGroups), cmd(kCmdSeamNumber)}),
             sep, cmd(kCmdDeleteAlarms), cmd(kCmdSplitMeasurements), sep, cmd(kCmdSecurity),
             cmd(kCmdReadOnly), cmd(kCmdAutoBackup)}),
      popup(65007, QStringLiteral("menuView"),
            {cmd(kCmdToolBar), cmd(kCmdStatusBar), sep, cmd(kCmdFontPlus), cmd(kCmdFontMinus)}),
      popup(65008, QStringLiteral("menuHelp"),
            {cmd(kCmdHelpContents), sep, cmd(kCmdHomePage), cmd(kCmdCheckUpdates), sep,
             cmd(kCmdAbout)}),
  };
  return menu;
}

// Each button has a text id of its own, apart from the one its command has in Commands():
// kCmdReceive uses 61263 here and 65012 there. Rows of {0, 0, -1} separate the groups.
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

namespace {

// The kind must lie between 0 and 31, since a larger shift is undefined for 32 bits; kind 5 gives
// 0x20. The unsigned 1 keeps bit 31 usable.
constexpr std::uint32_t Bit(int kind) { return std::uint32_t(1) << kind; }
// Asks `has` about every number from 0 to 31 and sets the bit of each one it accepts: a test that
// holds for 1 and 3 gives 2 + 8 = 10. As the masks are constexpr, the test must be too, and it
// must cope with numbers that are no port kind.
constexpr std::uint32_t KindsWhere(bool (*has)(int)) {
  std::uint32_t m = 0;
  for (int k = 0; k < 32; ++k)
    if (has(k)) m |= Bit(k);
  return m;
}
// Controllers that keep a whole image take backup, restore, data file and firmware; a network
// interface's port is a Ferlo port, which takes only the data file.
constexpr std::uint32_t kBackupPorts = KindsWhere(KeepsBank8Block);
// Kept apart from kBackupPorts because these ports get the data file row under another text.
constexpr std::uint32_t kFerloPorts = Bit(kProtoNetwork);
// This kind is in kWatchPorts too, so such a port gets both groups of PortOptionItems().
constexpr std::uint32_t kBoosterPorts = Bit(kProtoBooster);
// Ports that can be watched: a K7 network and a single controller that logs live.
constexpr std::uint32_t kWatchPorts = Bit(kProtoBooster) | Bit(kProtoRududori2Log);

// Appends the blocks in the given order and puts nothing between them, so a block that follows
// another has to bring its own leading separator.
std::vector<ContextItem> Join(std::initializer_list<std::vector<ContextItem>> parts) {
  std::vector<ContextItem> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Starts without a separator because it comes first in a menu or right after one; the two blocks
// below start with one.
std::vector<ContextItem> OnlineItems() {
  return {{kCmdReceive}, {kCmdSend}, {0}, {kCmdRefresh}, {kCmdRefreshAll}, {0}, {kCmdCopy}, {kCmdDelete}, {0},
          {kCmdExport}};
}

// The data file command has two rows, one with the text from Commands() and one with text 65064.
// Their masks must not overlap, or a port would be offered the command twice.
std::vector<ContextItem> PortFileItems() {
  return {{0},
          {kCmdBackup, kBackupPorts},
          {kCmdRestore, kBackupPorts},
          {kCmdSendDataFile, kBackupPorts},
          {kCmdSendDataFile, kFerloPorts, 65064},
          {kCmdFirmwareUpdate, kBackupPorts}};
}

// Each separator carries the mask of the group it heads, so a port that lacks the group gets no
// stray line either. A kProtoBooster port matches all ten rows, a kProtoRududori2Log port only the
// last seven, and a kProtoNetwork port none.
std::vector<ContextItem> PortOptionItems() {
  return {{0, kBoosterPorts},
          {kCmdNetConfig, kBoosterPorts},
          {kCmdNetworkScan, kBoosterPorts},
          {0, kWatchPorts},
          {kCmdSurveillance, kWatchPorts},
          {kCmdSurveillanceConfig, kWatchPorts},
          {0, kWatchPorts},
          {kCmdDetailedLogging, kWatchPorts},
          {kCmdReadOnSeamEnd, kWatchPorts},
          {kCmdReadOnAlarm, kWatchPorts}};
}

}  // namespace

// The lists are returned with their masks unapplied: the caller has to compare each row with the
// bit of the port's kind. The first call builds all nine lists, whichever one it asks for.
const std::vector<ContextItem>& ContextMenu(TreeMenu kind) {
  // kContextHostComPorts here and kContextPopup in the port menu have no row in Commands(), so
  // they need handling of their own before any command lookup.
  static const std::vector<ContextItem> host = {
      {kCmdRefreshAll}, {kCmdOffline}, {0}, {kContextHostComPorts}, {0}, {kCmdConnect}, {kCmdDisconnect}};
  // The port's kind leads the port's own menu.
  static const std::vector<ContextItem> port = Join(
      {{{kContextPopup,
         kAllPortKinds,
         65071,
         {{kCmdPortK7AmpFast}, {kCmdPortK7Amp}, {kCmdPortBooster}, {kCmdPortNetwork}, {kCmdPortRududori2},
          {kCmdPortAdapter}},
         QStringLiteral("menuPortKind")},
        {0}},
       OnlineItems(), PortFileItems(), PortOptionItems()});
  // The port menu without its leading submenu and that submenu's separator.
  static const std::vector<ContextItem> onlineDevice = Join({OnlineItems(), PortFileItems(), PortOptionItems()});
  // Leaves out the file block as well, so backup, restore, data file and firmware are not offered
  // here.
  static const std::vector<ContextItem> online = Join({OnlineItems(), PortOptionItems()});
  // Differs from the part menu below only in the last group, which marks the device as unchanged.
  static const std::vector<ContextItem> device = {{kCmdCopy}, {kCmdCut}, {kCmdPaste},  {kCmdDelete},
                                                  {0},        {kCmdExport}, {kCmdPrint}, {0},
                                                  {kCmdMarkUnchanged}};
  static const std::vector<ContextItem> part = {{kCmdCopy}, {kCmdCut}, {kCmdPaste}, {kCmdDelete}, {0}, {kCmdExport},
                                                {kCmdPrint}};
  // Folders can take a paste but offer neither copy nor cut.
  static const std::vector<ContextItem> deviceFolder = {{kCmdNewFolder}, {0}, {kCmdPaste}, {kCmdDelete}, {0},
                                                        {kCmdExport},    {0}, {kCmdMarkUnchanged}};
  static const std::vector<ContextItem> partFolder = {{kCmdNewFolder}, {0}, {kCmdPaste}, {kCmdDelete}, {0},
                                                      {kCmdExport}};
  static const std::vector<ContextItem> other = {{kCmdPaste}, {kCmdDelete}, {0}, {kCmdExport}};
  // There is no default label, so a compiler can warn when a new TreeMenu value is not handled;
  // until it is, that value gets the `other` menu.
  switch (kind) {
    case TreeMenu::Host: return host;
    case TreeMenu::Port: return port;
    case TreeMenu::OnlineDevice: return onlineDevice;
    case TreeMenu::Online: return online;
    case TreeMenu::Device: return device;
    case TreeMenu::Part: return part;
    case TreeMenu::DeviceFolder: return deviceFolder;
    case TreeMenu::PartFolder: return partFolder;
    case TreeMenu::Other: break;
  }
  return other;
}

}  // namespace mainframe
