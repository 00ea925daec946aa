#pragma once
// Per-port parameter cache: "Cache/K7COM%03d.dat" in the data folder, a ZIP archive with one
// encrypted entry "K7p.dat" holding the ParamImage. Reused at the next synchronisation when the
// controller's identifying header blocks still match.
#include "devicecomm/ParamImage.h"

#include <QString>

#include <memory>

constexpr char kParamCacheEntryName[] = "K7p.dat";

// Path of the cache file of COM port comNumber (1-99): <data folder>/Cache/K7COM001.dat ...
QString ParamCachePath(unsigned comNumber);

// The image stored in the cache file at path, or null when the file is missing, is no archive,
// or its first entry is not encrypted, not exactly ParamImage::kSize bytes, or not readable
// with the cache password.
std::unique_ptr<ParamImage> ReadParamCacheFile(const QString& path);

// Writes image as the cache file at path (through "<path>.tmp", renamed). False on failure.
bool WriteParamCacheFile(const QString& path, const ParamImage& image);
