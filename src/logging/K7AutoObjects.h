#pragma once
// The automation objects behind the D-Bus paths of CK7ToolModule. Each object answers the
// members of its interface (dbus/org.k7tool.K7Tool.<name>.xml); arguments arrive already
// checked against the member's signature. Results follow the HRESULT rules of the objects:
// S_OK gives the reply, everything else a named D-Bus error (AutoErrorName).
#include "logging/Pro2LogFile.h"

#include <QByteArray>
#include <QDBusObjectPath>
#include <QString>
#include <QVariantList>

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <QImage>

#include <functional>
#include <optional>
#include <vector>

enum class AutoHr {
  kOk,
  kFalse,         // S_FALSE: no value
  kFail,          // E_FAIL
  kInvalidArg,    // E_INVALIDARG
  kPointer,       // E_POINTER (kept for completeness; D-Bus has no null out-pointers)
  kOutOfMemory,   // E_OUTOFMEMORY
  kAccessDenied,  // the caller may not read that path / reach that server
  kLimit,         // the caller holds too many objects
  kClassNotReg,   // REGDB_E_CLASSNOTREG
  kNotImplemented,
};
// "org.k7tool.K7Tool.Error.False" and so on.
QString AutoErrorName(AutoHr hr);

class CAutoObject;
class IAutoContext;
struct AutoReply;
// Work of a call that must not hold up the module's thread (reading a large file): `later`
// runs on a worker of the module's small pool and may give up early when `cancel` becomes
// true (the module stops); the function it returns runs on the module's thread with the
// object, as long as the object lives, and the caller's context, and gives the reply. The
// caller waits for its reply; every other caller goes on being served meanwhile.
using AutoFinish = std::function<AutoReply(CAutoObject&, IAutoContext&)>;
using AutoLater = std::function<AutoFinish(const std::atomic<bool>& cancel)>;

struct AutoReply {
  AutoHr hr = AutoHr::kOk;
  QVariantList out;
  QString text;  // error information
  AutoLater later;  // set: the reply comes from this work (see AutoLater)
  static AutoReply Ok(QVariantList out = {}) { return {AutoHr::kOk, std::move(out), {}, {}}; }
  static AutoReply Err(AutoHr hr, QString text = {}) { return {hr, {}, std::move(text), {}}; }
  static AutoReply Later(AutoLater work) { return {AutoHr::kOk, {}, {}, std::move(work)}; }
};

class CAutoObject;

// What an object may ask of the module during a call.
class IAutoContext {
 public:
  virtual ~IAutoContext() = default;
  // Hands a new object to the current caller; an empty path when the caller's cap is reached.
  virtual QDBusObjectPath Adopt(std::unique_ptr<CAutoObject> object) = 0;
  virtual uid_t CallerUid() const = 0;
};

class CAutoObject {
 public:
  virtual ~CAutoObject() = default;
  // The interface name without its prefix ("IK7Log").
  virtual const char* Interface() const = 0;
  virtual AutoReply Call(const QString& member, const QVariantList& args, IAutoContext& ctx) = 0;
};

// Creates an object from a coclass name ("K7Logs"), class name ("CK7Logs"), ProgID
// ("K7Tool.K7Logs", "K7Tool.K7Logs.1") or CLSID ("{5D221EC3-...}", braces and case free).
// Null with kClassNotReg for names no class object serves.
std::unique_ptr<CAutoObject> CreateAutoObject(const QString& name, AutoHr* hr);

// The interface names served, without prefix, in registration order.
const std::vector<const char*>& AutoInterfaceNames();

// ---- helpers shared with the tests ----
namespace k7auto {
// Memory that callers' objects hold (log indexes, messages), counted per uid and in all, so
// that neither one caller nor all together can make the server grow without bound. A charge
// is given back when it is destroyed.
class CMemoryCharge {
 public:
  static constexpr size_t kPerUid = size_t(64) << 20;
  static constexpr size_t kTotal = size_t(256) << 20;
  CMemoryCharge() = default;
  CMemoryCharge(CMemoryCharge&& o) noexcept { *this = std::move(o); }
  CMemoryCharge& operator=(CMemoryCharge&& o) noexcept;
  ~CMemoryCharge() { Release(); }
  // Replaces the charge by `bytes` for `uid`; false (and nothing charged) past a bound.
  bool Take(uid_t uid, size_t bytes);
  void Release();
  static size_t Charged(uid_t uid);

