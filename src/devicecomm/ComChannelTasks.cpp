// ComChannel: the handlers that move parts, page headers, alarm lists and whole controllers.
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComProtocolKind.h"

#include "core/ByteOrder.h"
#include "core/CDeadline.h"
#include "devicecomm/ComReport.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/DeviceRepair.h"
#include "devicecomm/PartCheck.h"
#include "devicecomm/Pro2LogMessage.h"
#include "partdata/PartRecord.h"

#include <algorithm>
#include <cstring>

namespace {

// Types 0x20 to 0x3F are the 32 slots of a page. kWrite is ORed onto a type, so 0x20 becomes 0xA0,
// and TransferBlock splits the two again.
constexpr unsigned kStatusType = 0x18, kErrorPage0 = 0x19, kErrorPage1 = 0x1A, kSlot0 = 0x20, kWrite = 0x80;
constexpr int kMaxAlarms = 64;

// Every field of `from` but the payload goes into `to`.
void TakeHeader(ComTask& to, const ComTask& from) {
  // The deadline is kept along with the payload, so `to` still has its own TimeOut after the
  // assignment. Both are saved first because the assignment replaces the whole struct.
  QByteArray keep = std::move(to.Payload);
  const uint32_t deadline = to.TimeOut;
  to = from;
  to.Payload = std::move(keep);
  to.TimeOut = deadline;
}

void Fail(ComTask& t, uint8_t result) {
  t.Ok = 0;
  t.Result = result;
  t.Done = 1;
}

// The result points into the task's payload, so the handlers check the payload size before they
// call this.
uint8_t* ImageBlock(ComTask& t, unsigned bank, unsigned page, unsigned slot) {
  return t.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::BlockOffset(bank, page, slot));
}

// Each page has a 32-bit mask in the bank's first page header, with one bit per slot. Page 2, slot
// 5 is bit 0x20 of the value at 159 + 8 = 167.
void SetMaskBit(uint8_t* header0, unsigned page, unsigned slot, bool on) {
  uint8_t* m = header0 + 159 + 4 * page;
  uint32_t v = GetU32(m);
  v = on ? (v | (1u << slot)) : (v & ~(1u << slot));
  PutU32(m, v);
}

}  // namespace

// Looks at the first eight and last eight bytes alone, and these must all hold the same value. The
// 240 bytes between them do not count.
bool IsEmptyK7Block(const uint8_t* b) {
  auto all = [&](uint8_t v) {
    for (int i = 0; i < 8; ++i)
      if (b[i] != v || b[248 + i] != v) return false;
    return true;
  };
  return all(0xFF) || all(0);
}

// Reads the status block for the task's station and learns the device kind.
bool ComChannel::ReadTaskStatus(ComTask& task, uint8_t* status) {
  uint8_t local[256];
  uint8_t* s = status ? status : local;
  // This goes to the port directly and not through TransferTaskBlock, so the task's deadline, Ok,
  // Result and Done stay as they are and the caller must set them on failure.
  if (!m_port->GetStatusBlock(task.Distributor, task.Channel, s)) return false;
  GetDeviceKind(s, &task.Firmware, &task.DeviceType);
  return true;
}

// ---------------------------------------------------------------------------------------------
// One part (0x8004 read, 0x8005 write)

