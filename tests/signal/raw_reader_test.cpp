// The "raw" recording reader, against files written by the test-recording
// writer's exact mode: layout, ratios, file-name endings, the checks of
// damaged files and the channel-selection stops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "signal/data_file_reader.h"
#include "recording_test_support.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::array<std::int32_t, DataFileReader::max_channels>;

// Every channel not listed stays 0 from the value-initialised array, so keys_for({0, 2}) puts 1 at
// indices 0 and 2 and 0 at the other fourteen. The listed channels must lie below max_channels,
// since they index the array directly.
Keys keys_for(std::initializer_list<int> channels) {
    Keys keys{};
    for (int c : channels) keys[c] = 1;
    return keys;
}

// Yields start, start + step, and so on, count values in all. For example, ramp(300, 32767, -219)
// ends at 32767 - 299 x 219 = -32714, which stays inside the 16-bit range.
std::vector<int> ramp(int count, int start, int step) {
    std::vector<int> v;
    for (int i = 0; i < count; ++i) v.push_back(start + i * step);
    return v;
}

// 300 samples reaching both ends of the 16-bit range, with mixed signs.
std::vector<int> extremes(int count) {
    // The pattern cycles every 9 samples. Its first two entries, -32768 and 32767, get nothing
    // added, so both ends of the range are hit exactly. Every other entry gets i added: i = 9
    // gives -32768, i = 10 gives 32767, and i = 11 gives -1 + 11 = 10.
    std::vector<int> v;
    const int pattern[] = {-32768, 32767, -1, 0, 1, -257, 256, 12345, -12345};
    for (int i = 0; i < count; ++i) v.push_back(pattern[i % 9] + (i % 9 >= 2 ? i : 0));
    return v;
}

// The reader yields doubles, so the expected integers are widened for an element-wise comparison.
// Every 16-bit value is exact as a double, so EXPECT_EQ can compare without a tolerance.
std::vector<double> as_doubles(const std::vector<int>& v) { return std::vector<double>(v.begin(), v.end()); }

// This is the line load prints on standard output: the channel count, then the per-channel length.
// For example, data_line(1, 6) gives " data size  1 data length 6\n", with two spaces after
// "size".
std::string data_line(std::size_t channels, std::size_t length) {
    return " data size  " + std::to_string(channels) + " data length " + std::to_string(length) + "\n";
}

// Writes the value high byte first, matching the big-endian fields that raw_header lays out. For
// example, 60000 = 0xEA60 puts 0xEA at offset and 0x60 at offset + 1. The whole file is read and
// written back, so the patch lands at the same place whatever the file's size.
void patch_u16(const std::string& path, std::size_t offset, std::uint16_t value) {
    std::string bytes = read_file(path);
    bytes[offset] = static_cast<char>(value >> 8);
    bytes[offset + 1] = static_cast<char>(value & 0xFF);
    write_file(path, bytes);
}

// Byte k takes bits 31 - 8k down to 24 - 8k, most significant first. For example, 70000 =
// 0x00011170 is written as 00 01 11 70.
void patch_u32(const std::string& path, std::size_t offset, std::uint32_t value) {
    std::string bytes = read_file(path);
    for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<char>((value >> (24 - 8 * k)) & 0xFF);
    write_file(path, bytes);
}

// Each case writes channels through write_raw, then selects some of them with no_channels and the
// keys. It expects the kept ones in ascending channel order, which is not always the order of the
// keys listed.
TEST(RawReader, ReadsTheSelectedChannelsInChannelOrder) {
    const std::vector<int> ch0 = extremes(300);
    const std::vector<int> ch2 = ramp(300, 32767, -219);  // down to -32714
    const std::vector<int> ch1 = ramp(300, -150, 1);
    struct Case {
        const char* name;
        Samples written;
        std::vector<std::string> options;
        std::int32_t no_channels;
        Keys keys;
        Samples expected;
    };
    // In each case, written holds one vector per present channel, and expected holds only the
    // channels that the keys select.
    const std::vector<Case> cases = {
        {"mask 0x0005, both channels", {ch0, ch2}, {"--mask", "0x0005", "--block-length", "100", "--block-count", "3"},
         2, keys_for({0, 2}), {ch0, ch2}},
        {"mask 0x0005, only channel 2", {ch0, ch2}, {"--mask", "0x0005", "--block-length", "100", "--block-count", "3"},
         1, keys_for({2}), {ch2}},
        {"three channels, 300 blocks of one sample", {ch0, ch1, ch2},
         {"--mask", "0x0007", "--block-length", "1", "--block-count", "300"}, 3, keys_for({0, 1, 2}), {ch0, ch1, ch2}},
        {"header_length 1000 reads no extra bytes", {ch0}, {"--header-length", "1000", "--block-count", "3"}, 1,
         keys_for({0}), {ch0}},
        {"channel 15 alone", {ch1}, {"--mask", "0x8000", "--block-count", "2"}, 1, keys_for({15}), {ch1}},
        // Channel 1 at half the rate: numerator 3, denominator 6.
        {"half-rate channel", {ch0, ramp(150, 7, -3)},
         {"--mask", "0x0003", "--block-length", "100", "--block-count", "3", "--numerator", "3", "--denominator",
          "1=6"},
         1, keys_for({1}), {ramp(150, 7, -3)}},
        // trunc(21 x 1 / 2) = 10 samples in all, 10 / 3 = 3 per block: 9 read.
        {"truncated per-block count", {ramp(9, -4, 1)},
         {"--block-length", "7", "--block-count", "3", "--denominator", "0=2"}, 1, keys_for({0}), {ramp(9, -4, 1)}},
        // 65535 x 65538 wraps to 65534 in 32 bits: 0 samples per block.
        {"block product wraps in 32 bits", {{}}, {"--block-length", "65535", "--block-count", "65538"}, 1,
         keys_for({0}), {{}}},
        {"zero block length gives empty channels", {{}, {}}, {"--block-length", "0", "--block-count", "5"}, 2,
         keys_for({0, 1}), {{}, {}}},
        {"a zero denominator on an absent channel is harmless", {ch1},
         {"--block-count", "3", "--denominator", "5=0"}, 1, keys_for({0}), {ch1}},
        {"nothing selected", {ch1}, {"--block-count", "3"}, 0, Keys{}, {}},
    };
    // Each case gets its own folder, so a file from an earlier case is never read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = write_raw(dir, "rec.raw", c.written, c.options);
        DataFileReader reader(c.no_channels, c.keys);
        MultiChannelSignal signal;
        // Standard output is captured because load prints the data line there; the lambda assigns
        // the loaded signal out of the capture.
        const std::string out = captured_stdout([&] { signal = reader.load(path); });
        ASSERT_EQ(signal.size(), c.expected.size());
        for (std::size_t k = 0; k < signal.size(); ++k) EXPECT_EQ(signal[k], as_doubles(c.expected[k])) << k;
        // With nothing expected, the data line reports 0 channels of length 0.
        EXPECT_EQ(out, data_line(c.expected.size(), c.expected.empty() ? 0 : c.expected[0].size()));
        EXPECT_EQ(reader.path(), path);
    }
}

