/*
 * Keeps user-visible wording apart from the program logic, as constants with no code that runs.
 * Being inline, each text is one shared object however many sources include the header. The
 * markers %1 and %2 are places for values in the style of QString::arg, so a reworded text must
 * keep them. An "&" in a label marks the next letter as its keyboard shortcut in Qt.
 */
#pragma once
// The texts of K7Setup and K7Remove (English).
namespace k7setup::texts {

inline constexpr char kSetupCaption[] = "K7 Setup";
inline constexpr char kRemoveCaption[] = "K7 Tool - Uninstall";
inline constexpr char kDisplayName[] = "K7 Tool %1";  // product version

// The trailing numbers are not unique across this header: 115 and 116 each stand here and again in
// the K7Remove group, so they cannot serve as a key on their own.
inline constexpr char kNoDiskSpace[] = "ERROR: Insufficient disk space on the disk!";          // 115
inline constexpr char kCouldNotRemove[] = "ERROR: Could not remove K7Tool!";                    // 116
inline constexpr char kNeedAdmin[] = "You need administrative rights!";

inline constexpr char kWelcomeTitle[] = "K7 Setup - Welcome";
// The compiler joins the adjacent pieces without adding anything, so a piece that ends in the
// middle of a sentence needs its own blank at the end.
inline constexpr char kWelcomeText[] =
    "This program installs K7Tool %1 on this computer, updates an earlier installation or "
    "removes it.\n\nK7Tool sets up, backs up and monitors the maker's welding controllers from "
    "a PC.\n\nChoose Cancel to leave K7Setup now, or Next> to go on.";
inline constexpr char kReplaceTitle[] = "K7 Setup - Replace/Remove?";
// Forms one sentence with the two radio labels below, which is why it ends in "either:" and the
// first label in "or". Reword the three together.
inline constexpr char kReplaceInstalled[] = "The version number of your installed K7Tool is %1.\n\nYou can now either:";
// The shortcut is "p" because the other label of the pair already uses "R".
inline constexpr char kReplaceRadio[] = "Re&place K7Tool with version %1 from this package or";
inline constexpr char kRemoveRadio[] = "&Remove K7Tool from your PC.";
inline constexpr char kSelectDirTitle[] = "K7 Setup - Select installation Directory";
// The sentence goes on in kSelectDirNext, hence the comma at the end.
inline constexpr char kSelectDirText[] = "K7Setup installs K7Tool into this folder. Type another folder or choose one with \"...\",";
inline constexpr char kSelectDirNext[] = "and then choose Next to continue.";
// The order of the values matters: needed space first, then available space. 200 and 5000 give
// "Disk Space: 200 MB needed; 5000 MB available".
inline constexpr char kDiskSpace[] = "Disk Space: %1 MB needed; %2 MB available";
inline constexpr char kBrowseTitle[] = "Select the installation folder";
inline constexpr char kCopyTitle[] = "K7 Setup - File Copy Progress";
inline constexpr char kCopyText[] = "K7Setup copies the files and sets up the K7Tool server.";
inline constexpr char kDoneTitle[] = "K7 Setup - Done";
// The service name is plain text here, so renaming the service means changing this string as well.
inline constexpr char kDoneText[] =
    "K7Tool has been installed successfully. Start it from the applications menu; the server "
    "runs as the service k7tool-server.\n\nThe manuals need a PDF reader.";
inline constexpr char kFailedText[] = "The installation failed:";
inline constexpr char kPartialText[] =
    "What was installed can be removed again with K7Remove (or by starting K7Setup once more).";
inline constexpr char kRemovedText[] = "K7Tool has been removed from this computer.";

// K7Remove
inline constexpr char kRemoveQuestionTitle[] = "What Uninstall option do you want?";  // 105
inline constexpr char kRemoveQuestionSub[] =
    "K7Remove has the ability to remove K7Tool from your System leaving all K7 Data on Disk or to remove all files.";  // 106
// Describes the same two choices as kKeepDataRadio and kRemoveAllRadio; a change to one of the
// three should be checked against the others.
inline constexpr char kRemoveText[] =
    "You've choosen to remove K7Tool from your PC system.\nK7Remove can either remove the "
    "Application files preserving all Data and Settings or remove the whole program folder of K7Tool.";  // 1096
inline constexpr char kKeepDataRadio[] = "&Remove K7Tool, preserve Data.";   // 1004
inline constexpr char kRemoveAllRadio[] = "&Remove K7Tool, and all Files.";  // 1005
inline constexpr char kCloseFirst[] = "Close K7Tool and the K7Server before running K7Remove!";  // 107
// The line break puts the inserted value on a line of its own.
inline constexpr char kPleaseWait[] = "Please be patient until K7Remove has completed all operations:\n%1";  // 109
inline constexpr char kClosingTool[] = "Closing K7Tool.";                              // 110
inline constexpr char kRemovingService[] = "Removing K7Tool service";                   // 111
inline constexpr char kStoppingService[] = "Stopping K7Tool service";                   // 112
inline constexpr char kDeletingService[] = "Deleting K7Tool service";                   // 113
inline constexpr char kWaitingService[] = "Waiting for K7Tool service to shut down";    // 114
inline constexpr char kRemovingLink[] = "Removing link %1";                             // 115
// "Registry" follows the wording of the log tags, where [DEL_REGVAL] stands for one value of the
// uninstall manifest and [DEL_REGKEY] for the manifest itself.
inline constexpr char kRemovingValue[] = "Removing registry value %1";                  // 116
inline constexpr char kRemovingFolder[] = "Removing folder %1";                         // 117
inline constexpr char kRemovingKey[] = "Removing regitry key %1";                       // 118

}  // namespace k7setup::texts