 private:
  uid_t m_uid = 0;
  size_t m_bytes = 0;
};

// Energy per length in J/mm of one sample (0 without the energy channel).
float Energy(uint16_t layout, const std::array<uint8_t, 8>& v);
// Bytes as upper-case hex digits followed by their MD5 as 32 lower-case digits.
QString EncodeBlock(const QByteArray& bytes);
std::optional<QByteArray> DecodeBlock(const QString& text);
// A FILETIME (100 ns since 1601, UTC) as an automation DATE (days since 1899-12-30, the time
// of day as the fraction's magnitude, whole seconds); nullopt past the FILETIME range.
std::optional<double> FileTimeToDate(uint64_t fileTime);

// Read access of a local user to files and folders, from the mode bits of every folder on the
// way. The server's own uid and root may read anything it can.
//
// A caller's path is opened once and the rights are checked on what was opened: the path is
// resolved (links included) to its canonical form, which is then opened one component at a
// time from "/" without following any link, each folder checked for the caller's search right
// on its descriptor, the last component for read (and search) rights. A link swapped in after
// the resolution makes the walk fail instead of reaching another file. The descriptor is kept
// by the caller's object and used for every later read.
class CUserAccess {
 public:
  explicit CUserAccess(uid_t uid);
  bool Unrestricted() const { return m_unrestricted; }
  // need: 4 read, 1 search, 5 both.
  bool Allows(uid_t owner, gid_t group, mode_t mode, int need) const;
  // A read-only descriptor of the regular file (OpenFile) or folder (OpenFolder), or -1 when
  // it cannot be had or the caller may not read it. The caller owns the descriptor.
  int OpenFile(const QString& path) const;
  int OpenFolder(const QString& path) const;
  bool MayReadFile(const QString& path) const;
  bool MayListFolder(const QString& path) const;

 private:
  int OpenChecked(const QString& path, bool folder) const;
  uid_t m_uid;
  std::vector<gid_t> m_groups;
  bool m_unrestricted = false;
};
}  // namespace k7auto

// ---- hooks between the objects and the module ----

// What the module offers an object after adopting it (on the module's thread).
class IAutoHost {
 public:
  virtual ~IAutoHost() = default;
  // A function that runs its argument on the module's thread later. It may be kept and called
  // from any thread, also after the module stopped (then it does nothing).
  virtual std::function<void(std::function<void()>)> Poster() = 0;
  // Hands the queued events of the live log at `path` to its owner (nothing when it is gone).
  virtual void DeliverLive(const QString& path) = 0;
  // Hands `object` to the owner of `ownerPath`; an empty path when that is not possible.
  virtual QDBusObjectPath AdoptFor(const QString& ownerPath, std::unique_ptr<CAutoObject> object) = 0;
  // Frees an object (nothing when it is gone already).
  virtual void Free(const QString& path) = 0;
  // Sends a signal of `path`'s event interface to its owner only.
  virtual void EmitToOwner(const QString& path, const QString& interfaceName, const QString& member,
                           const QVariantList& args) = 0;
  // True while `path` names a live object.
  virtual bool Alive(const QString& path) const = 0;
};

// Objects that need the host after adoption (the live log) override this.
class CAutoHostedObject : public CAutoObject {
 public:
  virtual void Attach(IAutoHost* host, const QString& path) = 0;
};

std::unique_ptr<CAutoObject> MakeLogMsgObject(const QByteArray& data, const QString& from);

// Draws the measured-value diagrams of a seam block (FILETIME, part byte, group byte, the
// 256-byte part record, u32 n, n 8-byte values) at a font size into an image; null when the
// seam has no values. The measured-value view sets it at start-up (this layer cannot reach
// it); without it SaveValuesBitmap is not available. Called on worker threads.
using ValuesBitmapPainter = std::function<QImage(const uint8_t* block, size_t size, int fontSize)>;
void SetValuesBitmapPainter(ValuesBitmapPainter painter);
std::unique_ptr<CAutoObject> MakeLogValueObject(uint16_t layout, const uint8_t* value8, const QString& from);
