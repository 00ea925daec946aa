#pragma once
// K7Setup: the installer program. Arguments (switches in any case):
//   /Q                quiet: no questions; an earlier installation is replaced
//   /AUTOUPDATE [cmd] update mode: the earlier installation is removed quietly, the new one
//                     goes to the same folder, and "cmd" (one argument, a command line) is
//                     started in the user's session afterwards
//   --prefix DIR      install folder (default: the earlier installation's, else /opt/k7tool)
//   --root DIR        staging root: every file goes below DIR, nothing of this system changes
// Without /Q and /AUTOUPDATE the wizard asks. A process that is not root starts itself again
// through pkexec (not with --root, which needs no rights beyond the folder's).
#include <QStringList>

#include <optional>

namespace k7setup {

struct SetupArguments {
  bool quiet = false;
  bool update = false;
  QString updateCommand;
  QString prefix;
  QString root;
  QString error;  // set when the arguments cannot be used
};
SetupArguments ParseSetupArguments(const QStringList& arguments);  // without the program name

// Runs the same program with the same arguments through pkexec when this process is not root,
// keeping the display so that a wizard can show: nullopt when this process may go on, else
// the exit code to end with.
std::optional<int> ElevateThroughPkexec(const QString& program, const QStringList& arguments);

class CK7SetupApp {
 public:
  // The whole program; its exit code: 0 done, 1 not done or cancelled.
  static int Run(int argc, char** argv);
};

}  // namespace k7setup
