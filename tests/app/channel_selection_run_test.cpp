// Runs whose channel keys do not fit a "raw" recording: the reason goes into
// the channel selection error file beside the recording, and the standard
// error stream names that file in one line, so that the failure is never
// silent on the console. Each run ends with status 1, before any output, and
// leaves the folders as they were but for the error file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(ChannelSelectionRun, TheErrorStreamNamesTheErrorFile) {
    const std::string mismatch =
        " Error! \n The entered no of active channels do not match ...\n to the entered value of total no of active "
        "channels \n \n Entered Value of Total No of channels = 3 \n No of Channels entered as active = 4\n";
    const std::string absent = "Error in channel selection. \n Channel 4 selected is not active\n";
    struct Case {
        const char* name;
        std::string data;  // the data path, relative to the working folder
        ParameterValues values;
        std::string error_file;  // as the run names it
        std::string text;        // of the error file
        std::string out;         // a line the standard output must hold ("" none)
    };
    const Case cases[] = {
        {"no_channels 3 with four channels set", "rec.raw", {{"no_channels", "3"}},
         "rec_channel_selection_error.txt", mismatch, ""},
        {"a selected channel the recording lacks", "rec.raw", {{"no_channels", "5"}, {"channel_4", "1"}},
         "rec_channel_selection_error.txt", absent, "Error in channel selection. "},
        {"the recording in another folder", "data/rec.raw", {{"no_channels", "3"}},
         "data/rec_channel_selection_error.txt", mismatch, ""},
    };
    const ProgramFolder program(ombrel_exe());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work;
        fs::create_directory(work.path() / "data");
        const RunResult made = run_captured(tool_exe("ombrel-recwriter"),
                                            {"synthetic", work / c.data, "--seconds", "0.2"}, work.path().string());
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string parameters = example_parameters_with(c.values);
        write_file(work / "p.xml", parameters);
        const std::vector<std::string> before = folder_listing(work.path());
        const std::vector<std::string> data_before = folder_listing((work.path() / "data").string());

        const RunResult r = run_captured(program.program(), {"p.xml", c.data}, work.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Channel selection error: see " + c.error_file + "\n");
        EXPECT_EQ(read_file(work / c.error_file), c.text);
        if (!c.out.empty()) {
            EXPECT_GE(find_line(lines_of(r.out), c.out), 0) << r.out;
        }
        EXPECT_EQ(r.out.find("HPF Data Loaded"), std::string::npos);
        EXPECT_EQ(read_file(work / "p.xml"), parameters);
        // Nothing else is written: only the error file is new.
        std::vector<std::string> after = folder_listing(work.path());
        std::vector<std::string> data_after = folder_listing((work.path() / "data").string());
        std::vector<std::string>& grown = c.data.rfind("data/", 0) == 0 ? data_after : after;
        const std::string written = fs::path(c.error_file).filename().string();
        ASSERT_EQ(std::count(grown.begin(), grown.end(), written), 1);
        grown.erase(std::find(grown.begin(), grown.end(), written));
        EXPECT_EQ(after, before);
        EXPECT_EQ(data_after, data_before);
    }
}

}  // namespace
