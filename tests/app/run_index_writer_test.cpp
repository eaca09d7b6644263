// The run index file: its exact bytes against a file built by hand at the
// documented offsets, the console lines in their order, the updated
// parameters, the parameter record and the parameter file's removal in the
// middle, and the failures that must not pass for a complete run.
#include "app/run_index_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "app/driver_test_support.h"
#include "platform/output_commit.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The -1 threshold differs from contents_for's 812.5, so UpdatedParameters.xml shows the replaced
// value.
const std::string kParameters = "<p>\n  <scan_threshold>-1</scan_threshold>\n</p>\n";

// Gives a fixed set of names for the run numbered 1. Only the data path varies; the scan name is
// empty unless a test sets it.
RunIndexContents contents_for(const std::string& data_path) {
    RunIndexContents c;
    c.index_name = "rec.1.obr";
    c.stored_unit_count = 0;
    c.tvk_file_name = "rec.tvk1";
    c.atim_file_name = "rec.1.atim";
    c.trail_file_name = "rec.1.trail";
    c.data_path = data_path;
    c.parameter_path = "p.xml";
    c.parameter_bytes = kParameters;
    c.moved_parameter_name = "rec.1.xml";
    c.seg_file_name = "rec.seg1";
    c.scan_file_name = "";
    c.chain_file_name = "rec.chain1";
    c.res_file_name = "rec.res1";
    c.scan_threshold = 812.5;
    return c;
}

// The expected file, laid out by its offsets.
std::string expected_index(std::uint32_t count, const std::vector<std::string>& fields) {
    // The file is 11290 bytes: an 18-byte header, ten 1024-byte name fields, an 8-byte zero and a
    // 1024-byte field holding "v46". The last field ends exactly at 10266 + 1024.
    std::string bytes(11290, '\0');
    std::memcpy(&bytes[0], "OMBR", 4);
    bytes[4] = 3;
    bytes[5] = 0;
    // The count is stored little-endian. 70000 (0x11170) gives the bytes 0x70, 0x11, 0x01, 0x00.
    for (int i = 0; i < 4; ++i) bytes[6 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    bytes[10] = 1;  // u64 1, bytes 11 to 17 zero
    const std::size_t offsets[10] = {18, 1042, 2066, 3090, 4114, 5138, 6162, 7186, 8210, 9234};
    // Each name is copied to the start of its field, and the rest of the field stays zero. An
    // empty name leaves the whole field zero.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::memcpy(&bytes[offsets[i]], fields[i].data(), fields[i].size());
    }
    // bytes 10258 to 10265: u64 0
    std::memcpy(&bytes[10266], "v46", 3);
    return bytes;
}

struct Written {
    bool complete = false;
    std::string out, err;
};

// Runs the writer with both streams captured and returns what it printed, along with whether the
// run counts as complete.
Written write_index(const RunIndexContents& c) {
    Written w;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        w.complete = RunIndexWriter(c).write();
    } catch (...) {
        w.out = testing::internal::GetCapturedStdout();
        w.err = testing::internal::GetCapturedStderr();
        throw;
    }
    w.out = testing::internal::GetCapturedStdout();
    w.err = testing::internal::GetCapturedStderr();
    return w;
}

