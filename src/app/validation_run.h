// The validation run (step 32): prints the program's and the data's folders
// and starts the validation utility Quillcheck from the program folder.
#pragma once

#include <string>

// The command as the "ValidationInfo: " line shows it: the utility and its
// four arguments, each quoted, the whole wrapped in one more pair of quotes.
std::string validation_command_text(const std::string& program_folder, const std::string& data_folder,
                                    const std::string& index_name);

// Prints the path lines and "ValidationInfo: ", starts
// "<program folder>/Quillcheck" with the arguments (program folder, data
// folder, run index name, program folder) as an argument vector, no shell,
// and waits for it; a non-zero status prints "Validation incomplete." on the
// standard error stream. Returns the utility's status.
int run_validation(const std::string& program_folder, const std::string& data_path, const std::string& index_name);
