/*
 * Tests the hpf recording encoder and LocalHpfServer, which opens a recording and answers
 * dispatched calls about it. Bytes builds each expected file byte by byte, so the encoder is
 * checked against an independent layout: a 20-byte header, one 68-byte table entry per channel (a
 * 64-byte label and a u32 count), then all channels' float samples in table order. The server is
 * opened on a file, then answers either through the typed calls or through invoke with a dispatch
 * id. Once closed, or after a failed open, those calls throw HpfServerError. Further tests cover
 * malformed files, non-regular files, bad arguments, answers of the wrong type, and a very wide
 * channel table under an address-space limit.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "signal/hpf_server.h"
#include "support/hpf_file.h"
#include "support/test_support.h"


namespace fs = std::filesystem;

namespace {

// Builds the documented byte layout by hand.
struct Bytes {
    // The bytes accumulated so far; each helper appends to it and returns *this so calls chain.
    std::string s;
    Bytes& raw(const std::string& t) {
        s += t;
        return *this;
    }
    // Little-endian, low byte first: 3 becomes 03 00 00 00, as the check on the channel count
    // below confirms.
    Bytes& u32(std::uint32_t v) {
        for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
        return *this;
    }
    // The low 32 bits go first, then the high 32, so the 8 bytes of the double come out
    // little-endian as a whole.
    Bytes& f64(double v) {
        std::uint64_t u = std::bit_cast<std::uint64_t>(v);
        return u32(static_cast<std::uint32_t>(u)).u32(static_cast<std::uint32_t>(u >> 32));
    }
    // The float's bit pattern is written unchanged, so 1.0f gives 00 00 80 3F.
    Bytes& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    // Pads with NULs to the fixed 64-byte field; callers pass at most 64 characters and use raw
    // for a label that fills the field exactly.
    Bytes& label(const std::string& t) { return raw(t + std::string(64 - t.size(), '\0')); }
};

// 8 magic bytes, a u32 count and an f64 rate make 20 bytes, which is why every table offset below
// starts at 20.
std::string header(std::uint32_t n, double rate) { return Bytes().raw("OMBRHPF1").u32(n).f64(rate).s; }

TEST(EncodeHpfRecording, GivesTheDocumentedLayout) {
    const std::string long_label(70, 'L');
    std::string bytes, error;
    // The 70-character label is cut to 64 with no terminator, an empty channel still gets its
    // entry with count 0, and the samples of all three channels follow the whole table.
    ASSERT_TRUE(
        encode_hpf_recording(4000.5, {{"EMG 1", {1.0f, -2.5f}}, {long_label, {}}, {"", {0.25f}}}, bytes, error))
        << error;
    const std::string expected = Bytes()
                                     .raw("OMBRHPF1")
                                     .u32(3)
                                     .f64(4000.5)
                                     .label("EMG 1")
                                     .u32(2)
                                     .raw(std::string(64, 'L'))
                                     .u32(0)
                                     .label("")
                                     .u32(1)
                                     .f32(1.0f)
                                     .f32(-2.5f)
                                     .f32(0.25f)
                                     .s;
    EXPECT_EQ(bytes, expected);
    // Spot-check the byte order against literal bytes: 1.0f is 3F800000.
    EXPECT_EQ(expected.substr(20 + 3 * 68, 4), std::string("\x00\x00\x80\x3F", 4));
    // Offset 8 holds the channel count, just after the 8 magic bytes.
    EXPECT_EQ(expected.substr(8, 4), std::string("\x03\x00\x00\x00", 4));
}

TEST(WriteHpfRecording, ReportsAFileThatCannotBeCreated) {
    TempFolder dir;
    std::string error;
    // The subfolder does not exist, so creation fails: the call returns false and explains why in
    // error.
    EXPECT_FALSE(write_hpf_recording(dir / "missing/r.hpf", 1000.0, {{"a", {1.0f}}}, error));
    EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

TEST(LocalHpfServer, AnswersEveryCall) {
    TempFolder dir;
    std::string error;
    const std::vector<float> a = {0.5f, -1.0f, 2.0f, 3.5f};
    const std::vector<float> b = {7.0f, 8.0f};
    // The second label is exactly 64 characters, filling its field with no NUL after it.
    ASSERT_TRUE(write_hpf_recording(dir / "r.hpf", 2000.0, {{"first", a}, {std::string(64, 'x'), b}}, error));

    LocalHpfServer server;
    server.open(dir / "r.hpf");
    EXPECT_EQ(server.channel_count(), 2);
    EXPECT_EQ(server.sample_rate(0), 2000.0);
    EXPECT_EQ(server.channel_name(0), "first");
    EXPECT_EQ(server.channel_name(1), std::string(64, 'x'));
    EXPECT_EQ(server.query_2(), 0);
    // query_3 gives the longest channel's count (4), not that of any single channel.
    EXPECT_EQ(server.query_3(), 4);  // the longest channel
    EXPECT_EQ(server.channel_samples(0, 0, 4), a);
    // Asking for 4 samples of a 2-sample channel gives just the 2 it has.
    EXPECT_EQ(server.channel_samples(1, 0, 4), b);
    // query_9 is the channel's sample count divided by the rate, 4 / 2000 here.
    EXPECT_EQ(server.query_9(0), 4.0 / 2000.0);
    EXPECT_EQ(server.query_9(1), 2.0 / 2000.0);

    struct Window {
        std::int32_t first, most;
        std::vector<float> expected;
    };
    // A window starting at or past the end, or asking for 0, gives nothing; {2, 2147483647} shows
    // that a count near the int32 limit still yields the remaining two samples.
    const Window windows[] = {
        {1, 2, {-1.0f, 2.0f}}, {3, 10, {3.5f}}, {0, 0, {}}, {4, 1, {}}, {9, 1, {}}, {2, 2147483647, {2.0f, 3.5f}},
    };
    for (const Window& w : windows)
        EXPECT_EQ(server.channel_samples(0, w.first, w.most), w.expected) << w.first << " " << w.most;

    // The same calls straight through the entry point.
    EXPECT_EQ(std::get<std::int32_t>(server.invoke(HpfDispatchId::channel_count, {})), 2);
    EXPECT_EQ(std::get<std::vector<float>>(server.invoke(HpfDispatchId::channel_samples, {1, 1, 5})),
              std::vector<float>{8.0f});

    // After close every call throws, and a second close must not.
    server.close();
    EXPECT_THROW(server.channel_count(), HpfServerError);
    server.close();  // closing twice is harmless
}

TEST(LocalHpfServer, RejectsFilesThatAreNotWellFormedRecordings) {
    // One table entry announcing 2 samples; the cases below append too few, exactly enough, or too
    // many sample bytes.
    const std::string one_channel_table = Bytes().label("c").u32(2).s;
    const std::string two_samples = Bytes().f32(1.0f).f32(2.0f).s;
    struct Case {
        const char* what;
        std::string content;
        const char* message;
    };
    // The 9-byte header is shorter than 20; a 2-channel header followed by one entry cannot hold
    // its table; 0xFFFFFFFF entries cannot fit at all; 7 of 8 sample bytes or 1 extra byte is
    // "damaged"; a count of 0x80000000 does not fit an int32.
    const Case cases[] = {
        {"empty file", "", "not an hpf recording"},
        {"short header", "OMBRHPF1\x01", "not an hpf recording"},
        {"other magic", Bytes().raw("OMBRHPF2").u32(0).f64(1000.0).s, "not an hpf recording"},
        {"raw-like bytes", std::string(2000, '\x05'), "not an hpf recording"},
        {"table does not fit", header(2, 1000.0) + one_channel_table, "channel table"},
        {"huge channel count", header(0xFFFFFFFFu, 1000.0), "channel table"},
        {"missing samples", header(1, 1000.0) + one_channel_table + two_samples.substr(0, 7), "damaged"},
        {"extra byte", header(1, 1000.0) + one_channel_table + two_samples + "x", "damaged"},
        {"count above int32", header(1, 1000.0) + Bytes().label("c").u32(0x80000000u).s, "announces"},
    };
    TempFolder dir;
    for (const Case& c : cases) {
        write_file(dir / "r.hpf", c.content);
        LocalHpfServer server;
        try {
            server.open(dir / "r.hpf");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const HpfServerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // A refused open must leave the server closed, not half open.
        EXPECT_THROW(server.channel_count(), HpfServerError) << c.what << ": left open";
    }
    LocalHpfServer server;
    EXPECT_THROW(server.open(dir / "absent.hpf"), HpfServerError);

    // The smallest well-formed files are accepted.
    write_file(dir / "r.hpf", header(0, 0.0));
    server.open(dir / "r.hpf");
    EXPECT_EQ(server.channel_count(), 0);
    write_file(dir / "r.hpf", header(1, 1000.0) + one_channel_table + two_samples);
    // The same server object is opened again on another file without a close in between.
    server.open(dir / "r.hpf");
    EXPECT_EQ(server.channel_samples(0, 0, 2), (std::vector<float>{1.0f, 2.0f}));
}

// Only a regular file is opened (links followed), and what stands there
// otherwise is never opened, so a FIFO cannot hold the read up.
TEST(LocalHpfServer, OpensOnlyARegularFile) {
    TempFolder dir;
    const std::string d = dir.path().string() + "/";
    write_file(d + "r.hpf", header(0, 1000.0));
    fs::create_symlink("r.hpf", d + "link.hpf");
    ASSERT_EQ(::mkfifo((d + "fifo.hpf").c_str(), 0600), 0);
    fs::create_directory(d + "folder.hpf");
    // Because links are followed, this entry is judged by its target, a character device.
    fs::create_symlink("/dev/zero", d + "zero.hpf");
    struct Case {
        const char* name;
        std::string error;  // "" = opened
    };
    const std::vector<Case> cases = {
        {"r.hpf", ""},
        {"link.hpf", ""},
        {"absent.hpf", "cannot open \"" + d + "absent.hpf\""},
        {"fifo.hpf", "cannot open \"" + d + "fifo.hpf\": it is a FIFO, not a regular file"},
        {"folder.hpf", "cannot open \"" + d + "folder.hpf\": it is a folder, not a regular file"},
        {"zero.hpf", "cannot open \"" + d + "zero.hpf\": it is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHpfServer server;
        try {
            server.open(d + c.name);
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(server.sample_rate(0), 1000.0);
        } catch (const HpfServerError& e) {
            // The whole message is compared, so its wording and the quoted path must match
            // exactly.
            EXPECT_EQ(e.what(), c.error);
            EXPECT_THROW(server.channel_count(), HpfServerError);
        }
    }
}

TEST(LocalHpfServer, RejectsBadCalls) {
    TempFolder dir;
    std::string error;
    ASSERT_TRUE(write_hpf_recording(dir / "r.hpf", 1000.0, {{"a", {1.0f}}, {"b", {2.0f}}}, error));
    struct Case {
        const char* what;
        HpfDispatchId id;
        std::vector<HpfValue> args;
        const char* message;
    };
    const Case cases[] = {
        {"label index past the end", HpfDispatchId::channel_name, {2}, "out of range"},
        {"negative label index", HpfDispatchId::channel_name, {-1}, "out of range"},
        {"samples index past the end", HpfDispatchId::channel_samples, {5, 0, 1}, "out of range"},
        {"negative first sample", HpfDispatchId::channel_samples, {0, -1, 1}, ">= 0"},
        {"negative sample count", HpfDispatchId::channel_samples, {0, 0, -1}, ">= 0"},
        {"query_9 index past the end", HpfDispatchId::query_9, {2}, "out of range"},
        {"unknown dispatch id", static_cast<HpfDispatchId>(8), {}, "unknown method 8"},
        {"missing argument", HpfDispatchId::channel_samples, {0, 0}, "takes 3"},
        {"extra argument", HpfDispatchId::channel_count, {0}, "takes 0"},
        {"string for an index", HpfDispatchId::channel_name, {std::string("0")}, "wrong type"},
        {"double for an index", HpfDispatchId::sample_rate, {0.0}, "wrong type"},
        {"number for a path", HpfDispatchId::open, {1}, "wrong type"},
    };
    LocalHpfServer server;
    server.open(dir / "r.hpf");
    for (const Case& c : cases) {
        try {
            server.invoke(c.id, c.args);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const HpfServerError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // Still usable after the refused calls.
    EXPECT_EQ(server.channel_name(1), "b");

    LocalHpfServer closed;
    // A server that was never opened refuses even the calls that take no arguments.
    for (HpfDispatchId id : {HpfDispatchId::channel_count, HpfDispatchId::query_2, HpfDispatchId::query_3})
        EXPECT_THROW(closed.invoke(id, {}), HpfServerError) << static_cast<int>(id);
    EXPECT_THROW(closed.sample_rate(0), HpfServerError);
    EXPECT_THROW(closed.channel_samples(0, 0, 1), HpfServerError);
}

// A server whose every answer has the wrong type: each typed call refuses it.
class WrongTypeServer : public HpfServer {
public:
    // Answers a string to every id, so each typed wrapper must catch the mismatch itself.
    HpfValue invoke(HpfDispatchId id, const std::vector<HpfValue>&) override {
        if (id == HpfDispatchId::channel_samples) return std::string("not floats");
        return std::string("?");
    }
};

TEST(HpfServer, TypedCallsRefuseAnswersOfTheWrongType) {
    WrongTypeServer server;
    EXPECT_THROW(server.channel_count(), HpfServerError);
    EXPECT_THROW(server.sample_rate(0), HpfServerError);
    EXPECT_THROW(server.query_2(), HpfServerError);
    EXPECT_THROW(server.query_3(), HpfServerError);
    EXPECT_THROW(server.query_9(0), HpfServerError);
    // A string is what channel_name expects, so "?" passes through.
    EXPECT_EQ(server.channel_name(0), "?");
    try {
        server.channel_samples(0, 0, 1);
        ADD_FAILURE() << "accepted";
    } catch (const HpfServerError& e) {
        // The refusal for samples names the expected element type rather than a generic "wrong
        // type".
        EXPECT_NE(std::string(e.what()).find("4-byte floats"), std::string::npos) << e.what();
    }
}

// A recording of more channels than the server holds entries for: every
// channel, held or read from the table when asked for, answers as its own
// entry says, in any order of asking.
TEST(LocalHpfServer, AnswersForEveryChannelOfAWideRecording) {
    TempFolder dir;
    std::vector<HpfChannel> channels;
    for (int c = 0; c < 150; ++c) {
        HpfChannel ch{"ch " + std::to_string(c), {}};
        // Channel c holds c % 7 samples of value c + k/8, so every channel's samples and counts
        // differ from its neighbours'.
        for (int k = 0; k < c % 7; ++k) ch.samples.push_back(static_cast<float>(c) + 0.125f * static_cast<float>(k));
        channels.push_back(std::move(ch));
    }
    std::string error;
    ASSERT_TRUE(write_hpf_recording(dir / "r.hpf", 100.0, channels, error)) << error;
    LocalHpfServer server;
    server.open(dir / "r.hpf");
    EXPECT_EQ(server.channel_count(), 150);
    // The longest channels hold 6 samples (c % 7 == 6).
    EXPECT_EQ(server.query_3(), 6);
    // The order is mixed, straddles 63–65, and revisits 64, so answers must not depend on which
    // channel was asked for last.
    for (int c : {149, 0, 63, 64, 65, 100, 64, 1, 148}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(server.channel_name(c), channels[c].label);
        EXPECT_EQ(server.channel_samples(c, 0, 6), channels[c].samples);
        EXPECT_EQ(server.query_9(c), static_cast<double>(channels[c].samples.size()) / 100.0);
        // The announced count is the table's count for the channel, whatever its length.
        EXPECT_EQ(server.announced_sample_count(c), channels[c].samples.size());
    }
    EXPECT_THROW(server.channel_name(150), HpfServerError);
}

#if !defined(__SANITIZE_ADDRESS__)
// A channel table of five million entries (340 MB, a hole in a sparse file):
// the server opens it, and answers for its first and last channels, within
// 32 MB more address space than it had.
TEST(LocalHpfServerDeathTest, AWideChannelTableIsOpenedWithinAMemoryLimit) {
    // The fast style forks and runs the child body directly, without re-executing the test binary.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder dir;
    constexpr std::uint32_t kChannels = 5000000;
    write_file(dir / "r.hpf", header(kChannels, 20000.0));
    // The file grows to 20 + 68 × 5,000,000 bytes of holes, which read as zeros: every label is
    // empty and every count is 0.
    std::filesystem::resize_file(dir / "r.hpf", 20 + 68ull * kChannels);
    // The child caps its own address space at 32 MB; exit code 3 means the cap could not be set
    // and 1 means a wrong answer, so only exit code 0 passes.
    EXPECT_EXIT(
        {
            if (!limit_address_space(32 << 20)) std::_Exit(3);
            LocalHpfServer server;
            server.open(dir / "r.hpf");
            const bool answers = server.channel_count() == static_cast<std::int32_t>(kChannels) &&
                                 server.query_3() == 0 && server.channel_samples(0, 0, 0).empty() &&
                                 server.channel_name(kChannels - 1).empty();
            std::_Exit(answers ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
