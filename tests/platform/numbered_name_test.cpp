// A name taken without replacing anything, whichever way the file system
// allows it: the file ends under one name, the new one or the old, never
// under both, and nothing that stood under the new name is touched.
#include "platform/internal/numbered_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/interposed_rename.h"
#include "platform/interposed_unlink.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(NumberedName, ANameIsTakenWithoutReplacingAndTheFileKeepsOneName) {
    const auto& [no_replace, hard_link, look_and_rename] = interposed_rename::ways;
    struct Case {
        const char* name;
        const interposed_rename::Way& way;
        bool dangling_link_there;  // else nothing stands under the new name
        int first_name_error;      // removing the first name fails with it (0: it goes)
        int result;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"free name", no_replace, false, 0, 0, {"to"}},
        {"free name", hard_link, false, 0, 0, {"to"}},
        {"free name", look_and_rename, false, 0, 0, {"to"}},
        {"a dangling link there", no_replace, true, 0, EEXIST, {"from", "to"}},
        {"a dangling link there", hard_link, true, 0, EEXIST, {"from", "to"}},
        {"a dangling link there", look_and_rename, true, 0, EEXIST, {"from", "to"}},
        // Linked under the new name, the old one will not go: the new one
        // goes again, and the file is where it was.
        {"the first name cannot go", hard_link, false, EIO, EIO, {"from"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.way.name);
        TempFolder dir;
        InFolder in(dir.path());
        write_file("from", "ours");
        if (c.dangling_link_there) fs::create_symlink("nowhere", "to");
        interposed_rename::refuse_no_replace(c.way.no_replace_error);
        interposed_rename::refuse_links(c.way.link_error);
        if (c.first_name_error != 0) interposed_unlink::fail_next(1, c.first_name_error);
        const int result = platform::rename_without_replacing("from", "to");
        interposed_unlink::fail_next(0, 0);
        interposed_rename::refuse_no_replace(0);
        interposed_rename::refuse_links(0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(folder_listing("."), c.after);
        EXPECT_EQ(read_file(c.result == 0 ? "to" : "from"), "ours");
        if (c.dangling_link_there) {
            EXPECT_EQ(fs::read_symlink("to"), "nowhere");
        }
    }
}

}  // namespace