TEST(RunIndexWriter, BytesLinesUpdatedParametersAndMove) {
    struct Case {
        std::string data_path;
        std::int32_t count;
        std::string scan_file_name;
        std::string field4, field5, scan_field;
        std::string data_line_before_field4, data_line_after_field4;
    };
    // Field 4 is the data name without its folder. Field 5 is filled, and the "data =" line moves
    // after field 4, only for an .hpf ending in any letter case; .raw prints its line before field
    // 4. Other endings, or no ending, print no data line.
    const std::vector<Case> cases = {
        {"d/rec.raw", 0, "", "rec.raw", "", "", "data = rec.raw\n", ""},
        {"d/rec.hpf", 3, "d/rec.scan", "rec.hpf", "rec.hpf", "rec.scan", "", "data = rec.hpf\n"},
        {"d/trial01.RAW", 1, "", "trial01.RAW", "", "", "data = trial01.RAW\n", ""},
        {"d/trial01.HpF", 70000, "", "trial01.HpF", "trial01.HpF", "", "", "data = trial01.HpF\n"},
        {"d/rec.dat", 2, "scan.txt", "rec.dat", "", "scan.txt", "", ""},
        {"rec", 0, "", "rec", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data_path);
        TempFolder folder;
        fs::create_directory(folder.path() / "d");
        write_file(folder / "p.xml", kParameters);
        // A run index of the same number from an earlier run is replaced.
        write_file(folder / "rec.1.obr", std::string(20000, 'x'));
        // InFolder makes the folder the working directory, so the relative names in the contents
        // resolve inside it.
        InFolder in(folder.path());

        RunIndexContents contents = contents_for(c.data_path);
        contents.stored_unit_count = c.count;
        contents.scan_file_name = c.scan_file_name;
        Written w = write_index(contents);

        EXPECT_TRUE(w.complete);
        EXPECT_EQ(w.err, "");
        EXPECT_EQ(read_file("rec.1.obr"),
                  expected_index(static_cast<std::uint32_t>(c.count),
                                 {"rec.tvk1", "rec.1.atim", "rec.1.trail", c.field4, c.field5, "rec.1.xml",
                                  "rec.seg1", c.scan_field, "rec.chain1", "rec.res1"}));
        // The console lines follow the field order, with the tvk name printed twice before the
        // atim line.
        EXPECT_EQ(w.out, "OBR file = rec.1.obr\n"
                         "tvk = rec.tvk1\n"
                         "writing to OBR file; tvk = rec.tvk1\n"
                         "atim = rec.1.atim\n"
                         "relativePath: newFile.Write() called\n"
                         "trail = rec.1.trail\n" +
                             c.data_line_before_field4 + c.data_line_after_field4 +
                             "parameter = p.xml\n"
                             "tmp_param: rec.1.xml\n"
                             "update_xml_filename: move \"p.xml\" \"rec.1.xml\"\n"
                             "seg file = rec.seg1\n"
                             "scan file = " + c.scan_file_name + "\n"
                             "chain file = rec.chain1\n"
                             "residual file = rec.res1\n");
        // The parameter file has been moved to its record: p.xml is gone and rec.1.xml holds its
        // bytes unchanged.
        EXPECT_FALSE(fs::exists("p.xml"));
        EXPECT_EQ(read_file("rec.1.xml"), kParameters);
        // The updated copy keeps the layout of the parameter file and replaces only the threshold
        // value.
        EXPECT_EQ(read_file("UpdatedParameters.xml"), "<p>\n  <scan_threshold>812.5</scan_threshold>\n</p>\n");
    }
}