void ComChannel::TaskPart(ComTask& header) {
  // The payload with bank, page and slot is read from the copy, while block and result are worked
  // on in `header` itself. That is why no PutTaskBack follows.
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) || copy.Payload.size() < 3) return Fail(header, 0);
  const unsigned bank = *copy.PayloadAt(ComTaskField::kPartBank);
  const unsigned page = *copy.PayloadAt(ComTaskField::kPartPage);
  const unsigned slot = *copy.PayloadAt(ComTaskField::kPartSlot);
  if (!ReadTaskStatus(header, nullptr)) return Fail(header, 0);
  const bool write = header.Code == kTaskWritePart;
  if (write) {
    // The adapted copy decides only whether the controller can take the part: a refused part
    // is not written at all, any other goes out byte for byte as the user made it (the
    // adaptation would change bytes nobody touched).
    std::array<uint8_t, 256> adapted = header.Block;
    // The mask includes bit 0x1, which TaskWriteK7 leaves out of its own mask 0x10100, so a single
    // part can be refused for a reason that does not stop a whole-controller write.
    const uint32_t flags =
        CheckPartForDevice(adapted.data(), header.Firmware, int(bank), int(page), int(slot), header.DeviceType);
    if (const uint8_t refusal = PartRefusal(flags, 0x10101)) return Fail(header, refusal);
  }
  // On failure TransferTaskBlock has already filled in Ok, Result and Done, so a bare return is
  // enough.
  if (!TransferTaskBlock((kSlot0 + slot) | (write ? kWrite : 0), bank, page, header, header.TimeOut)) return;
  if (!write) {
    // The transfer itself worked, so Ok stays 1 and the Result alone says that the slot holds no
    // part.
    if (IsEmptyK7Block(header.Block.data())) {
      header.Result = uint8_t(ComResult::PartNotValid);
    } else {
      SyncTigKind(header.Block.data());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whole controller read (0x8000)

void ComChannel::TaskReadDevice(ComTask& header) {
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) ||
      copy.Payload.size() < qsizetype(kDeviceTaskSize - ComTask::kHeaderSize))
    return Fail(header, 0);
  // The status block is read straight into its place in the image, so it needs no later copy.
  uint8_t* status = copy.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::kStatusOffset);
  if (!ReadTaskStatus(copy, status)) return Fail(header, 0);
  // TransferTaskBlock moves this deadline on by the time each transfer took, so the time allowed
  // does not shrink with the number of blocks. Time spent between transfers does count.
  uint32_t deadline = header.TimeOut;
  const unsigned banks = (status[150] & 0x02) ? 16 : 1;
  // Status byte 118 is the highest page index, not a count: 0 gives one page, and a value of 5 is
  // held at 3 and gives four.
  const unsigned pages = std::min<unsigned>(status[118], 3) + 1;
  // GetDeviceKind gives firmware 0 when status byte 183 is 0.
  const bool old = copy.Firmware == 0;
  // Progress: the blocks read against the blocks to read. Until every page header is in, the
  // pages not read yet are taken to hold as many parts as the pages read so far.
  const unsigned headers = banks * pages;
  unsigned headersRead = 0, partsKnown = 0, blocksRead = 0;
  const unsigned tail = KeepsBank8Block(m_port->ProtocolKind()) ? 1 : 0;
  auto progress = [&](unsigned type, unsigned bankByte) {
    // The average is rounded up. With 2 headers read and 21 parts known it is (21 + 1) / 2 = 11.
    // For 64 headers the total is then 64 + 21 + 62 * 11 = 767, plus the tail block.
    const unsigned perHeader = headersRead ? (partsKnown + headersRead - 1) / headersRead : 0;
    const unsigned total = headers + partsKnown + (headers - headersRead) * perHeader + tail;
    // The estimate can move as headers arrive, so the value is held at 99 and the loop never
    // announces completion itself.
    const int percent = int(std::min<unsigned>(99, blocksRead * 100 / std::max(1u, total)));
    // With sixteen banks the slot bank bytes start at 64, and taking 64 off gives a running page
    // number. Bank 2, page 1 is byte 73 and is named as page 9.
    Q_EMIT TaskProgress(header.Id, header.Node, percent, BlockName(type, bankByte >= 64 ? bankByte - 64 : bankByte));
  };
  for (unsigned g = 0; g < banks; ++g) {
    for (unsigned c = 0; c < pages; ++c) {
      uint8_t* h = ImageBlock(copy, g, c, 0);
      uint8_t* h0 = ImageBlock(copy, g, 0, 0);
      bool pageEnded = false;
      for (unsigned j = 0; j < 32; ++j) {
        uint8_t* b = ImageBlock(copy, g, c, j);
        // Bytes 96 to 127 of a page header are its slot table, with bit 7 marking a used slot.
        // Slot 0 is exempt because it is the header itself and the table is not there until it has
        // been read.
        if (j > 0 && (pageEnded || !(h[96 + j] & 0x80))) {
          std::memset(b, 0xFF, 256);
          // The page masks of a bank sit in the header of its page 0, which the loop has read
          // before it gets to any slot that can be skipped.
          SetMaskBit(h0, c, j, false);
          continue;
        }
        progress(kSlot0 + j, ComBankByte(kSlot0 + j, g, c, banks == 16));
        // Returning here skips PutTaskBack, so the half-read image is dropped with the copy and
        // the caller gets the state and result alone.
        if (!TransferTaskBlock(kSlot0 + j, g, c, copy, deadline)) {
          TakeHeader(header, copy);
          return;
        }
        ++blocksRead;
        // For slot 0, `b` and `h` are the same address, so this line is what fills the slot table
        // used for the rest of the page.
        std::memcpy(b, copy.Block.data(), 256);
        if (j == 0) {
          // An old controller without the gas table marker keeps no slot bits: every slot
          // counts as used.
          if (old && std::memcmp(h + 21, "9Ar", 3) != 0) std::memset(h + 97, 0xFF, 31);
          ++headersRead;
          // Counted after the table was possibly filled with 0xFF, so a page without slot bits
          // enters the estimate with 31 parts.
          for (unsigned k = 1; k < 32; ++k) partsKnown += (b[96 + k] & 0x80) ? 1 : 0;
          if (g == 0 && c == 0)
            Q_EMIT DeviceHeaderRead(header.Id, header.Node, QByteArray(reinterpret_cast<const char*>(b), 256));
          continue;
        }
        SyncTigKind(b);
        if (old && IsEmptyK7Block(b)) {
          // On an old controller the first empty block ends the page. At j = 5 the 27 entries
          // h[101] to h[127] are cleared, and the remaining slots are then filled with 0xFF
          // without a transfer.
          std::memset(h + 96 + j, 0, 32 - j);
          pageEnded = true;
          continue;
        }
        // The table entry is rebuilt from the part: bit 7 for used, bits 4 to 6 from byte 15, bits
        // 0 to 3 from byte 14. With b[15] = 2 and b[14] = 5 the entry is 0xA5.
        h[96 + j] = uint8_t(0x80 | (b[15] & 0x07) << 4 | (b[14] & 0x0F));
      }
      // Sent after the slot loop, so the header in the page already carries the rebuilt table.
      Q_EMIT DevicePageRead(header.Id, header.Node, int(g), int(c),
                            QByteArray(reinterpret_cast<const char*>(h), 32 * 256));
    }
  }
  if (KeepsBank8Block(m_port->ProtocolKind())) {
    // Page 8 lies outside the range ComBankByte remaps, so the bank byte sent is 8 whether the
    // controller has one bank or sixteen.
    progress(kSlot0, 8);
    if (!TransferTaskBlock(kSlot0, 0, 8, copy, deadline)) {
      TakeHeader(header, copy);
      return;
    }
    std::memcpy(copy.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::kBank8HeaderOffset), copy.Block.data(), 256);
    // The flag records that the image holds this block. TaskWriteK7 writes the block back only
    // when it finds the flag at 1.
    PutU32(copy.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::kBank8FlagOffset), 1);
  }
  auto hs = [&](unsigned c) { return K7HeaderSpan(ImageBlock(copy, 0, c, 0), kK7BlockSize); };
  // This runs once the page headers are in and before the image is stored. The pages already sent
  // by DevicePageRead are separate copies and keep the headers from before this step.
  RepairDeviceBlocks(hs(0), hs(1), hs(2), hs(3), copy.Network, copy.Distributor, copy.Channel);
  copy.Ok = 1;
  copy.Result = 0;
  copy.Done = 1;
  // The image returns to the queue here, because TakeHeader leaves the payload out.
  if (!PutTaskBack(copy)) return Fail(header, 0);
  TakeHeader(header, copy);
}

