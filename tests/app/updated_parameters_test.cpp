// "UpdatedParameters.xml": the marker replaced in place and nothing else
// changed, the threshold's text, the copy written whole or not at all, and
// the recognition of a parameter file that is that very file.
#include "app/updated_parameters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <locale>
#include <string>
#include <vector>

#include "model/process_values.h"
#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Installed as the global locale, this facet makes any formatting that follows the global locale
// print 812.5 as "812,5". The std::locale that gets it owns it and deletes it, because it is
// created with a zero reference count.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

// The exact text that asks for the threshold to be filled in. "-1.0" or blanks inside the element
// do not match, as the cases below show.
const std::string kMarker = "<scan_threshold>-1</scan_threshold>";

// Replacement is textual: only the first marker on each line is replaced, and the rest of the line
// is kept byte for byte, carriage returns included. The value is printed with six significant
// digits: 1234.567 gives 1234.57, 12345678 gives 1.23457e+07, 0.000012345 gives 1.2345e-05 and
// 30.0 gives 30. changed is true only when a marker was replaced, even if the file already holds
// the same value. A last line without a line end gets one, and an empty file stays empty.
TEST(UpdatedParameters, MarkerReplacedAndEverythingElseCopied) {
    struct Case {
        std::string name;
        std::string input;
        double threshold;
        std::string output;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"blanks and comment kept", "<p>\n   " + kMarker + "  <!-- automatic -->\n</p>\n", 812.5,
         "<p>\n   <scan_threshold>812.5</scan_threshold>  <!-- automatic -->\n</p>\n", true},
        {"-1.0 is not the marker", "<scan_threshold>-1.0</scan_threshold>\n", 812.5,
         "<scan_threshold>-1.0</scan_threshold>\n", false},
        {"blanks inside are not the marker", "<scan_threshold> -1 </scan_threshold>\n", 812.5,
         "<scan_threshold> -1 </scan_threshold>\n", false},
        {"fixed threshold: an equal copy", "<p>\n<scan_threshold>30</scan_threshold>\n<k1>2</k1>\n</p>\n", 30.0,
         "<p>\n<scan_threshold>30</scan_threshold>\n<k1>2</k1>\n</p>\n", false},
        {"last line gets its line end", "<p>\n</p>", 1.0, "<p>\n</p>\n", false},
        {"empty file", "", 1.0, "", false},
        {"first occurrence per line only", kMarker + kMarker + "\n" + kMarker + "\n", 65.0,
         "<scan_threshold>65</scan_threshold>" + kMarker + "\n<scan_threshold>65</scan_threshold>\n", true},
        {"six significant digits", kMarker + "\n", 1234.567, "<scan_threshold>1234.57</scan_threshold>\n", true},
        {"small value", kMarker + "\n", 0.000012345, "<scan_threshold>1.2345e-05</scan_threshold>\n", true},
        {"large value", kMarker + "\n", 12345678.0, "<scan_threshold>1.23457e+07</scan_threshold>\n", true},
        {"carriage returns stay", "<p>\r\n" + kMarker + "\r\n", 2.5, "<p>\r\n<scan_threshold>2.5</scan_threshold>\r\n",
         true},
    };
    // Each case runs in a fresh folder and also checks that the input is left untouched.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        write_file(folder / "p.xml", c.input);
        UpdatedParametersResult r = write_updated_parameters(folder / "p.xml", c.threshold, folder / "out.xml");
        EXPECT_TRUE(r.written);
        EXPECT_EQ(r.changed, c.changed);
        EXPECT_EQ(read_file(folder / "out.xml"), c.output);
        EXPECT_EQ(read_file(folder / "p.xml"), c.input);
        // Only the input and the copy: no temporary file left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
    }
}

// The comma locale is installed only around the call and put back right after it, so the
// expectations and any later test run under the saved locale. The copy must still say "812.5".
TEST(UpdatedParameters, ThresholdTextIgnoresTheGlobalLocale) {
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    TempFolder folder;
    write_file(folder / "p.xml", kMarker + "\n");
    UpdatedParametersResult r = write_updated_parameters(folder / "p.xml", 812.5, folder / "out.xml");
    std::locale::global(saved);
    EXPECT_TRUE(r.written);
    EXPECT_EQ(read_file(folder / "out.xml"), "<scan_threshold>812.5</scan_threshold>\n");
}

// A 5000-byte file under the copy's name is replaced by the 9-byte copy, not written over in
// place.
TEST(UpdatedParameters, ExistingCopyIsReplaced) {
    TempFolder folder;
    write_file(folder / "p.xml", "<p>\n</p>\n");
    write_file(folder / "out.xml", std::string(5000, 'x'));
    EXPECT_TRUE(write_updated_parameters(folder / "p.xml", 1.0, folder / "out.xml").written);
    EXPECT_EQ(read_file(folder / "out.xml"), "<p>\n</p>\n");
}

