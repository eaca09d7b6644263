// The side-file names: the first free number for each word, next to the data
// file, returned without the folder.
#include "app/side_file_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using NameFunction = std::function<std::string(const char*)>;

TEST(SideFileNames, FirstNumberUnderWhichNothingStands) {
    struct Case {
        std::string name;
        NameFunction next;
        std::string data_path;           // relative to the working folder
        std::vector<std::string> files;  // present in the working folder
        std::string expected;
        std::vector<std::string> others = {};  // FIFOs, or with "->" links that lead nowhere
    };
    const std::vector<Case> cases = {
        {"none present", next_chain_file_name, "d/trial01.hpf", {}, "trial01.chain1"},
        {"two taken", next_chain_file_name, "d/trial01.hpf", {"d/trial01.chain1", "d/trial01.chain2"},
         "trial01.chain3"},
        {"a gap is reused", next_seg_file_name, "d/rec.raw", {"d/rec.seg1", "d/rec.seg3"}, "rec.seg2"},
        {"beside the data, not here", next_res_file_name, "d/rec.raw", {"rec.res1"}, "rec.res1"},
        {"other words do not count", next_tvk_file_name, "d/rec.raw", {"d/rec.res1", "d/rec.chain1"}, "rec.tvk1"},
        {"ten and up", next_tvk_file_name, "rec.raw",
         {"rec.tvk1", "rec.tvk2", "rec.tvk3", "rec.tvk4", "rec.tvk5", "rec.tvk6", "rec.tvk7", "rec.tvk8", "rec.tvk9"},
         "rec.tvk10"},
        {"last dot only", next_res_file_name, "d/a.b.raw", {"d/a.b.res1"}, "a.b.res2"},
        // Without a '.' in the file name the names stand alone in the working
        // folder; a '.' in a folder name does not count.
        {"no dot", next_chain_file_name, "v1.2/rec", {"chain1"}, "chain2"},
        // Anything under a name takes its number; the names are only looked
        // at, so a FIFO (which an open would wait on) is passed over.
        {"a FIFO", next_seg_file_name, "d/rec.raw", {}, "rec.seg2", {"d/rec.seg1"}},
        {"a link that leads nowhere", next_res_file_name, "d/rec.raw", {}, "rec.res2", {"->d/rec.res1"}},
        {"a folder", next_tvk_file_name, "d/rec.raw", {"d/rec.tvk1/x"}, "rec.tvk2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        fs::create_directory(folder.path() / "d");
        fs::create_directory(folder.path() / "v1.2");
        for (const std::string& f : c.files) {
            fs::create_directories(fs::path(folder / f).parent_path());
            write_file(folder / f, "x");
        }
        for (const std::string& o : c.others) {
            if (o.rfind("->", 0) == 0)
                fs::create_symlink("nowhere", folder.path() / o.substr(2));
            else
                ASSERT_EQ(::mkfifo((folder / o).c_str(), 0600), 0);
        }
        InFolder in(folder.path());
        EXPECT_EQ(c.next(c.data_path.c_str()), c.expected);
        // An absolute data path gives the same name.
        EXPECT_EQ(c.next((folder / c.data_path).c_str()), c.expected);
    }
}

}  // namespace