// ---------------------------------------------------------------------------------------------
// Whole controller write (0x8001)

void ComChannel::TaskWriteK7(ComTask& header) {
  const CTimeLog trace("K7_COM_Thread", 724, "%s (%d): TaskWriteK7()");
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) ||
      copy.Payload.size() < qsizetype(kDeviceTaskSize - ComTask::kHeaderSize))
    return Fail(header, 0);
  uint8_t* status = copy.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::kStatusOffset);
  // This overwrites the status block in the image with that of the connected controller, so the
  // bank and page counts below follow the target and not the device the image was read from.
  if (!ReadTaskStatus(copy, status)) return Fail(header, 0);
  const unsigned banks = (status[150] & 0x02) ? 16 : 1;
  const unsigned highest = std::min<unsigned>(status[118], 3);
  const unsigned pages = highest + 1;

  // Every used part is checked before the first write: a refused part leaves the controller
  // untouched, and Block bytes 0-2 name it (slot, page, bank).
  for (unsigned g = 0; g < banks; ++g) {
    uint8_t* h0 = ImageBlock(copy, g, 0, 0);
    for (unsigned c = 0; c < pages; ++c) {
      const uint8_t* h = ImageBlock(copy, g, c, 0);
      for (unsigned j = 1; j < 32; ++j) {
        if (!(h[96 + j] & 0x80)) {
          // Keeps the page mask in step with the slot table, which is the one that decides here
          // whether a slot is used.
          SetMaskBit(h0, c, j, false);
          continue;
        }
        // The part is converted to the form the controller's firmware takes, but its welding
        // values are not replaced from this PC's material and gas tables (flags 0x1, 0x2):
        // a whole-controller write puts back the parts as they are, it does not re-tune them.
        uint8_t* part = ImageBlock(copy, g, c, j);
        // The check works on a separate array, so its changes reach the image only through the
        // copy below.
        std::array<uint8_t, 256> adapted;
        std::memcpy(adapted.data(), part, 256);
        const uint32_t flags =
            CheckPartForDevice(adapted.data(), copy.Firmware, int(g), int(c), int(j), copy.DeviceType);
        // Only these four flags put the checked form into the image. With any other result the
        // image keeps its own bytes.
        if (flags & (0x4 | 0x8 | 0x400 | 0x1000)) {
          std::memcpy(part, adapted.data(), 256);
          SetMaskBit(h0, c, j, true);
        }
        if (const uint8_t refusal = PartRefusal(flags, 0x10100)) {
          // The function returns without PutTaskBack, so conversions made to earlier parts are
          // dropped with the copy.
          Fail(copy, refusal);
          copy.Block.fill(0);
          copy.Block[0] = uint8_t(j);
          copy.Block[1] = uint8_t(c);
          copy.Block[2] = uint8_t(g);
          TakeHeader(header, copy);
          return;
        }
      }
    }
  }

  uint32_t deadline = header.TimeOut;
  const bool old = copy.Firmware == 0;
  // A write that fails half-way names the block it stopped at in Block bytes 0-2 (slot, page,
  // bank); the blocks before it are on the controller.
  auto failedAt = [&](unsigned j, unsigned c, unsigned g) {
    const uint8_t ok = copy.Ok, result = copy.Result;
    copy.Block.fill(0);
    copy.Block[0] = uint8_t(j);
    copy.Block[1] = uint8_t(c);
    copy.Block[2] = uint8_t(g);
    copy.Ok = ok;
    copy.Result = result;
    copy.Done = 1;
    TakeHeader(header, copy);
  };
  for (unsigned g = 0; g < banks; ++g) {
    // Runs over all four pages the image has room for. Pages the controller lacks are zeroed in
    // the image and not sent.
    for (unsigned c = 0; c < 4; ++c) {
      if (c >= pages) {
        std::memset(ImageBlock(copy, g, c, 0), 0, 32 * 256);
        continue;
      }
      const uint8_t* h = ImageBlock(copy, g, c, 0);
      for (unsigned j = 0; j < 32; ++j) {
        uint8_t* b = ImageBlock(copy, g, c, j);
        // Slot 0 is the page header, so each page's header goes out before its parts.
        const bool used = j == 0 || (h[96 + j] & 0x80);
        // A newer controller learns from the header that a slot is unused. An old one gets a block
        // of 0xFF, since an empty block is what marks the end of a page when TaskReadDevice reads
        // it back.
        if (!used && !old) continue;
        if (used) std::memcpy(copy.Block.data(), b, 256);
        else copy.Block.fill(0xFF);
        if (!TransferTaskBlock((kSlot0 + j) | kWrite, g, c, copy, deadline)) return failedAt(j, c, g);
        if (used) {
          // TransferBlock is given a writable block and can change a page header in it, so the
          // image takes over what was really sent.
          std::memcpy(b, copy.Block.data(), 256);
          if (j > 0) SyncTigKind(b);
        }
      }
    }
  }
  if (KeepsBank8Block(m_port->ProtocolKind()) &&
      GetU32(copy.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::kBank8FlagOffset)) == 1) {
    std::memcpy(copy.Block.data(), copy.PayloadAt(ComTaskField::kDeviceImage + DeviceImage::kBank8HeaderOffset), 256);
    // The page position reported on failure is 8, which sets this block apart from the ordinary
    // pages 0 to 3.
    if (!TransferTaskBlock(kSlot0 | kWrite, 0, 8, copy, deadline)) return failedAt(0, 8, 0);
  }
  copy.Ok = 1;
  copy.Result = 0;
  copy.Done = 1;
  if (!PutTaskBack(copy)) return Fail(header, 0);
  TakeHeader(header, copy);
}

