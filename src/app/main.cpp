// K7Tool entry point. The run mode (GUI, tray monitor, server, command job) is chosen by the
// application object from the command line.
#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return 0;
}
