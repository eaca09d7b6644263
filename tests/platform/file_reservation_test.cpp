// The claimed file name of a run: created exclusively, removed by every early
// end (exit_process among them), kept once the run has written it.
#include "platform/file_reservation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/internal/claim.h"
#include "platform/internal/removal_list.h"
#include "platform/output_commit.h"
#include "platform/signals.h"
#include "support/open_descriptors.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(FileReservation, OnlyANameThatDoesNotExistCanBeClaimed) {
    struct Case {
        const char* name;
        const char* existing;  // what lies at the name before the claim
        int error_number;      // 0 = claimed
    };
    const Case cases[] = {
        {"free name", "", 0},
        {"file", "file", EEXIST},
        {"link to a file", "link", EEXIST},
        {"dangling link", "dangling", EEXIST},
        {"folder", "folder", EEXIST},
        {"name over 255 bytes", "", ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string target = dir / "target";
        write_file(target, "kept");
        std::string name = dir / "rec.1.obr";
        const std::string existing = c.existing;
        if (existing == "file") write_file(name, "kept");
        if (existing == "link") fs::create_symlink(target, name);
        if (existing == "dangling") fs::create_symlink(dir / "nowhere", name);
        if (existing == "folder") fs::create_directory(name);
        if (c.error_number == ENAMETOOLONG) name = dir / std::string(300, 'r').append(".1.obr");

        int error_number = -1;
        const bool claimed = platform::reserve_file(name, error_number);
        EXPECT_EQ(claimed, c.error_number == 0);
        EXPECT_EQ(error_number, c.error_number);
        if (claimed) {
            EXPECT_EQ(platform::reserved_file(), name);
            EXPECT_EQ(read_file(name), "");
            platform::release_reserved_file();
            EXPECT_FALSE(fs::exists(name));
        } else {
            EXPECT_EQ(platform::reserved_file(), "");
        }
        // What was there before is untouched.
        EXPECT_EQ(read_file(target), "kept");
        if (existing == "file") {
            EXPECT_EQ(read_file(name), "kept");
        }
        if (existing == "dangling") {
            EXPECT_FALSE(fs::exists(dir / "nowhere"));
        }
    }
}

TEST(FileReservation, AKeptClaimStaysAndIsNoLongerRemoved) {
    TempFolder dir;
    const std::string name = dir / "rec.1.obr";
    int error_number = 0;
    ASSERT_TRUE(platform::reserve_file(name, error_number));
    write_file(name, "index");
    platform::keep_reserved_file();
    EXPECT_EQ(platform::reserved_file(), "");
    platform::release_reserved_file();
    EXPECT_EQ(read_file(name), "index");
}

// What a run holds open for as long as it holds its claim reaches no
// program it starts (the validation utility): the claimed index, and the
// working folder whose lock the claim's removal takes, are opened
// close-on-exec.
TEST(FileReservation, WhatTheRunHoldsOpenIsClosedOnExec) {
    struct Case {
        const char* name;
        std::string held;  // what a descriptor leads to, in the run's folder
    };
    const Case cases[] = {
        {"the claimed run index", "rec.1.obr"},
        {"the working folder", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        InFolder in(dir.path());
        platform::hold_outputs();
        int error_number = 0;
        ASSERT_TRUE(platform::reserve_file("rec.1.obr", error_number));
        bool close_on_exec = false;
        EXPECT_GE(descriptors_on(fs::canonical(c.held).string(), close_on_exec), 1);
        EXPECT_TRUE(close_on_exec);
        platform::release_reserved_file();
        platform::discard_outputs();
        EXPECT_FALSE(fs::exists("rec.1.obr"));
    }
}

// The claim is the file it made, not its name: once something else stands
// under the name (another run's index moved there, a file written into it
// or made anew after the claim was removed) no cleanup removes it, neither
// the release nor the signal handler; a claim removed by someone is gone.
struct ClaimCase {
    const char* name;
    std::string then;  // what happens to the claim: "" nothing, "-" removed, "-+" removed and made anew,
                       // "w" written into, "r" another file renamed over it
    platform::ClaimState state;
    std::string stays;  // the content left under the name; "-" nothing
};

const std::vector<ClaimCase>& claim_cases() {
    static const std::vector<ClaimCase> cases = {
        {"untouched", "", platform::ClaimState::own, "-"},
        {"another run's index renamed over it", "r", platform::ClaimState::replaced, "other index"},
        {"written into", "w", platform::ClaimState::replaced, "written"},
        {"removed", "-", platform::ClaimState::vanished, "-"},
        {"removed and made anew, empty", "-+", platform::ClaimState::replaced, ""},
    };
    return cases;
}

// Claims `name` and does to it what the case says.
void claim_and_change(const std::string& name, const ClaimCase& c) {
    int error_number = 0;
    if (!platform::reserve_file(name, error_number)) std::abort();
    if (c.then == "r") {
        write_file(name + ".other", "other index");
        fs::rename(name + ".other", name);
    } else if (c.then == "w") {
        write_file(name, "written");
    } else if (c.then == "-" || c.then == "-+") {
        fs::remove(name);
        if (c.then == "-+") write_file(name, "");
    }
}

void expect_left(const std::string& name, const ClaimCase& c) {
    if (c.stays == "-") {
        EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    } else {
        EXPECT_EQ(read_file(name), c.stays);
    }
}

TEST(FileReservation, TheClaimIsTheFileItMade) {
    for (const ClaimCase& c : claim_cases()) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string name = dir / "rec.1.obr";
        claim_and_change(name, c);
        EXPECT_EQ(platform::claim_state(), c.state);
        platform::release_reserved_file();
        EXPECT_EQ(platform::claim_state(), platform::ClaimState::none);
        expect_left(name, c);
        EXPECT_EQ(platform::listed_count(), 0);
    }
}

TEST(FileReservationDeathTest, ASignalRemovesOnlyTheClaimItself) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const ClaimCase& c : claim_cases()) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string name = dir / "rec.1.obr";
        EXPECT_EXIT(
            {
                platform::remove_listed_files_on_signals();
                claim_and_change(name, c);
                std::raise(SIGTERM);
                std::abort();
            },
            testing::KilledBySignal(SIGTERM), "^$");
        expect_left(name, c);
    }
}

TEST(FileReservationDeathTest, ADirectEndRemovesTheClaim) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int status : {1, 0, -1}) {
        SCOPED_TRACE(status);
        TempFolder dir;
        const std::string name = dir / "rec.1.obr";
        EXPECT_EXIT(
            {
                int error_number = 0;
                if (!platform::reserve_file(name, error_number)) std::abort();
                platform::exit_process(status);
            },
            testing::ExitedWithCode(status & 0xFF), "");
        EXPECT_FALSE(fs::exists(name));
    }
}

}  // namespace
