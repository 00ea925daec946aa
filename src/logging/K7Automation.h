#pragma once
// The automation server on D-Bus. While the server runs it owns the name org.k7tool.K7Tool on
// its bus and serves:
//   /org/k7tool/K7Tool            org.k7tool.K7Tool.Module: CreateObject(name) -> object path
//   /org/k7tool/K7Tool/obj/<n>    one automation object: its own interface
//                                 (org.k7tool.K7Tool.IK7Log, ...) and org.k7tool.K7Tool.Object
//                                 (Release)
// An object belongs to the caller (unique bus name) that created it or received it; only that
// caller may call it. It is freed on Release or when the caller leaves the bus. Each caller
// (bus connection) holds at most kMaxObjectsPerCaller objects, all the connections of one uid
// together kMaxObjectsPerUid, and all callers kMaxObjects. Calls that read large files run
// on a pool of kWorkers threads, at most kLaterPerUid of one uid at a time; their callers
// wait for their replies, everybody else is served meanwhile.
//
// The bus: $K7TOOL_DBUS_ADDRESS (or the server's --dbus-address) when given, else the system
// bus when the server runs as the system service (root), else the session bus.
//
// All calls run on the module's own thread, one at a time; the live-log handlers hand their
// events over through a bounded queue, so a slow client never holds up logging.
#include <QString>

#include <functional>
#include <memory>

class CK7ToolModule {
 public:
  static constexpr const char* kServiceName = "org.k7tool.K7Tool";
  static constexpr const char* kRootPath = "/org/k7tool/K7Tool";
  static constexpr const char* kInterfacePrefix = "org.k7tool.K7Tool.";
  static constexpr int kMaxObjectsPerCaller = 4096;
  static constexpr int kMaxObjectsPerUid = 4096;
  static constexpr int kMaxObjects = 16384;
  static constexpr int kWorkers = 2;
  static constexpr int kLaterPerUid = 2;

  CK7ToolModule();
  ~CK7ToolModule();
  CK7ToolModule(const CK7ToolModule&) = delete;
  CK7ToolModule& operator=(const CK7ToolModule&) = delete;

  // Start and stop are queued on the module's thread, in the order of the calls, and return
  // at once; nobody waits for the module. `done` runs on the module's thread afterwards.
  // The start connects to the bus ("" = the default one, see above), registers the objects
  // and takes the name; `owned` tells whether the name is owned.
  void RegisterAutomationServer(const QString& busAddress = QString(), std::function<void(bool owned)> done = {});
  // Gives the name up, frees every object and leaves the bus. Does nothing when not registered.
  void RevokeAutomationServer(std::function<void()> done = {});
  bool IsRegistered() const;
  // Objects alive (all callers).
  int ObjectCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// The bus address the server uses: --dbus-address=<address> on the command line, else
// $K7TOOL_DBUS_ADDRESS, else "" (the default bus).
QString AutomationBusAddress();

// Wraps the server start and stop of the service table: the automation name is owned while
// the server runs. Called once from main() after the server's own start and stop are set.
void InstallK7Automation();
