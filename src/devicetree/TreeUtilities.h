#pragma once
// File and process helpers of the device tree's commands.
#include <QString>

class CFileObject;

// MD5 of the file from its current position to its end, read in blocks of 64 KiB, as 32
// lower-case hex digits. A read error throws the file's CFileException to the caller.
QString GetFileMd5(CFileObject& file);

// Runs the command line (program and arguments split as a shell would, without a shell) in
// `folder` and waits for its end; its exit code. -1 for an empty command line, a program that
// does not start, a crash, or when the application is told to quit meanwhile (the process is
// then killed). Only timers and non-input events run while it waits.
int RunProcessAndWait(const QString& commandLine, const QString& folder);
