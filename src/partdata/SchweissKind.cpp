// Kind changes of a loaded part (the process and TIG-process lists of the editor).
#include "partdata/SchweissDaten.h"

bool SchweissDaten::ChangeKind(int kind) {
  if (!IsPartKind(m_kind) || !IsPartKind(kind)) return false;
  m_record.SetU8(kOffKind, uint8_t(kind));
  // Byte 39 carries the TIG kind too; set it first so that the kind rule keeps the new kind.
  const uint8_t b39 = m_record.U8(kOffFlags39);
  if (kind == kKindTigDc) m_record.SetU8(kOffFlags39, b39 & 0x6F);
  if (kind == kKindTigPuls) m_record.SetU8(kOffFlags39, uint8_t((b39 & 0x7F) | 0x10));
  if (kind == kKindTigAc) m_record.SetU8(kOffFlags39, uint8_t((b39 & 0x6F) | 0x80));
  SyncTigKind(m_record);
  m_kind = m_record.Kind();
  LoadRows();
  ResetCellStates();
  return true;
}
