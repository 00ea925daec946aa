#pragma once
// Every command id of the program, in one place: menu items, toolbar buttons, accelerators and
// context menus carry these ids (their QActions are named "cmd_<id>"), and every library that
// attaches a handler or an update rule (core/K7Commands.h) names them from here. Where two
// windows handle the same command they share its id; no other file declares a command number.
// Status prompts use string ids equal to the command id (K7Commands' tips); menu texts are the
// string ids that the command tables name (views/MainFrameCommands.h).

enum K7CommandId : int {
  kCmdCancel = 2,
  kCmdToggleBottomPanel = 1608,  // the container's bottom panel (key only)

  // Language menu: 33001 + i is language i; 33000 is the resources' placeholder item.
  kCmdLanguageFirst = 33000,
  kCmdLanguageLast = 33099,
  // Log jobs of the local server: none, all, and one item per job from kCmdFirstLogJob on.
  kCmdNoLogJobs = 33101,
  kCmdAllLogJobs = 33102,
  kCmdFirstLogJob = 33103,
  kCmdLastLogJob = 33202,

  kCmdConnect = 34000,
  kCmdDisconnect = 34001,
  // The measurement window's print menu: the part, the measured values, or both on one page.
  kCmdPrintPart = 34002,
  kCmdPrintValues = 34003,
  kCmdPrintBoth = 34004,
  kCmdPortAdapter = 34008,        // port kind: device behind the USB-serial adapter
  kCmdSecurity = 34009,
  kCmdFirmwareUpdate = 34010,
  kCmdFilesAndGroups = 34016,
  kCmdSeamNumber = 34017,
  kCmdRepairShop = 34018,
  kCmdAutoBackup = 34019,
  kCmdFontPlus = 34828,
  kCmdFontMinus = 34830,
  kCmdNewMaterial = 34831,
  kCmdNewK7 = 34832,
  kCmdNewK7x = 34833,
  kCmdNewElement = 34834,
  kCmdNewGasAlias = 34838,
  kCmdReceive = 34841,
  kCmdSend = 34842,
  kCmdDelete = 34843,
  kCmdAutoName = 34844,
  kCmdPortBooster = 34851,        // port kind: K7 Booster
  kCmdApply = 34853,
  kCmdDeleteAlarms = 34854,
  kCmdContinuous = 34858,
  kCmdSaveGraphics = 34859,
  kCmdImport = 34860,
  kCmdNetConfig = 34867,
  kCmdSendDataFile = 34868,
  kCmdRestartServer = 34869,      // tray menu
  kCmdMarkUnchanged = 34871,
  kCmdStopServer = 34872,         // tray menu
  kCmdSplitMeasurements = 34873,
  kCmdPortNetwork = 34874,        // port kind: network interface
  kCmdPortK7Amp = 34875,          // port kind: K7 AMP
  kCmdRefresh = 34876,            // rescan the COM port
  kCmdStartGui = 34878,           // tray menu
  kCmdMetric = 34879,
  kCmdImperial = 34880,
  kCmdDetailedLogging = 34881,    // port options
  kCmdHomePage = 34883,
  kCmdBackup = 34884,
  kCmdRestore = 34885,
  kCmdCheckUpdates = 34886,
  kCmdPortK7AmpFast = 34887,      // port kind: K7 AMP that answers fast
  kCmdNetworkScan = 34888,
  kCmdPortRududori2 = 34889,      // port kind: Rududori2 controller
  kCmdReadOnSeamEnd = 34890,      // port options
  kCmdReadOnAlarm = 34891,
  kCmdFerloInfo = 34892,
  kCmdLogOptions = 34895,         // options of the server's logging
  kCmdLogging = 34896,
  kCmdViewLogs = 34897,
  kCmdLogWindow = 34898,
  kCmdRefreshAll = 34899,         // find all K7 devices of the host
  // COM ports of a host: 34900 takes the host off line, 34900 + n is COM n.
  kCmdOffline = 34900,
  kCmdLastCom = 34999,

  kCmdReadOnly = 40001,
  kCmdExport = 40002,
  kCmdPrint = 40003,
  kCmdSurveillance = 40005,
  kCmdSurveillanceConfig = 40006,
  kCmdNewFolder = 40007,

  kCmdCopy = 57634,
  kCmdCut = 57635,
  kCmdPaste = 57637,
  kCmdUndo = 57643,
  kCmdRedo = 57644,
  kCmdAbout = 57664,
  kCmdExit = 57665,
  kCmdHelpContents = 57667,
  kCmdContextHelp = 57669,
  kCmdHelp = 57670,
  kCmdDefaultHelp = 57671,
  kCmdToolBar = 59392,
  kCmdStatusBar = 59393,
};
