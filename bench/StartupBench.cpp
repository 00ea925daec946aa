// Start of K7Tool to its main window shown, beside a bare Qt program that shows an empty
// window (this program started again with --bare-window). Both run on the offscreen platform
// in a fresh hermetic data folder; the time is from starting the process to its end right
// after the window is shown. K7Tool finds its server running (this program holds the
// server's lock, as a running server does), and its window counts as shown once its
// placement is restored, which K7Tool does 250 ms after creating the frame.
//   ./build/bench/StartupBench
#include "core/K7ServerControl.h"
#include "platform/CNamedLock.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

QString g_self;
QString g_k7tool;
QTemporaryDir* g_dir = nullptr;

// The bare program: an empty window, shown, then the end.
int BareWindow(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget w;
  w.resize(800, 600);
  w.show();
  QTimer::singleShot(0, &app, [] {
    std::printf("shown\n");
    QCoreApplication::exit(0);
  });
  return app.exec();
}

double RunOnce(benchmark::State& state, const QString& program, const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("K7TOOL_QUIT_WHEN_SHOWN", "1");
  QTemporaryDir data(g_dir->filePath("run-XXXXXX"));
  env.insert("K7TOOL_DATA", data.path());
  env.insert("K7TOOL_RUNTIME", g_dir->path());
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  p.setProcessEnvironment(env);
  QElapsedTimer t;
  t.start();
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    state.SkipWithError("the program did not show its window");
    return 0;
  }
  const double s = double(t.nsecsElapsed()) / 1e9;
  if (!p.readAllStandardOutput().contains("shown")) state.SkipWithError("no window shown");
  return s;
}

void BM_BareQtWindow(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(RunOnce(state, g_self, {"--bare-window"}));
}

void BM_K7ToolMainWindow(benchmark::State& state) {
  // Held for the whole run: the GUI sees a server and starts none.
  qputenv("K7TOOL_RUNTIME", g_dir->path().toLocal8Bit());
  k7::CNamedLock serverLock(QString::fromLatin1(kServerLockName));
  if (!serverLock.TryLock()) {
    state.SkipWithError("cannot hold the server lock");
    return;
  }
  for (auto _ : state) state.SetIterationTime(RunOnce(state, g_k7tool, {}));
}

BENCHMARK(BM_BareQtWindow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_K7ToolMainWindow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--bare-window") == 0) return BareWindow(argc, argv);
  QCoreApplication app(argc, argv);
  g_self = QCoreApplication::applicationFilePath();
  g_k7tool = QDir(QCoreApplication::applicationDirPath()).filePath("../src/app/K7Tool");
  QTemporaryDir dir;
  g_dir = &dir;
  benchmark::Initialize(&argc, argv);
  std::printf("Process start to window shown, offscreen platform, 10 runs each.\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
