#pragma once
// Where K7Tool keeps its files on Linux.
//  program folder: the folder of the running executable (read-only once installed);
//  server's folder: the server's own files ("SYSTEM.ini", "Access.BIN", its caches, log jobs'
//                   default folder); only the server's account writes it;
//  user's folder:   a user's own files (<user>.INI, the GUI's "K7Tool.Log", pools, exports);
//  runtime folder:  instance lock files and the local server socket.
#include <QString>

namespace k7 {

// Folder of the running executable, without a trailing slash.
QString ProgramFolder();

// The user's folder: $K7TOOL_DATA if set; else $XDG_DATA_HOME/k7tool (~/.local/share/k7tool).
// Created on first use with mode 0700.
QString UserDataFolder();

// The server's folder: $K7TOOL_DATA if set; else "DataDir" of <prefix>/etc/k7tool.conf when
// that file is root's alone (the installer makes the folder: owner and group k7tool, mode
// 0750); else the user's folder (a user's own server from the build tree runs as that user).
// Created with mode 0750 when missing.
QString ServerDataFolder();

// The folder of this process's own files: the server's folder in the server process
// (UseServerDataFolder), the user's folder in every other one.
QString DataFolder();
// Called once by the server process before it touches a file.
void UseServerDataFolder(bool server);

// Per-user runtime folder: $K7TOOL_RUNTIME if set; else $XDG_RUNTIME_DIR/k7tool, falling back
// to k7tool-<uid> in the temporary folder ($TMPDIR, /tmp). Created on first use with mode 0700.
// The fallback must be a folder of this user that no one else may enter; otherwise the result
// is empty and nothing that lives there (locks, the local socket) can be had.
QString RuntimeFolder();

// Runtime folder of computer-wide things (the server's instance lock and its local socket):
// $K7TOOL_RUNTIME if set; else /run/k7tool when it exists (the server's systemd unit creates
// it, owner and group k7tool, mode 0750: members enter it, only the server writes it; it is
// removed when the server stops) and this process may enter it; else RuntimeFolder(). The
// per-user folder cannot serve here: a GUI must find the server that systemd started under
// another account.
QString ServerRuntimeFolder();

// The configuration file written by the installer: <prefix>/etc/k7tool.conf, where <prefix>
// is the parent of the program folder's "bin" (or the program folder itself).
QString InstallConfigPath();
// Another path for it, for the tests ("" goes back to the installer's). Set in code only:
// no variable of the environment can point a server at another file.
void SetInstallConfigPath(const QString& path);

// Login name of the calling process's user ("" when it has none).
QString CurrentUserName();

// Host name of this computer ("" when unknown).
QString ComputerName();

}  // namespace k7