// The writer is given a header length larger than the fixed header, plus a trailer. The reader
// must keep both and start the samples after the whole header.
TEST(RawReader, KeepsTheHeaderCountsAndSkipsExtraHeaderBytes) {
    TempFolder dir;
    // 92 bytes of extra header: if they were taken as samples, the first
    // channel would start with 0x5858 words.
    const std::string extra(92, 'X');
    const std::vector<int> ch0 = ramp(8, -3, 1), ch3 = ramp(8, 100, -50);
    // Mask 0x0009 sets bits 0 and 3, so channels 0 and 3 are present. Block length 4 times block
    // count 2 gives each channel 8 samples. The header length of 1600 is the 1508-byte fixed
    // header plus the 92 extra bytes.
    const std::string path = write_raw(dir, "rec.raw", {ch0, ch3},
                                       {"--mask", "0x0009", "--block-length", "4", "--block-count", "2",
                                        "--header-length", "1600", "--extra-header", extra, "--trailer", "session 7"});
    DataFileReader reader(2, keys_for({0, 3}));
    MultiChannelSignal signal;
    captured_stdout([&] { signal = reader.load(path); });
    ASSERT_EQ(signal.size(), 2u);
    EXPECT_EQ(signal[0], as_doubles(ch0));
    EXPECT_EQ(signal[1], as_doubles(ch3));
    // header_length is the value stored in the file (1600), not the fixed length.
    EXPECT_EQ(reader.header().header_length, 1600);
    EXPECT_EQ(reader.header().extra_header, std::vector<std::uint8_t>(extra.begin(), extra.end()));
    EXPECT_EQ(reader.header().active_mask, 0x0009);
    // channel_present follows the mask bits: only 0 and 3 are present.
    for (int c = 0; c < DataFileReader::max_channels; ++c) EXPECT_EQ(reader.channel_present(c), c == 0 || c == 3);
    // channel_count is indexed by channel number, not by position in the signal. So index 1 is
    // channel 1, which is absent and reports 0.
    EXPECT_EQ(reader.channel_count(0), 8u);
    EXPECT_EQ(reader.channel_count(1), 0u);
    EXPECT_EQ(reader.trailer_text(), "session 7");
    // After the buffers are freed, the counts read 0 as well.
    reader.free_channel_buffers();
    EXPECT_EQ(reader.channel_count(0), 0u);
}

// The trailer is read as text up to its first NUL. A trailer with no NUL in it gives all 256
// bytes.
TEST(RawReader, TrailerStopsAtItsFirstNulOrAfter256Bytes) {
    struct Case {
        std::string trailer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"recorded 2024", "recorded 2024"},
        {std::string(256, 'T'), std::string(256, 'T')},  // no NUL at all
    };
    // A single four-sample channel is enough; only the trailer differs between cases.
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string path = write_raw(dir, "rec.raw", {ramp(4, 1, 1)}, {"--trailer", c.trailer});
        DataFileReader reader(1, keys_for({0}));
        captured_stdout([&] { reader.load(path); });
        EXPECT_EQ(reader.trailer_text(), c.expected);
    }
}

// The extension is judged only by the name's last three characters, in any case. So "recraw" is
// read although it has no dot, while "x.raw.bak" and the two-character "aw" are not.
TEST(RawReader, ChoosesTheReaderByTheLastThreeCharactersInAnyCase) {
    struct Case {
        const char* name;
        bool read;
    };
    const std::vector<Case> cases = {
        {"rec.raw", true}, {"rec.RAW", true}, {"rec.Raw", true}, {"recraw", true},
        {"x.raw.bak", false}, {"rec.rew", false}, {"aw", false},
    };
    const std::vector<int> ch0 = ramp(6, -3, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = write_raw(dir, c.name, {ch0}, {});
        DataFileReader reader(1, keys_for({0}));
        MultiChannelSignal signal;
        const std::string out = captured_stdout([&] { signal = reader.load(path); });
        // A name that is refused prints "Invalid file type" instead of the data line and leaves
        // the signal empty.
        if (c.read) {
            ASSERT_EQ(signal.size(), 1u);
            EXPECT_EQ(signal[0], as_doubles(ch0));
            EXPECT_EQ(out, data_line(1, 6));
        } else {
            EXPECT_TRUE(signal.empty());
            EXPECT_EQ(out, "Invalid file type\n");
        }
    }
}

