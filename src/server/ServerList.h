#pragma once
// Helpers over lists of K7Tool servers (the GETSERVERS answer plus servers added by hand), shared
// by the server-selection dialog and the automatic-backup dialog.
#include "server/IpcPacket.h"

#include <vector>

// Same server: same port and same address, 127.0.0.1 counting as this PC's server (0xFFFFFFFF).
bool SameServer(const ServerInfo& a, const ServerInfo& b);

// Keeps the first entry of each server in `list`.
void RemoveDuplicates(std::vector<ServerInfo>& list);
// Drops from `other` every entry whose server `list` already holds.
void RemoveDuplicates(const std::vector<ServerInfo>& list, std::vector<ServerInfo>& other);

// The order of server lists: names byte by byte as unsigned 8-bit characters (case-sensitive),
// then the address in host order, then the port. A strict weak ordering, usable with std::sort.
bool CompareServerInfo(const ServerInfo& a, const ServerInfo& b);