// A run that takes another number at its commit has its index written
// again: the same bytes for the new names, no console line, and the
// parameter file's removal staged again with lines naming the new record.
TEST(RunIndexWriter, RewriteGivesTheIndexOfAnotherNumber) {
    TempFolder folder;
    write_file(folder / "p.xml", kParameters);
    InFolder in(folder.path());
    // From here on, outputs are staged and not placed until commit_outputs, which lets the test
    // swap the run number in between.
    platform::hold_outputs();
    Written w = write_index(contents_for("d/rec.raw"));
    ASSERT_TRUE(w.complete);
    // The staged index for run 1 is dropped, and the staged parameter record is renamed for run 2,
    // before rewriting.
    ASSERT_TRUE(platform::drop_staged_output("rec.1.obr"));
    ASSERT_TRUE(platform::restage_output("rec.1.xml", "rec.2.xml"));
    RunIndexContents moved = contents_for("d/rec.raw");
    moved.index_name = "rec.2.obr";
    moved.atim_file_name = "rec.2.atim";
    moved.trail_file_name = "rec.2.trail";
    moved.moved_parameter_name = "rec.2.xml";
    testing::internal::CaptureStdout();
    RunIndexWriter(moved).rewrite();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Edited before the commit: the line names the new record.
    write_file("p.xml", kParameters + "<!-- edited -->\n");
    std::vector<std::string> lines;
    // Said by the driver's own line, in its turn among the commit's lines.
    testing::internal::CaptureStderr();
    const bool committed =
        platform::commit_outputs([&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The parameter file p.xml changed during the run and stays where it is; "
              "rec.2.xml holds the parameters the run used\n");
    ASSERT_TRUE(committed);
    // The callback receives no lines; the change message goes to stderr instead.
    EXPECT_EQ(lines, std::vector<std::string>());
    EXPECT_EQ(read_file("rec.2.obr"), expected_index(0, {"rec.tvk1", "rec.2.atim", "rec.2.trail", "rec.raw", "",
                                                         "rec.2.xml", "rec.seg1", "", "rec.chain1", "rec.res1"}));
    EXPECT_EQ(read_file("rec.2.xml"), kParameters);
    // Only run 2's files are left beside the kept p.xml and the updated copy. Nothing named for
    // run 1 remains.
    EXPECT_EQ(folder_listing(folder.path().string()),
              (std::vector<std::string>{"UpdatedParameters.xml", "p.xml", "rec.2.obr", "rec.2.xml"}));
}

// A parameter file named as the record of a run ("<name>.<K>.xml") with that
// run's index beside it is that run's record: it stays, with a line. Any
// other parameter file goes as usual.
TEST(RunIndexWriter, AnotherRunsRecordAsParameterFileStays) {
    struct Case {
        std::string parameter_path;
        std::string index_beside;  // "" = none
        bool stays;
    };
    // A file stays only if its number is a plain integer with an optional minus sign, no leading
    // zero and no letters, and its index file sits in the same folder. The base name may be empty,
    // as in ".7.xml".
    const std::vector<Case> cases = {
        {"old.3.xml", "old.3.obr", true},
        {"d/old.-3.xml", "d/old.-3.obr", true},
        {".7.xml", ".7.obr", true},
        {"old.3.xml", "", false},
        {"old.3.xml", "d/old.3.obr", false},
        {"old.03.xml", "old.03.obr", false},
        {"old.3a.xml", "old.3a.obr", false},
        {"old3.xml", "old3.obr", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter_path + " beside " + c.index_beside);
        TempFolder folder;
        fs::create_directory(folder.path() / "d");
        InFolder in(folder.path());
        write_file(c.parameter_path, kParameters);
        if (!c.index_beside.empty()) write_file(c.index_beside, "index");
        RunIndexContents contents = contents_for("d/rec.raw");
        contents.parameter_path = c.parameter_path;
        Written w = write_index(contents);
        EXPECT_TRUE(w.complete);
        EXPECT_EQ(fs::exists(c.parameter_path), c.stays);
        if (c.stays) {
            const std::string name = fs::path(c.parameter_path).filename().string();
            // The number lies between the first and last dot of the file name. "old.-3.xml" gives
            // "-3", and ".7.xml" gives substr(1, 1), which is "7".
            const std::string number = name.substr(name.find('.') + 1, name.rfind('.') - name.find('.') - 1);
            EXPECT_EQ(w.err, "The parameter file " + c.parameter_path + " is the parameter record of run " + number +
                                 " (" + fs::path(c.index_beside).filename().string() +
                                 " beside it) and stays where it is\n");
            EXPECT_EQ(read_file(c.parameter_path), kParameters);
        } else {
            EXPECT_EQ(w.err, "");
        }
    }
}

TEST(RunIndexWriter, ParameterFileNameIsNeverGivenToAShell) {
    // The name holds quotes, a semicolon, $( ), backquotes and &, each of which a shell would act
    // on.
    const std::string odd = "my \"odd\" params; $(touch Z) `touch Z2` & touch Z3.xml";
    TempFolder folder;
    write_file(folder / odd, kParameters);
    InFolder in(folder.path());
    RunIndexContents contents = contents_for("rec.raw");
    contents.parameter_path = odd;
    Written w = write_index(contents);
    EXPECT_TRUE(w.complete);
    EXPECT_EQ(w.err, "");
    // The move line quotes the name exactly as given, with its inner quotes left as they are.
    EXPECT_NE(w.out.find("\nupdate_xml_filename: move \"" + odd + "\" \"rec.1.xml\"\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_EQ(read_file("rec.1.xml"), kParameters);
    // "touch" is checked too, in case a shell split the name into words.
    for (const char* name : {"Z", "Z2", "Z3", "touch"}) EXPECT_FALSE(fs::exists(name)) << name;
}

// A failed copy or record is reported and the run is not complete, but the
// index is still finished with its fixed layout; the parameter file stays
// unless its record is in place.
TEST(RunIndexWriter, FailedCopyOrRecordIsReportedAndTheIndexCompleted) {
    struct Case {
        std::string name;
        std::string blocked;  // a non-empty folder in the way of this output
        std::string err_start;
        bool moved;
        bool copied;
    };
    const std::vector<Case> cases = {
        {"record blocked", "rec.1.xml", "Cannot write the parameter record rec.1.xml: ", false, true},
        {"copy blocked", "UpdatedParameters.xml", "Cannot write UpdatedParameters.xml from the parameter file p.xml: ",
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        write_file(folder / "p.xml", kParameters);
        // A non-empty folder at the output's path blocks both writing a file there and replacing
        // it.
        fs::create_directory(folder.path() / c.blocked);
        write_file(folder / (c.blocked + "/keep"), "k");
        InFolder in(folder.path());

        Written w = write_index(contents_for("d/rec.raw"));
        EXPECT_FALSE(w.complete);
        EXPECT_EQ(w.err.rfind(c.err_start, 0), 0u) << w.err;
        // Exactly one error line is printed, whichever output failed.
        EXPECT_EQ(std::count(w.err.begin(), w.err.end(), '\n'), 1);
        EXPECT_EQ(read_file("rec.1.obr"),
                  expected_index(0, {"rec.tvk1", "rec.1.atim", "rec.1.trail", "rec.raw", "", "rec.1.xml", "rec.seg1",
                                     "", "rec.chain1", "rec.res1"}));
        // The console lines still run to the last field after the failure.
        EXPECT_NE(w.out.find("residual file = rec.res1\n"), std::string::npos);
        // The parameter file is moved only when its record was written. The blocked record keeps
        // p.xml, while the blocked copy still moves it.
        EXPECT_EQ(fs::exists("p.xml"), !c.moved);
        EXPECT_EQ(fs::is_regular_file("UpdatedParameters.xml"), c.copied);
    }
}

// The parameters are recorded as the run read them, whatever the file holds
// now: a file changed since stays where it is, with a line that says so; one
// rerun as its own record is replaced by the record and keeps its name.
TEST(RunIndexWriter, TheRecordHoldsTheBytesTheRunRead) {
    struct Case {
        std::string name;
        std::string parameter_path;
        std::string file_content;  // at parameter_path when the index is written
        std::string err;
        bool parameter_file_stays;
    };
    const std::vector<Case> cases = {
        {"changed since it was read", "p.xml", kParameters + "<!-- edited -->\n",
         "The parameter file p.xml changed during the run and stays where it is; rec.1.xml holds the parameters "
         "the run used\n",
         true},
        {"unchanged", "p.xml", kParameters, "", false},
        {"the record of an earlier run, changed since", "rec.1.xml", "<p>\n</p>\n", "", true},
        {"a record that goes into a device keeps the parameter file", "p.xml", kParameters, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        write_file(folder / c.parameter_path, c.file_content);
        // A symbolic link to /dev/null stands at the record's name, so the record write goes into
        // a device.
        const bool into_device = c.name.find("device") != std::string::npos;
        if (into_device) fs::create_symlink("/dev/null", folder.path() / "rec.1.xml");
        InFolder in(folder.path());
        RunIndexContents contents = contents_for("d/rec.raw");
        contents.parameter_path = c.parameter_path;
        Written w = write_index(contents);
        EXPECT_TRUE(w.complete);
        EXPECT_EQ(w.err, c.err);
        if (into_device) {
            // The link is left in place, not replaced by a regular file.
            EXPECT_EQ(fs::read_symlink("rec.1.xml"), "/dev/null");
        } else {
            EXPECT_EQ(read_file("rec.1.xml"), kParameters);
        }
        EXPECT_EQ(read_file("UpdatedParameters.xml"), "<p>\n  <scan_threshold>812.5</scan_threshold>\n</p>\n");
        EXPECT_EQ(fs::exists(c.parameter_path), c.parameter_file_stays);
        // In the rerun case the record replaced the parameter file under the same name, so its
        // content is the record's and is checked by the branch above.
        if (c.parameter_path != "rec.1.xml" && c.parameter_file_stays) {
            EXPECT_EQ(read_file(c.parameter_path), c.file_content);
        }
    }
}

TEST(RunIndexWriter, NamesMustFitTheirFields) {
    struct Case {
        std::string name;
        std::string tvk, chain, scan;
        // Fields are numbered from 1 in layout order: tvk is 1, scan 8 and chain 9.
        int refused_field;  // 0: accepted
    };
    // A scan path with an 1100-byte folder still fits, because only the file name goes into the
    // field.
    const std::string folder_1100(1100, 'f');
    const std::vector<Case> cases = {
        {"1023 bytes fit", std::string(1023, 't'), "rec.chain1", "", 0},
        {"1024 bytes do not", std::string(1024, 't'), "rec.chain1", "", 1},
        {"long chain name", "rec.tvk1", std::string(1500, 'c'), "", 9},
        {"long scan folder, short name", "rec.tvk1", "rec.chain1", folder_1100 + "/rec.scan", 0},
        {"long scan name", "rec.tvk1", "rec.chain1", "s/" + std::string(1024, 's'), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        write_file(folder / "p.xml", kParameters);
        // The earlier index must survive a refused write byte for byte.
        write_file(folder / "rec.1.obr", "earlier");
        InFolder in(folder.path());
        RunIndexContents contents = contents_for("d/rec.raw");
        contents.tvk_file_name = c.tvk;
        contents.chain_file_name = c.chain;
        contents.scan_file_name = c.scan;
        if (c.refused_field == 0) {
            Written w = write_index(contents);
            EXPECT_TRUE(w.complete);
            const std::string bytes = read_file("rec.1.obr");
            ASSERT_EQ(bytes.size(), 11290u);
            // A 1023-byte name leaves at least one zero byte at the end of its 1024-byte field.
            EXPECT_EQ(bytes.substr(18, 1024), c.tvk + std::string(1024 - c.tvk.size(), '\0'));
            // The scan field at 7186 holds only the file name, "rec.scan", never the long folder.
            EXPECT_EQ(bytes.substr(7186, 8), c.scan.empty() ? std::string(8, '\0') : "rec.scan");
            continue;
        }
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_THROW(RunIndexWriter(contents).write(), FileIOEx);
        // Console output is not checked here; the capture is only ended.
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Cannot write the run index file rec.1.obr: the name for field " +
                                std::to_string(c.refused_field) + " is ",
                            0),
                  0u)
            << err.substr(0, 200);
        // Refused before anything is written or moved.
        EXPECT_EQ(read_file("rec.1.obr"), "earlier");
        EXPECT_TRUE(fs::exists("p.xml"));
        EXPECT_FALSE(fs::exists("UpdatedParameters.xml"));
        EXPECT_FALSE(fs::exists("rec.1.xml"));
    }
}

TEST(RunIndexWriter, IndexThatCannotBeWrittenThrowsFileIOEx) {
    struct Case {
        std::string name;
        std::string index_name;
        bool nothing_moved;  // the failure comes before the parameter file's turn
    };
    // A missing folder fails before the parameter file's turn. /dev/full fails later, so nothing
    // is said about the parameter file in that case.
    const std::vector<Case> cases = {
        {"folder missing", "missing/rec.1.obr", true},
        {"device full", "/dev/full", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        write_file(folder / "p.xml", kParameters);
        InFolder in(folder.path());
        RunIndexContents contents = contents_for("d/rec.raw");
        contents.index_name = c.index_name;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Both cases throw FileIOEx after printing the reason.
        EXPECT_THROW(RunIndexWriter(contents).write(), FileIOEx);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Cannot write the run index file " + c.index_name + ": ", 0), 0u) << err;
        if (c.nothing_moved) {
            EXPECT_TRUE(fs::exists("p.xml"));
            EXPECT_FALSE(fs::exists("UpdatedParameters.xml"));
        }
    }
}

}  // namespace
