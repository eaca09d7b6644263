// The firing-times file "<base>.<N>.atim": the firings of the final motor
// units, one packed 29-byte little-endian record per firing, no header.
//
//   offset 0  int32    k, the number of the written train (1, 2, ...)
//   offset 4  int32    the firing's initial unit id
//   offset 8  int32    the firing's time (sample at 50 kHz)
//   offset 12 float64  'c': scale (1.0 for a new-template firing, class 2)
//                      'l': line value
//   offset 20 char     'c' for class codes 0, 2, 3, 7 and 8, else 'l'
//   offset 21 float64  'c': acceptance; 'l': certainty
#pragma once

#include <map>
#include <string>

class KnowledgeBase;
class MotorUnitTrain;

// Size of one firing record in the file.
inline constexpr std::size_t ATIM_RECORD_SIZE = 29;

class TimeFileWriter {
public:
    // Takes the kept trains of `kb.unit_trains_` (not removed, at least one
    // firing), ordered by presentation number, and sets STORED_UNIT_COUNT to
    // their number.
    void collect(KnowledgeBase& kb);

    // Writes the collected trains into `path` (an existing file is replaced
    // only once the new one is complete; platform/atomic_output_file.h) in
    // ascending presentation number, equal numbers in the order collected.
    // A train of one or two firings is left out and does not take a number k,
    // although STORED_UNIT_COUNT counts it. Throws FileIOEx, after a line on
    // the standard error stream, when the file cannot be created or fully
    // written.
    void write_atim(const char* path);

    KnowledgeBase* kb_ = nullptr;
    // Presentation number (as a double) to train; a multimap keeps trains of
    // equal number in insertion order.
    std::multimap<double, MotorUnitTrain*> trains_;
};
