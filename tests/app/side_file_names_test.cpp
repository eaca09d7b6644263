// The side-file names: the first free number for each word, next to the data
// file, returned without the folder.
#include "app/side_file_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using NameFunction = std::function<std::string(const char*)>;

TEST(SideFileNames, FirstNumberThatDoesNotOpen) {
    struct Case {
        std::string name;
        NameFunction next;
        std::string data_path;           // relative to the working folder
        std::vector<std::string> files;  // present in the working folder
        std::string expected;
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        fs::create_directory(folder.path() / "d");
        fs::create_directory(folder.path() / "v1.2");
        for (const std::string& f : c.files) write_file(folder / f, "x");
        InFolder in(folder.path());
        EXPECT_EQ(c.next(c.data_path.c_str()), c.expected);
        // An absolute data path gives the same name.
        EXPECT_EQ(c.next((folder / c.data_path).c_str()), c.expected);
    }
}

}  // namespace