// ---------------------------------------------------------------------------------------------
// Page headers (0x8003)

void ComChannel::TaskWriteBlockTable(ComTask& header) {
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) || copy.Payload.size() < qsizetype(kBlockTableTaskSize - ComTask::kHeaderSize))
    return Fail(header, 0);
  uint8_t status[256];
  if (!ReadTaskStatus(copy, status)) return Fail(header, 0);
  uint32_t deadline = header.TimeOut;
  const unsigned banks = (status[150] & 0x02) ? 16 : 1;
  const unsigned pages = std::min<unsigned>(status[118], 3) + 1;
  // Without a mask behind the table all bits stay set and the header of each existing page is
  // written.
  uint64_t records = ~uint64_t(0);
  const qsizetype maskAt = qsizetype(kBlockTableTaskSize - ComTask::kHeaderSize);
  if (copy.Payload.size() >= maskAt + 8) {
    records = 0;
    // The mask is put together with the lowest byte first.
    for (int i = 0; i < 8; ++i) records |= uint64_t(uint8_t(copy.Payload[maskAt + i])) << (8 * i);
  }
  for (unsigned g = 0; g < banks; ++g) {
    for (unsigned c = 0; c < pages; ++c) {
      // There is one bit per page, four to a bank, so 16 banks fill the 64 bits. Bank 3, page 2 is
      // bit 14.
      if (!(records >> (g * 4 + c) & 1)) continue;
      // The table holds 1024 bytes for each bank, also when the controller has fewer pages. Bank
      // 3, page 2 starts at 3072 + 512 = 3584.
      std::memcpy(copy.Block.data(), copy.PayloadAt(ComTaskField::kBlockTable + g * 1024 + c * 256), 256);
      // Headers sent before a failure stay on the controller, as nothing here takes them back.
      if (!TransferTaskBlock(kSlot0 | kWrite, g, c, copy, deadline)) {
        TakeHeader(header, copy);
        return;
      }
    }
  }
  copy.Ok = 1;
  copy.Done = 1;
  if (!PutTaskBack(copy)) return Fail(header, 0);
  TakeHeader(header, copy);
}

