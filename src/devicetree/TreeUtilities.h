#pragma once
// File and process helpers of the device tree's commands.
#include <QString>

class CFileObject;

// MD5 of the file from its current position to its end, read in blocks of 64 KiB, as 32
// lower-case hex digits. A read error throws the file's CFileException to the caller.
QString GetFileMd5(CFileObject& file);
