#pragma once
// Seams like a pulsed MIG seam at 20 ms samples (start ramp, a rippling main step, a crater
// fill, a short end; gas and water events, a few short alarms and a motor pulse), for the
// screenshots, the benchmarks and the tests of the measurement window.
#include <QByteArray>

#include <cstdint>
#include <vector>

// One seam block of `samples` samples, recorded at `fileTime`, for part `part` of group 1.
QByteArray SampleSeamBlock(int samples, std::uint64_t fileTime, int part);
// A measurement list of one seam per entry of `sampleCounts`, a minute apart.
QByteArray SampleMeasureList(const std::vector<int>& sampleCounts);
