/*
 * Prints the folders a validation needs, then starts the validation utility and returns its exit
 * status. The folders come from the program folder and the data path by taking parent folders. The
 * quoted command line is only printed; the start itself passes the same four arguments as a
 * vector.
 */
#include "app/validation_run.h"

#include <iostream>

#include "model/console.h"
#include "platform/files.h"
#include "platform/process.h"

std::string validation_command_text(const std::string& program_folder, const std::string& data_folder,
                                    const std::string& index_name) {
    // Every part is quoted, so a folder name with spaces stays whole in the shown text.
    return "\"\"" + program_folder + "/Quillcheck\" \"" + program_folder + "\" \"" + data_folder + "\" \"" +
           index_name + "\" \"" + program_folder + "\"\"";
}

int run_validation(const std::string& program_folder, const std::string& data_path, const std::string& index_name) {
    // The KV path is the program folder's parent, and the Corvel path is one level above that.
    std::string kv_path = platform::folder_of(program_folder);
    std::cout << "KV_Analysis_path: " << program_folder << std::endl;
    std::cout << "KV_path: " << kv_path << std::endl;
    std::cout << "Corvel_path: " << platform::folder_of(kv_path) << std::endl;
    std::cout << "EXE path: " << program_folder << std::endl;

    std::string data_folder = platform::folder_of(data_path);
    std::cout << "Data path: " << data_folder << std::endl;
    std::cout << "OBR filename: " << platform::name_of(index_name) << std::endl;
    std::cout << "Utility path: " << program_folder << std::endl;
    std::cout << "ValidationInfo: " << validation_command_text(program_folder, data_folder, index_name)
              << std::endl;

    // An argument vector, no shell: quotes, ';' or "$(...)" in a folder name
    // are only characters of an argument.
    std::cout.flush();
    int status = platform::run_program(program_folder + "/Quillcheck",
                                       {program_folder, data_folder, index_name, program_folder});
    if (status != 0) print_error_line("Validation incomplete.");
    return status;
}
