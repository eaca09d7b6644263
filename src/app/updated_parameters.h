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

// Copies `parameter_path` line by line to `output_path`, each line followed
// by an end of line; in each line the first occurrence of the exact marker
// "<scan_threshold>-1</scan_threshold>" becomes the element holding
// `threshold` as a standard stream writes a double (6 significant digits,
// no trailing zeros: 812.5, 1234.57, 65); the rest of the line is unchanged.
//
// The copy is written into a temporary file beside `output_path` and renamed
// into place, so a failure never leaves half a file and never touches an
// existing `output_path`. A failure prints a line naming both paths on the
// standard error stream and returns written = false.
UpdatedParametersResult write_updated_parameters(const std::string& parameter_path, double threshold,
                                                 const std::string& output_path = UPDATED_PARAMETERS_FILE_NAME);

// The run's form: PARAM_FILE_PATH to "UpdatedParameters.xml" in the working
// folder.
UpdatedParametersResult write_updated_parameters(double threshold);

// Whether `parameter_path` is the same file as "UpdatedParameters.xml" in the
// working folder (by name, link or folder route). Such a parameter file would
// be overwritten by its own copy and then moved away, so the run refuses it.
bool is_updated_parameters_file(const std::string& parameter_path);