// Denominator 2 on channel 1 gives it 150 samples against channel 0's 300. With both selected, the
// load throws LengthMismatchEx.
TEST(RawReader, ChannelsOfDifferentLengthsCannotBeSelectedTogether) {
    TempFolder dir;
    const std::string path = write_raw(dir, "rec.raw", {ramp(300, 0, 1), ramp(150, 0, 1)},
                                       {"--mask", "0x0003", "--block-length", "100", "--block-count", "3",
                                        "--denominator", "1=2"});
    DataFileReader reader(2, keys_for({0, 1}));
    captured_stdout([&] { EXPECT_THROW(reader.load(path), LengthMismatchEx); });
}

// A name of neither type, a ratio numerator of 0 and denominators that give
// the selected channels different counts leave the reader with what it
// always gave (no channels, empty channels, a length mismatch), which stops
// the run later with a generic exception; the reader names the file and the
// fields at fault first.
TEST(RawReader, NamesTheFileAndTheFieldsWhenTheChannelsCannotBeUsed) {
    // In each case, selected lists the channels whose keys are set to 1. err is the exact text
    // expected on standard error, empty when nothing should be reported.
    struct Case {
        const char* name;
        const char* file;
        Samples written;
        std::vector<std::string> options;
        std::vector<int> selected;
        bool mismatch;     // the load throws LengthMismatchEx
        std::string err;   // "<path>" stands for the file's path
    };
    // Mask 0x0003 with 100 x 3 gives channels 0 and 1 300 samples each before any denominator
    // changes that.
    const std::vector<std::string> two = {"--mask", "0x0003", "--block-length", "100", "--block-count", "3"};
    // Returns a copy of a with b appended, so the shared options stay unchanged for the next case.
    const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"neither raw nor hpf", "rec.dat", {ramp(6, 1, 1)}, {}, {0}, false,
         "Data file <path>: the name must end in raw or hpf\n"},
        {"ratio numerator 0", "rec.raw", {{}}, {"--numerator", "0", "--denominator", "0=1"}, {0}, false,
         "Raw data file <path>: ratio numerator 0, so no channel has samples\n"},
        {"different denominators on the selected channels", "rec.raw", {ramp(300, 0, 1), ramp(150, 0, 1)},
         with(two, {"--denominator", "1=2"}), {0, 1}, true,
         "Raw data file <path>: selected channels 0 and 1 have ratio denominators 1 and 2, so their sample "
         "counts differ (300 and 150)\n"},
        {"a different denominator on a channel not selected", "rec.raw", {ramp(300, 0, 1), ramp(150, 0, 1)},
         with(two, {"--denominator", "1=2"}), {0}, false, ""},
        {"different denominators giving equal counts", "rec.raw", {ramp(300, 0, 1), ramp(300, 0, 1)},
         with(two, {"--numerator", "2", "--denominator", "0=2", "--denominator", "1=2"}), {0, 1}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = write_raw(dir, c.file, c.written, c.options);
        // The key array is built from the selected list, and no_channels is set to its size, so
        // the count check always agrees.
        Keys keys{};
        for (int channel : c.selected) keys[channel] = 1;
        DataFileReader reader(static_cast<int>(c.selected.size()), keys);
        // Standard error is captured around the load because the reader's explanations go there,
        // not to standard output.
        testing::internal::CaptureStderr();
        bool threw = false;
        // A LengthMismatchEx is recorded rather than failing the case, since some cases expect it.
        // Any other Exception fails the case with its text.
        captured_stdout([&] {
            try {
                reader.load(path);
            } catch (const LengthMismatchEx&) {
                threw = true;
            } catch (const Exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        std::string expected = c.err;
        // "<path>" is six characters and is replaced by the real path. Cases with an empty err
        // have no placeholder and expect nothing on standard error.
        if (const std::size_t at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        EXPECT_EQ(threw, c.mismatch);
    }
}

// Each file is written valid, then damaged in place. A case without a damage function has a layout
// that is bad by itself.
TEST(RawReader, RejectsDamagedFilesBeforeReadingPastThem) {
    // A valid two-channel file: 1508 + 2 x 300 x 2 + 256 = 2964 bytes.
    const Samples two = {ramp(300, 0, 1), ramp(300, 0, -1)};
    // Mask 0x0005 makes channels 0 and 2 present. With 300 samples each at two bytes, the samples
    // take 1200 bytes between the 1508-byte header and the 256-byte trailer.
    const std::vector<std::string> two_options = {"--mask", "0x0005", "--block-length", "100", "--block-count", "3"};
    struct Case {
        const char* name;
        Samples written;
        std::vector<std::string> options;
        void (*damage)(const std::string& path);
        std::string message;
    };
    const std::vector<Case> cases = {
        {"samples cut short", two, two_options,
         [](const std::string& p) { std::filesystem::resize_file(p, 2964 - 300); },
         "Raw data file is truncated: 2964 bytes expected, 2664 found\n"},
        {"no room for the trailer", two, two_options,
         [](const std::string& p) { std::filesystem::resize_file(p, 2964 - 1); },
         "Raw data file is truncated: 2964 bytes expected, 2963 found\n"},
        {"shorter than header and trailer", two, two_options,
         [](const std::string& p) { std::filesystem::resize_file(p, 1600); },
         "Raw data file is truncated: 1764 bytes expected, 1600 found\n"},
        {"block count 0", {{}}, {"--block-length", "10", "--block-count", "0"}, nullptr,
         "Raw data file has no sample blocks (block count 0)\n"},
        {"zero denominator on a present channel", {ramp(4, 0, 1), {}},
         {"--mask", "0x0003", "--block-count", "2", "--denominator", "1=0"}, nullptr,
         "Raw data file gives present channel 1 a zero sample ratio denominator\n"},
        {"header length beyond the end", two, two_options, [](const std::string& p) { patch_u16(p, 0, 65535); },
         "Raw data file header length 65535 runs past the end of the file (2964 bytes)\n"},
        // The header swallows the blocks: 2900 + 1200 + 256 bytes needed.
        {"header length inside the file", two, two_options, [](const std::string& p) { patch_u16(p, 0, 2900); },
         "Raw data file is truncated: 4356 bytes expected, 2964 found\n"},
        // 60000 x 70000 samples per channel: the total needs 64 bits.
        {"block count far beyond the file", two, two_options,
         [](const std::string& p) {
             // Offset 1502 holds the block length and 1504 the block count, as raw_header lays
             // them out. This gives 60000 x 70000 = 4.2e9 samples per channel. Over two channels
             // at two bytes each, that is 16800000000 bytes, plus 1508 + 256, which gives the
             // 16800001764 in the message. That total does not fit in 32 bits.
             patch_u16(p, 1502, 60000);
             patch_u32(p, 1504, 70000);
         },
         "Raw data file is truncated: 16800001764 bytes expected, 2964 found\n"},
        {"sample count beyond 32 bits", two, two_options,
         [](const std::string& p) { patch_u32(p, 1434, 0xFFFFFFFFu); },
         "Raw data file gives channel 0 more than 4294967295 samples\n"},
    };
    // Only channel 0 is selected, so each message comes from a check made before any channel
    // selection matters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::string path = write_raw(dir, "rec.raw", c.written, c.options);
        if (c.damage) c.damage(path);
        DataFileReader reader(1, keys_for({0}));
        testing::internal::CaptureStderr();
        // A refused file throws FileIOEx and prints nothing on standard output: the data line is
        // never reached.
        const std::string out = captured_stdout([&] { EXPECT_THROW(reader.load(path), FileIOEx); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(out, "");
    }
}

// The kept channels of a recording may hold 576000000 samples in all, as an
// hpf recording may at 20 kHz: the bound counts the channels that are both
// present and selected, and takes the samples the blocks hold.
TEST(RawReader, KeptChannelsHoldAtMostTheHpfReadersSamples) {
    // 576000000 is 20000 samples a second for 30 minutes on 16 channels, as the refusal message
    // below spells out.
    ASSERT_EQ(DataFileReader::max_kept_samples, 576000000u);
    // The file's contents are never read as samples here; it only supplies a header with channels
    // 0 to 2 present and 3 blocks.
    const Samples three = {ramp(6, 0, 1), ramp(6, 0, 2), ramp(6, 0, 3)};
    TempFolder dir;
    // Channels 0, 1 and 2 present, 3 blocks.
    const std::string path = write_raw(dir, "rec.raw", three, {"--mask", "0x0007", "--block-count", "3"});
    using PerBlock = std::array<std::uint32_t, DataFileReader::max_channels>;
    struct Case {
        const char* name;
        Keys keys;
        PerBlock per_block;
        bool refused;
    };
    // The per-block counts are multiplied by the file's 3 blocks. 192000000 x 3 is exactly
    // 576000000, and 96000000 x 3 on each of two channels is as well. One sample more per block on
    // any kept channel goes over.
    const std::vector<Case> cases = {
        {"one channel at the bound", keys_for({0}), {192000000}, false},
        {"one channel over it", keys_for({0}), {192000001}, true},
        {"two channels at the bound", keys_for({0, 2}), {96000000, 0, 96000000}, false},
        {"two channels over it", keys_for({0, 2}), {96000000, 0, 96000001}, true},
        {"a channel that is not selected does not count", keys_for({0}), {192000000, 4000000000u}, false},
        {"a selected channel the file lacks does not count", keys_for({0, 5}),
         {192000000, 0, 0, 0, 0, 4000000000u}, false},
        // 16 x 4294967295 x 3 needs 64 bits.
        {"counts that need 64 bits", keys_for({0, 1, 2}), {4294967295u, 4294967295u, 4294967295u}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The header is read straight from the opened file, and refuse_too_long is then called
        // with the per-block counts of each case instead of the ones the file gives.
        DataFileReader reader(static_cast<std::int32_t>(c.keys.size()), c.keys);
        std::FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        reader.read_raw_header(file);
        std::fclose(file);
        testing::internal::CaptureStderr();
        bool refused = false;
        try {
            // A refusal is a FileIOEx with an explanation on standard error. An accepted count
            // must leave standard error empty.
            reader.refuse_too_long(c.per_block);
        } catch (const FileIOEx&) {
            refused = true;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(err.empty(), !c.refused) << err;
    }
}

// A recording over the bound is refused with the numbers before anything is
// allocated for its samples: the file's blocks are there (a sparse file of
// 1.15 GB) but are never read.
TEST(RawReader, ARecordingOverTheBoundIsRefusedBeforeItsSamplesAreRead) {
    struct Case {
        const char* name;
        Keys keys;
        std::uint16_t mask;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"one channel", keys_for({0}), 0x0001, " is too long: 576060000 samples over 1 channels, at most 576000000 "
                                               "(30 minutes at 16 channels)\n"},
        // The same bytes split over two channels: each holds half.
        {"two channels", keys_for({0, 1}), 0x0003, " is too long: 576060000 samples over 2 channels, at most "
                                                   "576000000 (30 minutes at 16 channels)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // A small valid file is written first; its header fields are then patched and the file is
        // stretched to the size they imply.
        const Samples samples = c.mask == 0x0001 ? Samples{ramp(4, 0, 1)} : Samples{ramp(4, 0, 1), ramp(4, 0, 2)};
        const std::string path = write_raw(dir, "long.raw", samples,
                                           {"--mask", c.mask == 0x0001 ? "0x0001" : "0x0003", "--block-count", "2"});
        // 60000 samples per block and channel over 9601 blocks for one
        // channel; two channels of half a block each.
        patch_u16(path, 1502, 60000);
        // 60000 samples per block over 9601 blocks is 576060000 samples, one block's worth over
        // the bound.
        patch_u32(path, 1504, 9601);
        if (c.mask == 0x0003) {
            // The numerator at 1434 becomes 1, and the denominators of channels 0 and 1 at 1438
            // and 1442 become 2. Each channel then holds 288030000 samples, still 576060000 in
            // all.
            patch_u32(path, 1434, 1);
            patch_u32(path, 1438, 2);
            patch_u32(path, 1442, 2);
        }
        // The file is grown to 1508 + 2 x 576060000 + 256 bytes, exactly the size the header
        // implies. The truncation check therefore passes, and the bound check is the one that
        // refuses. The added bytes are never written.
        std::filesystem::resize_file(path, 1508 + 2ull * 576060000u + 256);
        DataFileReader reader(static_cast<std::int32_t>(c.mask == 0x0001 ? 1 : 2), c.keys);
        testing::internal::CaptureStderr();
        const std::string out = captured_stdout([&] { EXPECT_THROW(reader.load(path), FileIOEx); });
        // The message names the total over all kept channels and how many channels share it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Raw data file " + path + c.message);
        EXPECT_EQ(out, "");
    }
}

// --- Channels that are not selected ---

// Channel c's j-th sample in the files written by hand below: every value
// of the 16-bit range, different on each channel.
std::int16_t sample_at(int c, std::uint64_t j) {
    // The value is masked to 16 bits and then narrowed, so results from 32768 up come out
    // negative. For example, sample_at(0, 5) is 39595, which reads back as -25941. Adding a
    // multiple of c makes the same j differ from channel to channel.
    return static_cast<std::int16_t>((j * 7919u + static_cast<std::uint64_t>(c) * 104729u) & 0xFFFFu);
}

// The header fields that shape a "raw" file's blocks.
struct Layout {
    // The defaults describe one present channel (channel 0) with one block of one sample.
    std::uint16_t mask = 0x0001;
    std::uint16_t block_length = 1;
    std::uint32_t block_count = 1;
    std::uint32_t numerator = 1;
    // Every denominator starts at 1, so a channel's count is block_length x block_count x
    // numerator unless a case changes it.
    std::array<std::uint32_t, DataFileReader::max_channels> denominators{1, 1, 1, 1, 1, 1, 1, 1,
                                                                         1, 1, 1, 1, 1, 1, 1, 1};
    // n_i and p_i of a present channel, as the format defines them.
    std::uint32_t count(int c) const {
        // The product is taken in 32 bits before the ratio is applied in double and truncated. For
        // example, 60000 x 2000 x 1 / 6000 gives 20000.
        const std::uint32_t product = static_cast<std::uint32_t>(block_length) * block_count;
        return static_cast<std::uint32_t>(std::trunc(static_cast<double>(product) * numerator / denominators[c]));
    }
    // The per-block count drops any remainder, so a channel may hold fewer samples than count. For
    // example, trunc(7 x 3 / 2) = 10 over 3 blocks gives 3 per block and 9 in all. block_count
    // must not be 0.
    std::uint32_t per_block(int c) const { return count(c) / block_count; }
};

// The value is written most significant byte first, bytes bytes in all; higher bits of value are
// dropped.
std::string big_endian(std::uint64_t value, int bytes) {
    std::string s;
    for (int k = bytes - 1; k >= 0; --k) s.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
    return s;
}

// The fixed header of a file of this layout.
std::string raw_header(const Layout& l) {
    // The header starts as zeros of the fixed length. The header-length field at offset 0 is set
    // to that same length, so no extra header bytes follow. The mask goes at 392, the numerator at
    // 1434, the sixteen denominators at 1438 to 1501, the block length at 1502, and the block
    // count at 1504.
    std::string bytes(DataFileReader::fixed_header_length, '\0');
    bytes.replace(0, 2, big_endian(DataFileReader::fixed_header_length, 2));
    bytes.replace(392, 2, big_endian(l.mask, 2));
    bytes.replace(1434, 4, big_endian(l.numerator, 4));
    for (int c = 0; c < DataFileReader::max_channels; ++c)
        bytes.replace(1438 + 4 * c, 4, big_endian(l.denominators[c], 4));
    bytes.replace(1502, 2, big_endian(l.block_length, 2));
    bytes.replace(1504, 4, big_endian(l.block_count, 4));
    return bytes;
}

// A whole file of this layout, every sample from sample_at.
std::string raw_file(const Layout& l) {
    // Blocks follow one another. Within a block, each present channel's per-block words come in
    // ascending channel order. Since channel c's k-th word of block b is sample b x p + k, each
    // channel's samples run on without a break across blocks.
    std::string bytes = raw_header(l);
    for (std::uint32_t b = 0; b < l.block_count; ++b)
        for (int c = 0; c < DataFileReader::max_channels; ++c) {
            if (!((l.mask >> c) & 1u)) continue;
            const std::uint32_t p = l.per_block(c);
            for (std::uint64_t k = 0; k < p; ++k)
                bytes += big_endian(static_cast<std::uint16_t>(sample_at(c, std::uint64_t{b} * p + k)), 2);
        }
    // A zero trailer of the standard length closes the file.
    return bytes + std::string(DataFileReader::trailer_length, '\0');
}

// The words of the channels that are not selected are passed over, through
// the reader's buffer or by a seek: the kept channels come out as they are
// in the file, whatever lies between their words, and the counts of every
// present channel are still known.
TEST(RawReader, ChannelsNotSelectedArePassedOverAndTheKeptOnesReadWhole) {
    struct Case {
        const char* name;
        Layout layout;
        std::vector<int> kept;
    };
    // Builds a layout with all denominators 1, for the cases that change only the shape of the
    // blocks.
    const auto layout = [](std::uint16_t mask, std::uint16_t block_length, std::uint32_t block_count,
                           std::uint32_t numerator) {
        Layout l;
        l.mask = mask;
        l.block_length = block_length;
        l.block_count = block_count;
        l.numerator = numerator;
        return l;
    };
    // With numerator 2, channels 0 and 2 (denominator 2) get 100 x 50 = 5000 samples, 100 per
    // block. Channel 1 (denominator 4) gets 2500, 50 per block, between them.
    Layout lower_ratio = layout(0x0007, 100, 50, 2);
    lower_ratio.denominators[0] = 2;
    lower_ratio.denominators[1] = 4;
    lower_ratio.denominators[2] = 2;
    // 10 x 5 / 1000 truncates to 0, so the kept channel 0 is empty and only channel 1's words are
    // in the blocks.
    Layout kept_has_none = layout(0x0003, 10, 5, 1);
    kept_has_none.denominators[0] = 1000;
    // 40000 bytes of channel 0 passed over, then 80000 of channel 1 read:
    // the gap is left for the next fill of the buffer, which must pass over
    // it before the long run is read.
    Layout long_run_after_gap = layout(0x0003, 1, 3, 40000);
    // Channel 0 gets 3 x 40000 / 2 = 60000 samples, 20000 words or 40000 bytes per block. Channel
    // 1 gets 40000 words, 80000 bytes per block.
    long_run_after_gap.denominators[0] = 2;
    const std::vector<Case> cases = {
        {"16 channels, one sample per block, channel 0 kept", layout(0xFFFF, 1, 3000, 1), {0}},
        {"16 channels, one sample per block, channel 15 kept", layout(0xFFFF, 1, 3000, 1), {15}},
        {"16 channels of 7 samples per block, three kept", layout(0xFFFF, 7, 400, 1), {3, 7, 12}},
        {"present channels between absent ones", layout(0xA5A5, 3, 500, 1), {2, 13}},
        // Runs of 65534, 65536 and 65538 bytes: the reader's buffer holds
        // 65536.
        {"runs just shorter than the buffer", layout(0x000F, 1, 3, 32767), {1, 3}},
        {"runs as long as the buffer", layout(0x000F, 1, 3, 32768), {1, 3}},
        {"runs just longer than the buffer", layout(0x000F, 1, 3, 32769), {0, 2}},
        {"channels of 1.4 MB per block passed over", layout(0x001F, 1, 2, 700000), {2}},
        {"a channel at a lower ratio passed over", lower_ratio, {0, 2}},
        {"only channels passed over have samples", kept_has_none, {0}},
        {"a run longer than the buffer after a shorter gap", long_run_after_gap, {1}},
        {"every channel kept", layout(0x00FF, 5, 300, 1), {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // The file is written by hand from the layout, not through write_raw, so every word's
        // value is known from sample_at.
        write_file(dir / "rec.raw", raw_file(c.layout));
        Keys keys{};
        for (int channel : c.kept) keys[channel] = 1;
        DataFileReader reader(static_cast<std::int32_t>(c.kept.size()), keys);
        MultiChannelSignal signal;
        const std::string out = captured_stdout([&] { signal = reader.load(dir / "rec.raw"); });
        ASSERT_EQ(signal.size(), c.kept.size());
        for (std::size_t k = 0; k < c.kept.size(); ++k) {
            const int channel = c.kept[k];
            // The expected length is the per-block count times the blocks, which can be below
            // count when count does not divide evenly.
            const std::uint64_t n = std::uint64_t{c.layout.block_count} * c.layout.per_block(channel);
            ASSERT_EQ(signal[k].size(), n) << channel;
            // ASSERT stops at the first wrong sample instead of reporting a run of them.
            for (std::uint64_t j = 0; j < n; ++j) ASSERT_EQ(signal[k][j], sample_at(channel, j)) << channel << " " << j;
        }
        // Every present channel's count is known, kept or not, and equals the layout's count.
        // Absent channels report 0.
        for (int channel = 0; channel < DataFileReader::max_channels; ++channel) {
            const bool present = (c.layout.mask >> channel) & 1u;
            EXPECT_EQ(reader.channel_count(channel), present ? c.layout.count(channel) : 0u) << channel;
        }
        // The data line reports the length of the first kept channel, which here equals every kept
        // one's.
        EXPECT_EQ(out, data_line(c.kept.size(), signal[0].size()));
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// A sparse file of 16 present channels, 120 million samples on each but the
// selected one, which holds 20000: holding every channel would take 18 GB,
// the kept one takes a few hundred kilobytes. The run reads it within 1 GB
// of address space, and goes on (or ends for a reason of its own), quickly.
TEST(RawReaderRun, ASparseFileWhoseKeptChannelIsShortIsReadWithinAMemoryLimit) {
    // With 16 channels of 60000 x 2000 = 120000000 samples, a denominator of 6000 leaves channel 0
    // 20000, as the two assertions check.
    Layout l;
    l.mask = 0xFFFF;
    l.block_length = 60000;
    l.block_count = 2000;
    l.denominators[0] = 6000;
    ASSERT_EQ(l.count(0), 20000u);
    ASSERT_EQ(l.count(1), 120000000u);
    TempFolder dir;
    const std::string path = dir / "sparse.raw";
    write_file(path, raw_header(l));
    std::uint64_t words = 0;
    // The words come to 15 x 120000000 + 20000 = 1800020000, which is the size the file must have
    // for the truncation check to pass.
    for (int c = 0; c < DataFileReader::max_channels; ++c) words += std::uint64_t{l.per_block(c)} * l.block_count;
    // Only the header is written; the file is stretched to full length without writing its
    // samples.
    fs::resize_file(path, DataFileReader::fixed_header_length + 2 * words + DataFileReader::trailer_length);
    write_file(dir / "params.xml", example_parameters_with(ParameterValues{
                                       {"no_channels", "1"}, {"channel_1", "0"}, {"channel_2", "0"}, {"channel_3", "0"}}));
    // The program runs in the folder with 1L << 30 bytes as its limit and 120 as its time limit.
    const RunResult r =
        run_argv_limited(ombrel_exe(), {ombrel_exe(), "params.xml", "sparse.raw"}, dir.path().string(), 1L << 30, 120);
    EXPECT_FALSE(r.timed_out);
    // The data line for one channel of 20000 samples shows that only the kept channel was held.
    EXPECT_NE(r.out.find(data_line(1, 20000)), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
}
#endif

// The data file must be a regular file: what stands under its name is looked
// at before it is opened, so a FIFO is never waited on.
TEST(RawReader, ADataFileThatIsNoRegularFileIsRefusedUnopened) {
    TempFolder dir;
    const std::string fifo = dir / "fifo.raw";
    // Opening a FIFO for reading would wait for a writer, so the type under the name must be
    // checked first.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir / "folder.raw";
    std::filesystem::create_directory(folder);
    const std::string zero = dir / "zero.raw";
    // The link points to /dev/zero, so following it finds a character device.
    std::filesystem::create_symlink("/dev/zero", zero);
    struct Case {
        std::string path;
        std::string kind;
    };
    for (const Case& c : std::vector<Case>{{fifo, "a FIFO"}, {folder, "a folder"}, {zero, "a character device"}}) {
        SCOPED_TRACE(c.path);
        DataFileReader reader(1, keys_for({0}));
        testing::internal::CaptureStderr();
        // Each kind is refused with FileIOEx and named on standard error, before any data line is
        // printed.
        const std::string out = captured_stdout([&] { EXPECT_THROW(reader.load(c.path), FileIOEx); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "The data file " + c.path + " is " + c.kind + ", not a regular file\n");
        EXPECT_EQ(out, "");
    }
}

TEST(RawReader, ErrorFileNameComesFromTheFileNamesLastDot) {
    struct Case {
        const char* data_path;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"rec.raw", "rec_channel_selection_error.txt"},
        {"D/trial.01.raw", "D/trial.01_channel_selection_error.txt"},
        {"data.d/recraw", "data.d/recraw_channel_selection_error.txt"},
        {"recording", "recording_channel_selection_error.txt"},
    };
    // The part after the last dot of the file name is replaced. A dot in a folder name, as in
    // "data.d", is not used, and a name without a dot keeps it all.
    for (const Case& c : cases) EXPECT_EQ(make_channel_selection_error_path(c.data_path), c.expected) << c.data_path;
}

// Whatever a process wrote to its standard output, without the process
// timer's closing "Duration: " line.
std::string without_duration_lines(const std::string& text) {
    // rfind from position 0 only matches at the start, so it tests the prefix. Every kept line is
    // written back with "\n", even a last line that had none.
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("Duration: ", 0) != 0) kept += line + "\n";
    return kept;
}

// Each selection error ends the process with status 1. It writes its text to a file named after
// the data file, and the error stream points to that file.
TEST(RawReaderDeathTest, ChannelSelectionErrorsWriteTheirFileAndEndWithStatus1) {
    struct Case {
        const char* name;
        std::int32_t no_channels;
        Keys keys;
        std::string file_text;
        std::string console;
    };
    // Channel 2 is set to 1 and channel 0 to 2, so two keys are non-zero, and one of them is not
    // 1.
    Keys channel_0_is_2 = keys_for({2});
    channel_0_is_2[0] = 2;
    const std::string not_active = "Error in channel selection. \n Channel ";
    // The count mismatches are written only to the file, with nothing on the console. The
    // not-active errors are written to both.
    const std::vector<Case> cases = {
        {"count differs from no_channels", 3, keys_for({0, 2}),
         " Error! \n The entered no of active channels do not match ...\n to the entered value of total no of "
         "active channels \n \n Entered Value of Total No of channels = 3 \n No of Channels entered as active = 2\n",
         ""},
        {"count of values that are not 0", 1, channel_0_is_2,
         " Error! \n The entered no of active channels do not match ...\n to the entered value of total no of "
         "active channels \n \n Entered Value of Total No of channels = 1 \n No of Channels entered as active = 2\n",
         ""},
        {"absent channel selected", 2, keys_for({0, 1}), not_active + "1 selected is not active\n",
         not_active + "1 selected is not active\n"},
        {"first absent channel is named", 2, keys_for({1, 3}), not_active + "1 selected is not active\n",
         not_active + "1 selected is not active\n"},
        {"channel_0 = 2 on a present channel", 2, channel_0_is_2, not_active + "0 selected is not active\n",
         not_active + "0 selected is not active\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // Mask 0x0005 makes channels 0 and 2 present, so selecting 1 or 3 names an absent channel.
        const std::string path = write_raw(dir, "rec.raw", {ramp(300, 0, 1), ramp(300, 5, 1)},
                                           {"--mask", "0x0005", "--block-length", "100", "--block-count", "3"});
        const std::string out_path = dir / "stdout.txt";
        const std::string err_path = dir / "stderr.txt";
        // The block runs in a child process. Its streams are sent to files in the folder so the
        // parent can read them afterwards. A failed freopen aborts, which cannot pass as exit code
        // 1.
        EXPECT_EXIT(
            {
                if (!std::freopen(out_path.c_str(), "w", stdout)) std::abort();
                if (!std::freopen(err_path.c_str(), "w", stderr)) std::abort();
                DataFileReader reader(c.no_channels, c.keys);
                reader.load(path);
            },
            testing::ExitedWithCode(1), "");
        // The error file sits beside the data file, named by make_channel_selection_error_path.
        EXPECT_EQ(read_file(dir / "rec_channel_selection_error.txt"), c.file_text);
        EXPECT_EQ(without_duration_lines(read_file(out_path)), c.console);
        // Whatever the console shows, the error stream says where the file is.
        EXPECT_EQ(read_file(err_path), "Channel selection error: see " + (dir / "rec_channel_selection_error.txt") + "\n");
    }
}

// Where the error file cannot be written (a read-only data folder; as root,
// which writes there anyway, a name over the 255-byte limit), its text goes to
// the standard error stream with the reason, and the run still ends with 1.
TEST(RawReaderDeathTest, AnErrorFileThatCannotBeWrittenIsShownOnTheErrorStream) {
    struct Case {
        const char* name;
        bool read_only;  // else a 240-character base name
        std::int32_t no_channels;
        Keys keys;
        std::string text;
    };
    const std::string mismatch =
        " Error! \n The entered no of active channels do not match ...\n to the entered value of total no of "
        "active channels \n \n Entered Value of Total No of channels = 3 \n No of Channels entered as active = 2\n";
    const std::string not_active = "Error in channel selection. \n Channel 1 selected is not active\n";
    std::vector<Case> cases = {
        {"long name, count mismatch", false, 3, keys_for({0, 2}), mismatch},
        {"long name, absent channel", false, 2, keys_for({0, 1}), not_active},
    };
    // Root can create files in a read-only folder, so the read-only cases are only added for other
    // users.
    if (geteuid() != 0) {
        cases.push_back({"read-only folder, count mismatch", true, 3, keys_for({0, 2}), mismatch});
        cases.push_back({"read-only folder, absent channel", true, 2, keys_for({0, 1}), not_active});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;  // the data in "d", the captured streams beside it
        fs::create_directory(dir.path() / "d");
        // The 240-character base name gives a 244-byte data name, which fits. Adding
        // "_channel_selection_error.txt" gives 268 bytes, over the limit.
        const std::string base = c.read_only ? "rec" : std::string(240, 'r');
        const std::string path = write_raw(dir, "d/" + base + ".raw", {ramp(300, 0, 1), ramp(300, 5, 1)},
                                           {"--mask", "0x0005", "--block-length", "100", "--block-count", "3"});
        const std::string error_path = dir / ("d/" + base + "_channel_selection_error.txt");
        const std::string out_path = dir / "stdout.txt";
        const std::string err_path = dir / "stderr.txt";
        // With only read and execute, the folder can be entered and listed, but no file can be
        // created in it.
        if (c.read_only) fs::permissions(dir.path() / "d", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EXIT(
            {
                if (!std::freopen(out_path.c_str(), "w", stdout)) std::abort();
                if (!std::freopen(err_path.c_str(), "w", stderr)) std::abort();
                DataFileReader reader(c.no_channels, c.keys);
                reader.load(path);
            },
            testing::ExitedWithCode(1), "");
        // Write permission is restored before the checks and before the folder is removed.
        fs::permissions(dir.path() / "d", fs::perms::owner_all);
        std::error_code ignored;  // a name over the limit cannot even be looked up
        // The error_code overload keeps a name that is too long from throwing here.
        EXPECT_FALSE(fs::exists(error_path, ignored));
        // The reason is the system's text for the failure: a denied permission in the read-only
        // folder, or a name that is too long.
        const std::string reason =
            std::string("cannot create a temporary file: ") + (c.read_only ? "Permission denied" : "File name too long");
        // The error stream holds a line naming the path and the reason, followed by the text the
        // file would have held.
        EXPECT_EQ(read_file(err_path), "Cannot write the error file " + error_path + ": " + reason + "\n" + c.text);
    }
}

}  // namespace