// ---------------------------------------------------------------------------------------------
// Alarm pages (0x8006)

void ComChannel::TaskReadAlarms(ComTask& header) {
  ComTask copy;
  if (!GetTaskCopy(header.Id, &copy) || copy.Payload.size() < qsizetype(kAlarmTaskSize - ComTask::kHeaderSize))
    return Fail(header, 0);
  // Taken before the transfers, as the reference that the controller's relative alarm times are
  // added to.
  const uint64_t now = FileTimeNow();
  uint32_t deadline = header.TimeOut;
  auto failed = [&] {
    copy.Done = 1;
    TakeHeader(header, copy);
  };
  if (!TransferTaskBlock(kStatusType, 0, 0, copy, deadline)) return failed();
  // Saved because each later transfer overwrites Block, and the status is needed again for the
  // times, the delete and the result.
  std::array<uint8_t, 256> status = copy.Block;
  GetDeviceKind(status.data(), &copy.Firmware, &copy.DeviceType);
  if (!TransferTaskBlock(kErrorPage0, 0, 0, copy, deadline)) return failed();
  std::array<uint32_t, kMaxAlarms> codes{};
  int count = 0;
  // 64 codes of four bytes fill the block exactly. A code of 0 ends the list early.
  for (; count < kMaxAlarms; ++count) {
    codes[count] = GetU32(copy.Block.data() + 4 * count);
    if (codes[count] == 0) break;
  }
  std::array<uint64_t, kMaxAlarms> times{};
  // Below 100 the second error page is not read. The alarms take the current time, and bits 5 to 7
  // of each code come from status byte 115: a value of 2 gives 0x40.
  if (status[183] < 100) {
    for (int i = 0; i < count; ++i) {
      times[i] = now;
      codes[i] = (codes[i] & ~0xE0u) | (uint32_t(status[115] << 5) & 0xE0u);
    }
  } else if (count > 0) {
    if (!TransferTaskBlock(kErrorPage1, 0, 0, copy, deadline)) return failed();
    const uint32_t clock = GetU32(status.data() + 184);
    for (int i = 0; i < count; ++i) {
      // The signed 32-bit difference stays right when the controller's clock wraps. A stamp of
      // 1000 against a clock of 1060 gives -60, which moves the time back by 600,000,000 units.
      const int64_t delta = int64_t(int32_t(GetU32(copy.Block.data() + 4 * i) - clock));
      const int64_t t = int64_t(now) + delta * 10000000;
      times[i] = t == 0 ? now : uint64_t(t);
    }
  }
  PutU32(copy.PayloadAt(ComTaskField::kAlarmCount), uint32_t(count));
  for (int i = 0; i < count; ++i) {
    // An entry is twelve bytes: the time in the first eight, the code in the last four.
    uint8_t* e = copy.PayloadAt(ComTaskField::kAlarmList + 12 * i);
    PutU64(e, times[i]);
    PutU32(e + 8, codes[i]);
  }
  // Block holds an error page at this point, but the receiver is to find the status block in it.
  copy.Block = status;
  copy.Ok = 1;
  copy.Result = 0;
  copy.Done = 1;
  if (copy.Notify) {
    // The list is delivered before the controller's history is deleted, so a failed or
    // interrupted delete never loses alarms.
    Q_EMIT TaskDone(copy);
    const bool erase = GetU32(copy.PayloadAt(ComTaskField::kAlarmDelete)) != 0 && count > 0;
    if (erase) {
      std::array<uint8_t, 256> s = status;
      // Set in a second copy, so the status handed back to the caller does not carry the delete
      // request.
      s[193] = 1;
      copy.Block = s;
      bool erased = TransferTaskBlock(kStatusType | kWrite, 0, 0, copy, deadline);
      // On this protocol both error pages are also overwritten with zeros. Their results are
      // dropped, so `erased` speaks for the status write alone.
      if (erased && m_port->ProtocolKind() == kProtoNetwork) {
        copy.Block.fill(0);
        (void)TransferTaskBlock(kErrorPage0 | kWrite, 0, 0, copy, deadline);
        copy.Block.fill(0);
        (void)TransferTaskBlock(kErrorPage1 | kWrite, 0, 0, copy, deadline);
      }
      if (!erased) ReportError(1, ComResultText(m_port->LastResult()));
      // The alarms have been delivered, so a failed delete is shown as a text and the task still
      // ends as successful.
      copy.Block = status;
      copy.Ok = 1;
      copy.Result = 0;
    }
    // TaskDone has been sent for this task above, so the flag is cleared before the task goes back
    // and is completed.
    copy.Notify = false;
    PutTaskBack(copy);
    CompleteTask(copy.Id);
    TakeHeader(header, copy);
    return;
  }
  if (!PutTaskBack(copy)) return Fail(header, 0);
  TakeHeader(header, copy);
}
