// "UpdatedParameters.xml": a copy of the parameter file in the working folder
// that records the segmentation threshold the run used in place of the
// automatic marker <scan_threshold>-1</scan_threshold>.
#pragma once

#include <string>

inline constexpr const char* UPDATED_PARAMETERS_FILE_NAME = "UpdatedParameters.xml";

struct UpdatedParametersResult {
    bool written = false;  // the copy is complete and in place
    bool changed = false;  // a line held the marker and was changed
};

// Copies `parameter_bytes` (the parameter file's content as the run read it)
// line by line to `output_path`, each line followed by an end of line; in
// each line the first occurrence of the exact marker
// "<scan_threshold>-1</scan_threshold>" becomes the element holding
// `threshold` as a standard stream writes a double (6 significant digits,
// no trailing zeros: 812.5, 1234.57, 65); the rest of the line is unchanged.
//
// The copy is written into a temporary file beside `output_path` and renamed
// into place, so a failure never leaves half a file and never touches an
// existing `output_path`. A failure prints a line naming both paths on the
// standard error stream (`parameter_path` names the file the bytes came
// from) and returns written = false.
UpdatedParametersResult write_updated_parameters_from(const std::string& parameter_bytes,
                                                      const std::string& parameter_path, double threshold,
                                                      const std::string& output_path = UPDATED_PARAMETERS_FILE_NAME);

// The same from the file at `parameter_path`, read whole first (a file that
// cannot be opened or read is reported the same way; only a regular file is
// read, and a FIFO is refused rather than waited on).
UpdatedParametersResult write_updated_parameters(const std::string& parameter_path, double threshold,
                                                 const std::string& output_path = UPDATED_PARAMETERS_FILE_NAME);

// From the file at PARAM_FILE_PATH to "UpdatedParameters.xml" in the working
// folder. (A run writes the copy from the bytes it parsed instead.)
UpdatedParametersResult write_updated_parameters(double threshold);

// Whether `parameter_path` is the same file as "UpdatedParameters.xml" in the
// working folder (by name, link or folder route). Such a parameter file would
// be overwritten by its own copy and then removed, so the run refuses it.
bool is_updated_parameters_file(const std::string& parameter_path);