TEST(UpdatedParameters, FailureLeavesNoHalfFileAndSaysWhy) {
    struct Case {
        std::string name;
        bool parameter_present;
        bool output_is_folder;  // a non-empty folder where the copy goes
        std::string reason;
        bool parameter_fifo = false;  // a FIFO stands under its name: refused, never waited on
        bool parameter_too_large = false;  // a sparse file one byte over the limit: refused unread
    };
    const std::vector<Case> cases = {
        {"parameter file missing", false, false, "cannot open the parameter file: No such file or directory"},
        {"copy cannot be put in place", true, true, "cannot rename "},
        {"parameter file is a FIFO", false, false, "cannot open the parameter file: it is a FIFO, not a regular file",
         true},
        {"parameter file is too large", true, false,
         "cannot read the parameter file: it is larger than 16777216 bytes, the most the program reads", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string parameter = folder / "p.xml";
        const std::string output = folder / "out.xml";
        if (c.parameter_present) write_file(parameter, kMarker + "\n");
        // With parameter_present false, mkfifo makes the only thing under the name. An open for
        // reading would block until a writer came, so the run is expected to refuse it before
        // reading.
        if (c.parameter_fifo) {
            ASSERT_EQ(::mkfifo(parameter.c_str(), 0600), 0);
        }
        // Growing the file leaves it at 16777217 bytes, one more than the limit named in the
        // expected message.
        if (c.parameter_too_large) fs::resize_file(parameter, 16777217);
        // A non-empty folder under the copy's name cannot be replaced by renaming a file onto it,
        // which gives the "cannot rename" reason.
        if (c.output_is_folder) {
            fs::create_directory(output);
            write_file(output + "/keep", "k");
        } else {
            write_file(output, "an earlier copy\n");
        }
        std::vector<std::string> before;
        for (const auto& e : fs::directory_iterator(folder.path())) before.push_back(e.path().string());

        testing::internal::CaptureStderr();
        UpdatedParametersResult r = write_updated_parameters(parameter, 812.5, output);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.written);
        EXPECT_FALSE(r.changed);
        EXPECT_EQ(err.rfind("Cannot write " + output + " from the parameter file " + parameter + ": " + c.reason, 0),
                  0u)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
        std::vector<std::string> after;
        for (const auto& e : fs::directory_iterator(folder.path())) after.push_back(e.path().string());
        // Only the counts are compared, so an equal count means no temporary file was left, though
        // the names are not checked.
        EXPECT_EQ(after.size(), before.size());
        if (!c.output_is_folder) {
            EXPECT_EQ(read_file(output), "an earlier copy\n");
        }
    }
}

// The one-argument form reads PARAM_FILE_PATH relative to the working folder and writes
// UpdatedParameters.xml into the working folder, not beside the parameter file. The global is
// saved before the call and put back after it.
TEST(UpdatedParameters, RunFormReadsTheRunsParameterFileIntoTheWorkingFolder) {
    TempFolder folder;
    fs::create_directory(folder.path() / "in");
    write_file(folder / "in/p.xml", "<p>\n " + kMarker + "\n</p>\n");
    InFolder in(folder.path());
    const char* saved = PARAM_FILE_PATH;
    PARAM_FILE_PATH = "in/p.xml";
    UpdatedParametersResult r = write_updated_parameters(17.25);
    PARAM_FILE_PATH = saved;
    EXPECT_TRUE(r.written);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(read_file("UpdatedParameters.xml"), "<p>\n <scan_threshold>17.25</scan_threshold>\n</p>\n");
}

// Recognition goes by the file itself, not its spelling: "./", "sub/..", and a symbolic link all
// match. The same name in another folder does not match, and neither does a name in another case,
// since both spellings exist side by side here. When no copy exists the answer is false, and each
// path is tried both relative and absolute.
TEST(UpdatedParameters, ParameterFileThatIsTheCopyIsRecognised) {
    struct Case {
        std::string name;
        bool copy_present;  // "UpdatedParameters.xml" exists in the working folder
        std::string parameter_path;
        bool same;
    };
    const std::vector<Case> cases = {
        {"plain name", true, "UpdatedParameters.xml", true},
        {"dot folder", true, "./UpdatedParameters.xml", true},
        {"through a folder", true, "sub/../UpdatedParameters.xml", true},
        {"link to it", true, "link.xml", true},
        {"other file", true, "p.xml", false},
        {"same name elsewhere", true, "sub/UpdatedParameters.xml", false},
        {"same name elsewhere, none here", false, "sub/UpdatedParameters.xml", false},
        {"other case", true, "updatedparameters.xml", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        fs::create_directory(folder.path() / "sub");
        write_file(folder / "p.xml", "<p/>\n");
        // These files exist in every case, so only where a name leads decides the answer.
        write_file(folder / "updatedparameters.xml", "<p/>\n");
        write_file(folder / "sub/UpdatedParameters.xml", "<p/>\n");
        if (c.copy_present) {
            write_file(folder / "UpdatedParameters.xml", "<p/>\n");
            fs::create_symlink("UpdatedParameters.xml", folder.path() / "link.xml");
        }
        InFolder in(folder.path());
        EXPECT_EQ(is_updated_parameters_file(c.parameter_path), c.same);
        EXPECT_EQ(is_updated_parameters_file(fs::absolute(c.parameter_path).string()), c.same);
    }
}

}  // namespace
