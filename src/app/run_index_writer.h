// The run index file "<base>.<N>.obr": 11290 little-endian bytes that name
// the files of a run.
//
//   offset 0      "OMBR"
//   offset 4      u8 3, u8 0
//   offset 6      u32 the number of stored motor units
//   offset 10     u64 1
//   offset 18     ten 1024-byte name fields, each text followed by zero bytes:
//                 1 tvk side file, 2 firing-times file, 3 template trail file,
//                 4 data file, 5 data file again when it is an "hpf"
//                 recording (all zero otherwise), 6 the parameter record,
//                 7 seg side file, 8 scan file, 9 chain side file,
//                 10 res side file
//   offset 10258  u64 0
//   offset 10266  1024-byte version field "v46"
//
// Names are stored without their folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t RUN_INDEX_FILE_SIZE = 11290;
inline constexpr std::size_t RUN_INDEX_NAME_FIELD_SIZE = 1024;

// What the run index file records, and what the files written beside it
// are made from.
struct RunIndexContents {
    std::string index_name;            // "<base>.<N>.obr", in the working folder
    std::int32_t stored_unit_count = 0;
    std::string tvk_file_name;
    std::string atim_file_name;        // "<base>.<N>.atim"
    std::string trail_file_name;       // "<base>.<N>.trail"
    std::string data_path;             // as given on the command line
    std::string parameter_path;        // as given on the command line
    std::string parameter_bytes;       // the parameter file as the run read it
    std::string moved_parameter_name;  // "<base>.<N>.xml", the record, in the working folder
    std::string seg_file_name;
    std::string scan_file_name;        // as the segmenter stored it, folder included
    std::string chain_file_name;
    std::string res_file_name;
    double scan_threshold = 0.0;       // the segmentation threshold the run used
};

class RunIndexWriter {
public:
    explicit RunIndexWriter(const RunIndexContents& contents) : contents_(contents) {}

    // Writes the run index file (an existing one is replaced once the new
    // one is complete), printing a console line for each field. After the
    // fifth name field it writes "UpdatedParameters.xml" with the run's
    // threshold and the parameter record "<base>.<N>.xml", both from
    // `parameter_bytes`, and has the parameter file removed when it still
    // holds those bytes (platform/output_commit.h) and the record is a file
    // (not a link to a device, written directly); the index then names the
    // record. The console shows the removal as the move command it stands
    // for; no command runs. In a run the three files and the removal wait
    // for the commit of the run's outputs. A parameter file named as
    // another run's record ("<name>.<K>.xml" with "<name>.<K>.obr" beside it
    // in its folder, looked at when the outputs have their names) stays.
    //
    // Returns false when "UpdatedParameters.xml" or the record could not be
    // written: each failure prints a line naming its paths on the standard
    // error stream, and the index is still completed. Throws FileIOEx, after
    // a line on the standard error stream, when the index file cannot be
    // created or fully written, and before anything is written when a name
    // does not fit its 1024-byte field.
    bool write();

    // The index file alone, for a run that has taken another number at its
    // commit (the contents then name that number's files): the same bytes
    // as write() would give, no console line, staged the same way. A
    // removal of the parameter file staged by write() is staged again, its
    // lines naming the new record. Throws FileIOEx as write() does.
    void rewrite();

private:
    RunIndexContents contents_;
};
