// The test-recording writer: the byte layout of its exact mode in both
// formats, and the synthetic mode's defaults, determinism, firing statistics,
// noise level, true firing times and sample range. Recordings are decoded
// here with a literal reading of the layout, independent of the program's
// readers; only the conversion of "hpf" floats to the 16-bit scale is the
// program's own, since that is what the writer must match. The layouts the
// writer chooses for a user's conversion are also read back through the
// program's own readers, since reading them is their purpose.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "signal/data_file_reader.h"
#include "signal/hpf_file_reader.h"
#include "signal/resampler.h"
#include "support/test_support.h"

namespace {

RunResult run_writer(const TempFolder& dir, const std::vector<std::string>& args) {
    return run_captured(tool_exe("ombrel-recwriter"), args, dir.path().string());
}

unsigned byte_at(const std::string& bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }
unsigned be16(const std::string& b, std::size_t i) { return (byte_at(b, i) << 8) | byte_at(b, i + 1); }
std::uint32_t be32(const std::string& b, std::size_t i) {
    return (std::uint32_t{byte_at(b, i)} << 24) | (byte_at(b, i + 1) << 16) | (byte_at(b, i + 2) << 8) |
           byte_at(b, i + 3);
}

// A synthetic recording: channels 0 .. n-1 present, every ratio 1.
struct Decoded {
    unsigned mask = 0;
    std::vector<std::vector<int>> x;
};

Decoded decode(const std::string& bytes) {
    Decoded d;
    d.mask = be16(bytes, 392);
    int channels = 0;
    while (channels < 16 && (d.mask >> channels) & 1u) ++channels;
    EXPECT_EQ(d.mask, (1u << channels) - 1u) << "channels 0 .. n-1 expected";
    const std::uint32_t numerator = be32(bytes, 1434);
    for (int c = 0; c < channels; ++c) EXPECT_EQ(be32(bytes, 1438 + 4 * c), numerator);
    const unsigned block_length = be16(bytes, 1502);
    const std::uint32_t block_count = be32(bytes, 1504);
    std::size_t offset = std::max<std::size_t>(1508, be16(bytes, 0));
    EXPECT_EQ(bytes.size(), offset + std::size_t{2} * channels * block_length * block_count + 256);
    d.x.assign(channels, {});
    for (std::uint32_t b = 0; b < block_count && offset + 2 * block_length * channels <= bytes.size(); ++b)
        for (int c = 0; c < channels; ++c)
            for (unsigned j = 0; j < block_length; ++j, offset += 2)
                d.x[c].push_back(static_cast<std::int16_t>(be16(bytes, offset)));
    return d;
}

std::uint32_t le32(const std::string& b, std::size_t i) {
    return std::uint32_t{byte_at(b, i)} | (std::uint32_t{byte_at(b, i + 1)} << 8) |
           (std::uint32_t{byte_at(b, i + 2)} << 16) | (std::uint32_t{byte_at(b, i + 3)} << 24);
}

// An "hpf" recording: its header fields and its float samples.
struct DecodedHpf {
    double rate = 0.0;
    std::vector<std::string> labels;
    std::vector<std::vector<float>> samples;
};

DecodedHpf decode_hpf(const std::string& bytes) {
    DecodedHpf d;
    EXPECT_EQ(bytes.substr(0, 8), "OMBRHPF1");
    const std::uint32_t n = le32(bytes, 8);
    d.rate = std::bit_cast<double>(std::uint64_t{le32(bytes, 12)} | (std::uint64_t{le32(bytes, 16)} << 32));
    std::size_t offset = 20 + 68 * std::size_t{n};
    for (std::uint32_t c = 0; c < n; ++c) {
        const std::size_t entry = 20 + 68 * std::size_t{c};
        d.labels.push_back(bytes.substr(entry, 64));
        const std::uint32_t count = le32(bytes, entry + 64);
        std::vector<float> channel;
        for (std::uint32_t k = 0; k < count && offset + 4 <= bytes.size(); ++k, offset += 4)
            channel.push_back(std::bit_cast<float>(le32(bytes, offset)));
        d.samples.push_back(std::move(channel));
    }
    EXPECT_EQ(offset, bytes.size()) << "the file ends after the last sample";
    return d;
}

// A channel of an "hpf" recording as the program reads it at 20000 samples
// per second: each float on the 16-bit scale.
std::vector<int> on_sample_scale(const std::vector<float>& channel) {
    std::vector<int> out;
    for (float v : channel) {
        const float s = to_sample_scale(v);
        EXPECT_EQ(s, std::trunc(s)) << "not a whole sample: " << v;
        out.push_back(static_cast<int>(s));
    }
    return out;
}

std::string label_field(const std::string& text) { return text + std::string(64 - text.size(), '\0'); }

// unit -> firing samples, in file order.
std::map<int, std::vector<long>> read_firings(const std::string& path) {
    std::map<int, std::vector<long>> firings;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        int unit = 0;
        long sample = 0;
        fields >> unit >> sample;
        EXPECT_FALSE(fields.fail()) << line;
        firings[unit].push_back(sample);
    }
    return firings;
}

TEST(RecWriter, ExactModeWritesTheRawLayout) {
    TempFolder dir;
    write_file(dir / "s.txt", "1 -2 3 -32768\n32767 0 -1 258\n");
    const RunResult r = run_writer(dir, {"exact", dir / "x.raw", "--samples", dir / "s.txt", "--mask", "0x0005",
                                         "--block-length", "2", "--block-count", "2", "--header-length", "1510",
                                         "--extra-header", "AB", "--trailer", "T"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(dir / "x.raw");
    ASSERT_EQ(bytes.size(), 1510u + 16u + 256u);

    // Every field that a reader uses, big-endian at its offset.
    struct Field {
        std::size_t offset;
        std::vector<unsigned> bytes;
    };
    std::vector<Field> fields = {
        {0, {0x05, 0xE6}},                 // header_length 1510
        {392, {0x00, 0x05}},               // active_mask
        {1434, {0, 0, 0, 1}},              // ratio_numerator
        {1502, {0x00, 0x02, 0, 0, 0, 2}},  // block_length, block_count
        {1508, {'A', 'B'}},                // extra header
        // block 0: channel 0 samples 0-1, channel 2 samples 0-1; then block 1
        {1510, {0x00, 0x01, 0xFF, 0xFE, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x80, 0x00, 0xFF, 0xFF, 0x01, 0x02}},
        {1526, {'T', 0, 0, 0}},
    };
    for (int c = 0; c < 16; ++c) fields.push_back({1438u + 4u * c, {0, 0, 0, 1}});  // denominators
    for (const Field& f : fields)
        for (std::size_t k = 0; k < f.bytes.size(); ++k)
            EXPECT_EQ(byte_at(bytes, f.offset + k), f.bytes[k]) << "offset " << f.offset + k;
    EXPECT_EQ(bytes.substr(1527), std::string(255, '\0'));
}

TEST(RecWriter, RefusesWhatItCannotWriteExactly) {
    struct Case {
        const char* name;
        std::string samples;
        std::vector<std::string> options;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"channel length off the blocks", "1 2 3\n", {"--block-length", "2", "--block-count", "1"}, 1,
         "channel 0 needs 2 samples, 3 given"},
        {"block length that does not divide the channel", "1 2 3\n", {"--block-length", "2"}, 2,
         "the block length 2 does not divide the first channel's 3 samples"},
        {"block count that does not divide the channel", "1 2 3\n", {"--block-count", "2"}, 2,
         "the block count 2 does not divide the first channel's 3 samples"},
        {"decimal sample in a raw recording", "1 0.5\n", {}, 2,
         "(whole numbers -32768 .. 32767; samples in volts need an hpf recording and --volts)"},
        {"volts for a raw recording", "0.001\n", {"--volts"}, 2, "--volts applies to hpf recordings only"},
        {"volts sample that is no number", "0.001 1O\n", {"--format", "hpf", "--volts"}, 2, "bad sample \"1O\""},
        {"volts sample beyond a float", "0.001 1e39\n", {"--format", "hpf", "--volts"}, 2, "bad sample \"1e39\""},
        {"mask and lines disagree", "1 2\n", {"--mask", "3"}, 1, "the channel mask selects 2 channels"},
        {"sample out of range", "1 40000\n", {}, 2, "bad sample \"40000\""},
        {"extra header longer than header_length allows", "1\n", {"--header-length", "1509", "--extra-header", "AB"},
         1, "extra header text is longer"},
        {"trailer over 256 bytes", "1\n", {"--trailer", std::string(257, 'x')}, 1, "longer than 256 bytes"},
        {"unknown option", "1\n", {"--colour", "red"}, 2, "unknown option --colour"},
        {"unknown format", "1\n", {"--format", "wav"}, 2, "unknown format \"wav\""},
        {"sample rate for a raw recording", "1\n", {"--rate", "10000"}, 2, "--rate applies to hpf recordings only"},
        {"raw layout for an hpf recording", "1\n", {"--format", "hpf", "--block-count", "1"}, 2,
         "--block-count does not apply to an hpf recording"},
        // The lowest and the highest 16-bit value without an hpf float, and
        // one between them.
        {"hpf sample -26214", "1 2\n3 -26214\n", {"--format", "hpf"}, 1,
         "sample 1 of channel 1 (-26214) has no float"},
        {"hpf sample -25601", "-25601\n", {"--format", "hpf"}, 1, "sample 0 of channel 0 (-25601) has no float"},
        {"hpf sample -26001", "-26001\n", {"--format", "hpf"}, 1, "(-26001) has no float"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        write_file(dir / "s.txt", c.samples);
        std::vector<std::string> args = {"exact", dir / "x.raw", "--samples", dir / "s.txt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_writer(dir, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Two channels of `length` samples that differ from each other and along
// their length, running through the 16-bit values.
std::vector<std::vector<int>> two_channels(std::size_t length) {
    std::vector<std::vector<int>> x(2);
    for (std::size_t k = 0; k < length; ++k) {
        x[0].push_back(static_cast<int>((k * 7919) % 65536) - 32768);
        x[1].push_back(static_cast<int>((k * 104729 + 12345) % 65536) - 32768);
    }
    return x;
}

// One line per channel, samples separated by a space.
template <typename T>
std::string as_lines(const std::vector<std::vector<T>>& channels) {
    std::ostringstream text;
    for (const std::vector<T>& channel : channels) {
        for (std::size_t k = 0; k < channel.size(); ++k) text << (k ? " " : "") << channel[k];
        text << '\n';
    }
    return text.str();
}

std::array<std::int32_t, 16> first_channels(int count) {
    std::array<std::int32_t, 16> keys{};
    for (int c = 0; c < count; ++c) keys[c] = 1;
    return keys;
}

// A user's conversion: with neither block option, or with one of them, the
// writer lays out a channel of any length so that the program's reader gets
// back every sample. With neither, the whole channel is one block when it
// fits in one (the layout the writer has always chosen), otherwise the
// blocks are the longest that divide the length.
TEST(RecWriter, ChosenRawLayoutReadsBackThroughTheProgram) {
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::string> options;
        unsigned block_length;
        std::uint32_t block_count;
    };
    const std::vector<Case> cases = {
        {"one sample", 1, {}, 1, 1},
        {"a short recording", 1000, {}, 1000, 1},
        {"the longest single block", 65535, {}, 65535, 1},
        {"one sample over a block", 65536, {}, 32768, 2},
        {"a prime over a block: one sample a block", 65537, {}, 1, 65537},
        {"30 s at 20 kHz", 600000, {}, 60000, 10},
        {"block length given: the count follows", 131072, {"--block-length", "1024"}, 1024, 128},
        {"block count given: the length follows", 131072, {"--block-count", "4"}, 32768, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const std::vector<std::vector<int>> x = two_channels(c.length);
        write_file(dir / "s.txt", as_lines(x));
        std::vector<std::string> args = {"exact", dir / "conv.raw", "--samples", dir / "s.txt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_writer(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(dir / "conv.raw");
        EXPECT_EQ(be16(bytes, 1502), c.block_length);
        EXPECT_EQ(be32(bytes, 1504), c.block_count);

        DataFileReader reader(2, first_channels(2));
        MultiChannelSignal got;
        captured_stdout([&] { got = reader.load(dir / "conv.raw"); });
        ASSERT_EQ(got.size(), 2u);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            ASSERT_EQ(got[ch].size(), c.length) << "channel " << ch;
            std::size_t differing = 0;
            for (std::size_t k = 0; k < c.length; ++k)
                if (got[ch][k] != x[ch][k]) ++differing;
            EXPECT_EQ(differing, 0u) << "channel " << ch;
        }
    }
}

TEST(RecWriter, WithoutFormatTheOutputNameChoosesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the mode and the output
        const char* mode;
        const char* output;
        bool hpf;
    };
    const std::vector<Case> cases = {
        {"raw name", {}, "exact", "x.raw", false},
        {"hpf name", {}, "exact", "x.hpf", true},
        {"hpf name in capitals", {}, "exact", "x.HPF", true},
        {"any other name", {}, "exact", "x.dat", false},
        {"--format over an hpf name", {"--format", "raw"}, "exact", "x.hpf", false},
        {"--format over a raw name", {"--format", "hpf"}, "exact", "x.raw", true},
        {"synthetic, hpf name", {"--seconds", "0.1"}, "synthetic", "x.hpf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        write_file(dir / "s.txt", "1 -2 3\n");
        std::vector<std::string> args = {c.mode, dir / c.output};
        if (std::string(c.mode) == "exact") args.insert(args.end(), {"--samples", dir / "s.txt"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run_writer(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(dir / c.output);
        if (c.hpf) {
            EXPECT_EQ(bytes.substr(0, 8), "OMBRHPF1");
        } else {
            EXPECT_EQ(be16(bytes, 0), 1508u);
            EXPECT_EQ(be16(bytes, 392), 1u);
        }
    }
}

// Samples in volts, at any rate, each written as the nearest float and read
// by the program as if recorded so: the 16-bit scale of each float, brought
// to 20000 samples per second by the program's own resampler.
TEST(RecWriter, VoltsAtAnyRateReadBackThroughTheProgram) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double rate_written;
        std::int32_t rate_read;  // the reader truncates the rate
    };
    const std::vector<Case> cases = {
        {"20 kHz", {}, 20000.0, 20000},
        {"4 kHz", {"--rate", "4000"}, 4000.0, 4000},
        {"2048.5 per second", {"--rate", "2048.5"}, 2048.5, 2048},
    };
    // Written in several forms a user's export may have.
    std::vector<std::vector<std::string>> text(2);
    for (int k = 0; k < 3000; ++k) {
        std::ostringstream a, b;
        a << std::setprecision(9) << 0.004 * std::sin(0.01 * k);
        b << std::scientific << std::setprecision(4) << -0.002 * std::cos(0.003 * k) + 1e-7 * (k % 7);
        text[0].push_back(a.str());
        text[1].push_back(b.str());
    }
    text[0][10] = "0";
    text[0][11] = "-0.005";
    text[1][12] = "5E-3";
    text[1][13] = "-1.5e-06";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        write_file(dir / "v.txt", as_lines(text));
        std::vector<std::string> args = {"exact", dir / "conv.hpf", "--volts", "--samples", dir / "v.txt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_writer(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        const DecodedHpf written = decode_hpf(read_file(dir / "conv.hpf"));
        EXPECT_EQ(written.rate, c.rate_written);
        ASSERT_EQ(written.samples.size(), 2u);
        HpfFileReader reader;
        const MultiChannelSignal got = reader.read(dir / "conv.hpf", first_channels(2));
        ASSERT_EQ(got.size(), 2u);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            std::vector<float> scaled;
            std::size_t differing = 0;
            ASSERT_EQ(written.samples[ch].size(), text[ch].size());
            for (std::size_t k = 0; k < text[ch].size(); ++k) {
                const float nearest = static_cast<float>(std::stod(text[ch][k]));
                if (std::bit_cast<std::uint32_t>(written.samples[ch][k]) != std::bit_cast<std::uint32_t>(nearest))
                    ++differing;
                scaled.push_back(to_sample_scale(nearest));
            }
            EXPECT_EQ(differing, 0u) << "floats written";

            std::vector<float> expected = scaled;
            if (c.rate_read != 20000)
                expected = Resampler(scaled.data(), static_cast<std::int32_t>(scaled.size()), c.rate_read).resample();
            ASSERT_EQ(got[ch].size(),
                      static_cast<std::size_t>(static_cast<double>(scaled.size()) * (20000.0 / c.rate_read)));
            ASSERT_EQ(expected.size(), got[ch].size());
            differing = 0;
            for (std::size_t k = 0; k < expected.size(); ++k)
                if (got[ch][k] != static_cast<double>(expected[k])) ++differing;
            EXPECT_EQ(differing, 0u) << "samples read";
        }
    }
}

// Samples beyond the 5 mV that the program reads as its full scale are
// written as given and counted on the standard error stream, since they
// most likely are not in volts; the program reads them at the scale's ends.
TEST(RecWriter, VoltsBeyondTheProgramsRangeAreCounted) {
    TempFolder dir;
    write_file(dir / "v.txt", "0.006 0.001\n-0.01 -0.005\n");
    const RunResult r = run_writer(dir, {"exact", dir / "conv.hpf", "--volts", "--samples", dir / "v.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "ombrel-recwriter: 2 samples lie outside -0.005 .. 0.005 V, the range the program reads; it "
                     "clips them to its ends (are the samples in volts?)\n");
    HpfFileReader reader;
    const MultiChannelSignal got = reader.read(dir / "conv.hpf", first_channels(2));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<double>{32768.0, to_sample_scale(0.001f)}));
    EXPECT_EQ(got[1], (std::vector<double>{-32768.0, -32768.0}));
}

TEST(RecWriter, ExactModeWritesTheHpfLayout) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double rate;
    };
    const std::vector<Case> cases = {
        {"default rate", {}, 20000.0},
        {"given rate", {"--rate", "11025"}, 11025.0},
        {"fractional rate", {"--rate", "8000.5"}, 8000.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        // Channels of different lengths, one of them empty, and the extremes.
        write_file(dir / "s.txt", "1 -2 3\n\n32767 -32768\n");
        std::vector<std::string> args = {"exact", dir / "x.hpf", "--format", "hpf", "--samples", dir / "s.txt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = run_writer(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(dir / "x.hpf");
        ASSERT_EQ(bytes.size(), 20u + 3u * 68u + 4u * 5u);

        struct Field {
            std::size_t offset;
            std::string bytes;
        };
        std::string rate_bytes;
        for (int k = 0; k < 8; ++k)
            rate_bytes.push_back(static_cast<char>((std::bit_cast<std::uint64_t>(c.rate) >> (8 * k)) & 0xFF));
        const std::vector<Field> fields = {
            {0, "OMBRHPF1"},
            {8, std::string("\x03\0\0\0", 4)},
            {12, rate_bytes},
            {20, label_field("EMG 1") + std::string("\x03\0\0\0", 4)},
            {88, label_field("EMG 2") + std::string(4, '\0')},
            {156, label_field("EMG 3") + std::string("\x02\0\0\0", 4)},
        };
        for (const Field& f : fields) EXPECT_EQ(bytes.substr(f.offset, f.bytes.size()), f.bytes) << "offset " << f.offset;

        // Each sample is the program's own smallest float for it, bit for bit.
        const std::vector<std::int16_t> samples = {1, -2, 3, 32767, -32768};
        for (std::size_t k = 0; k < samples.size(); ++k)
            EXPECT_EQ(le32(bytes, 224 + 4 * k), std::bit_cast<std::uint32_t>(float_for_sample_scale(samples[k]).value()))
                << "sample " << samples[k];
    }
}

TEST(RecWriter, HpfFloatsAreTheReadersForEverySixteenBitValue) {
    // One channel of every value that has a float, in increasing order.
    std::vector<std::int16_t> values;
    std::ostringstream line;
    for (int s = -32768; s <= 32767; ++s) {
        if (!float_for_sample_scale(static_cast<std::int16_t>(s))) continue;
        values.push_back(static_cast<std::int16_t>(s));
        line << s << ' ';
    }
    ASSERT_EQ(values.size(), 65536u - 295u);
    TempFolder dir;
    write_file(dir / "s.txt", line.str() + "\n");
    const RunResult r = run_writer(dir, {"exact", dir / "x.hpf", "--format", "hpf", "--samples", dir / "s.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedHpf d = decode_hpf(read_file(dir / "x.hpf"));
    ASSERT_EQ(d.samples.size(), 1u);
    ASSERT_EQ(d.samples[0].size(), values.size());
    std::size_t differing = 0;
    for (std::size_t k = 0; k < values.size(); ++k)
        if (std::bit_cast<std::uint32_t>(d.samples[0][k]) !=
            std::bit_cast<std::uint32_t>(float_for_sample_scale(values[k]).value()))
            ++differing;
    EXPECT_EQ(differing, 0u);
}

TEST(RecWriter, SyntheticDefaultsAreFourChannelsTwentySecondsSixUnits) {
    TempFolder dir;
    const RunResult r = run_writer(dir, {"synthetic", dir / "rec.raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(dir / "rec.raw");
    EXPECT_EQ(bytes.size(), 1508u + 4u * 400000u * 2u + 256u);
    EXPECT_EQ(be16(bytes, 392), 0x000Fu);

    const auto firings = read_firings(dir / "rec_firings.txt");
    ASSERT_EQ(firings.size(), 6u);
    for (const auto& [unit, times] : firings) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        ASSERT_GT(times.size(), 100u);
        std::vector<double> ipis;
        for (std::size_t i = 1; i < times.size(); ++i) ipis.push_back(static_cast<double>(times[i] - times[i - 1]));
        double mean = 0.0;
        for (double v : ipis) mean += v;
        mean /= ipis.size();
        double var = 0.0;
        for (double v : ipis) var += (v - mean) * (v - mean);
        const double cv = std::sqrt(var / (ipis.size() - 1)) / mean;
        EXPECT_GE(times.front(), 0);
        EXPECT_LT(times.back(), 400000);
        EXPECT_GT(*std::min_element(ipis.begin(), ipis.end()), 0.0);  // strictly increasing
        // 8 to 25 Hz with some slack for the draw, never periodic.
        EXPECT_GT(20000.0 / mean, 7.5);
        EXPECT_LT(20000.0 / mean, 26.0);
        EXPECT_GT(cv, 0.07);
        EXPECT_LT(cv, 0.23);
    }
}

TEST(RecWriter, SyntheticHpfHoldsTheSamplesOfTheRawRecording) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool reaches_limit;
    };
    const std::vector<Case> cases = {
        {"ordinary", {"--seconds", "1", "--seed", "4"}, false},
        // Noise a hundred times the signal: clamped at both ends.
        {"loud", {"--seconds", "0.5", "--seed", "4", "--snr-db", "-40"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::vector<std::string> raw_args = {"synthetic", dir / "rec.raw"};
        std::vector<std::string> hpf_args = {"synthetic", dir / "rec.hpf", "--format", "hpf", "--firings",
                                             dir / "hpf_firings.txt"};
        raw_args.insert(raw_args.end(), c.options.begin(), c.options.end());
        hpf_args.insert(hpf_args.end(), c.options.begin(), c.options.end());
        const RunResult raw_run = run_writer(dir, raw_args);
        const RunResult hpf_run = run_writer(dir, hpf_args);
        ASSERT_EQ(raw_run.status, 0) << raw_run.err;
        ASSERT_EQ(hpf_run.status, 0) << hpf_run.err;
        EXPECT_EQ(read_file(dir / "hpf_firings.txt"), read_file(dir / "rec_firings.txt"));

        const Decoded raw = decode(read_file(dir / "rec.raw"));
        const DecodedHpf hpf = decode_hpf(read_file(dir / "rec.hpf"));
        EXPECT_EQ(hpf.rate, 20000.0);
        ASSERT_EQ(hpf.samples.size(), 4u);
        ASSERT_EQ(raw.x.size(), 4u);
        std::size_t at_limit = 0;
        for (std::size_t ch = 0; ch < 4; ++ch) {
            EXPECT_EQ(hpf.labels[ch], label_field("EMG " + std::to_string(ch + 1)));
            EXPECT_EQ(on_sample_scale(hpf.samples[ch]), raw.x[ch]) << "channel " << ch;
            const auto [low, high] = std::minmax_element(raw.x[ch].begin(), raw.x[ch].end());
            EXPECT_GE(*low, -25600);
            EXPECT_LE(*high, 25600);
            at_limit += static_cast<std::size_t>(std::count(raw.x[ch].begin(), raw.x[ch].end(), -25600) +
                                                 std::count(raw.x[ch].begin(), raw.x[ch].end(), 25600));
        }
        EXPECT_EQ(at_limit > 0, c.reaches_limit) << at_limit;
    }
}

TEST(RecWriter, SameSeedSameBytes) {
    TempFolder dir;
    auto write = [&](const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"synthetic", dir / name, "--seconds", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = run_writer(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return std::make_pair(read_file(dir / name), read_file(dir / (name.substr(0, name.size() - 4) + "_firings.txt")));
    };
    const auto a = write("a.raw", {"--seed", "7"});
    const auto b = write("b.raw", {"--seed", "7"});
    const auto c = write("c.raw", {"--seed", "8"});
    const auto quiet = write("q.raw", {"--seed", "7", "--no-noise"});
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_NE(a.first, c.first);
    EXPECT_NE(a.second, c.second);
    // Noise is drawn last: the units and their firings do not depend on it.
    EXPECT_EQ(a.second, quiet.second);
    EXPECT_NE(a.first, quiet.first);
}

// Distance from sample s to the nearest of the sorted times, other than
// index `skip`.
long distance_to_nearest(const std::vector<long>& sorted, long s, std::size_t skip = SIZE_MAX) {
    long best = LONG_MAX;
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), s);
    const std::size_t i = static_cast<std::size_t>(it - sorted.begin());
    for (std::size_t k = (i >= 2 ? i - 2 : 0); k < std::min(sorted.size(), i + 2); ++k)
        if (k != skip) best = std::min(best, std::labs(sorted[k] - s));
    return best;
}

TEST(RecWriter, FiringTimesSitOnTheActionPotentialPeaks) {
    // One unit per recording, so that only its own neighbours can overlap;
    // six seeds give both two- and three-phase shapes on various channels.
    for (const char* seed : {"1", "2", "3", "4", "5", "6"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        TempFolder dir;
        const RunResult r = run_writer(
            dir, {"synthetic", dir / "rec.raw", "--units", "1", "--seconds", "10", "--no-noise", "--seed", seed});
        ASSERT_EQ(r.status, 0) << r.err;
        const Decoded d = decode(read_file(dir / "rec.raw"));
        const auto firings = read_firings(dir / "rec_firings.txt");
        ASSERT_EQ(firings.size(), 1u);
        const std::vector<long>& times = firings.begin()->second;
        ASSERT_TRUE(std::is_sorted(times.begin(), times.end()));
        const long length = static_cast<long>(d.x[0].size());

        // An action potential lasts at most 15 ms (plus channel shifts and
        // widening): with no other firing within 560 samples, the samples
        // within 200 of a firing belong to that firing alone. Its largest
        // magnitude must be at the listed time. Rounding to 16 bits keeps the
        // order of magnitudes but can flatten the top of a low, wide potential
        // into a plateau, so the listed sample must reach the window's
        // largest magnitude, and lie on a plateau no wider than 7 samples.
        std::size_t isolated = 0;
        for (std::size_t k = 0; k < times.size(); ++k) {
            const long t = times[k];
            if (distance_to_nearest(times, t, k) <= 560) continue;
            ++isolated;
            auto magnitude = [&](long s) {
                int m = 0;
                for (const std::vector<int>& channel : d.x) m = std::max(m, std::abs(channel[s]));
                return m;
            };
            int largest = 0;
            long first = -1, last = -1;
            for (long s = std::max(0L, t - 200); s <= std::min(length - 1, t + 200); ++s) {
                const int m = magnitude(s);
                if (m > largest) {
                    largest = m;
                    first = last = s;
                } else if (m == largest) {
                    last = s;
                }
            }
            EXPECT_GE(largest, 300);  // the smallest unit amplitude
            EXPECT_EQ(magnitude(t), largest) << "firing " << t;
            EXPECT_LE(last - first, 6) << "firing " << t;
        }
        EXPECT_GE(isolated, times.size() / 2);
    }
}

TEST(RecWriter, EveryActionPotentialIsListed) {
    TempFolder dir;
    const RunResult r = run_writer(dir, {"synthetic", dir / "rec.raw", "--seconds", "10", "--no-noise"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded d = decode(read_file(dir / "rec.raw"));
    std::vector<long> all;
    for (const auto& [unit, times] : read_firings(dir / "rec_firings.txt")) all.insert(all.end(), times.begin(), times.end());
    std::sort(all.begin(), all.end());
    ASSERT_FALSE(all.empty());
    // Without noise, every sample farther than any action potential reaches
    // from every listed firing is exactly zero, and the samples at the
    // firings are not.
    std::size_t nonzero_far = 0, zero_at_firing = 0;
    for (long s = 0; s < static_cast<long>(d.x[0].size()); ++s) {
        const long distance = distance_to_nearest(all, s);
        for (const std::vector<int>& channel : d.x) {
            if (distance > 400 && channel[s] != 0) ++nonzero_far;
        }
        if (distance == 0 && std::all_of(d.x.begin(), d.x.end(), [&](const std::vector<int>& c) { return c[s] == 0; }))
            ++zero_at_firing;
    }
    EXPECT_EQ(nonzero_far, 0u);
    EXPECT_EQ(zero_at_firing, 0u);
}

TEST(RecWriter, NoiseMeetsTheRequestedSignalToNoiseRatio) {
    for (const char* snr : {"10", "20", "30"}) {
        SCOPED_TRACE(std::string("SNR ") + snr);
        TempFolder dir;
        const std::vector<std::string> common = {"--seconds", "5", "--seed", "5"};
        std::vector<std::string> clean_args = {"synthetic", dir / "clean.raw", "--no-noise"};
        std::vector<std::string> noisy_args = {"synthetic", dir / "noisy.raw", "--snr-db", snr};
        clean_args.insert(clean_args.end(), common.begin(), common.end());
        noisy_args.insert(noisy_args.end(), common.begin(), common.end());
        ASSERT_EQ(run_writer(dir, clean_args).status, 0);
        ASSERT_EQ(run_writer(dir, noisy_args).status, 0);
        const Decoded clean = decode(read_file(dir / "clean.raw"));
        const Decoded noisy = decode(read_file(dir / "noisy.raw"));
        ASSERT_EQ(clean.x.size(), noisy.x.size());
        double signal = 0.0, noise = 0.0, noise_sum = 0.0;
        std::size_t count = 0;
        for (std::size_t c = 0; c < clean.x.size(); ++c)
            for (std::size_t i = 0; i < clean.x[c].size(); ++i) {
                const double n = noisy.x[c][i] - clean.x[c][i];
                signal += double(clean.x[c][i]) * clean.x[c][i];
                noise += n * n;
                noise_sum += n;
                ++count;
            }
        EXPECT_NEAR(10.0 * std::log10(signal / noise), std::stod(snr), 0.3);
        EXPECT_NEAR(noise_sum / count, 0.0, 0.05 * std::sqrt(noise / count));
    }
}

}  // namespace

namespace {

// Firings of `times` with no firing of `others` within `gap` samples.
std::vector<long> isolated_from(const std::vector<long>& times, const std::vector<long>& others, long gap) {
    std::vector<long> out;
    for (long t : times) {
        bool alone = true;
        for (long o : others)
            if (std::labs(o - t) <= gap) alone = false;
        if (alone) out.push_back(t);
    }
    return out;
}

}  // namespace

// Unit 2 of a similar pair is unit 1's action potential at 0.85 of its size on
// unit 1's main channel: at an isolated firing of each, the peak samples keep
// that ratio (up to the rounding to whole samples).
TEST(RecWriter, SimilarPairSharesTheFirstUnitsShape) {
    TempFolder dir;
    const RunResult r = run_writer(dir, {"synthetic", dir / "rec.raw", "--units", "2", "--seconds", "10", "--no-noise",
                                         "--similar-pair"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded d = decode(read_file(dir / "rec.raw"));
    const auto firings = read_firings(dir / "rec_firings.txt");
    ASSERT_EQ(firings.size(), 2u);
    const std::vector<long> alone1 = isolated_from(firings.at(1), firings.at(2), 600);
    const std::vector<long> alone2 = isolated_from(firings.at(2), firings.at(1), 600);
    ASSERT_FALSE(alone1.empty());
    ASSERT_FALSE(alone2.empty());
    // Unit 1's main channel is where its isolated firing peaks.
    int main = 0;
    for (int c = 1; c < static_cast<int>(d.x.size()); ++c)
        if (std::abs(d.x[c][alone1[0]]) > std::abs(d.x[main][alone1[0]])) main = c;
    const double peak1 = d.x[main][alone1[0]];
    for (long t : alone2) EXPECT_NEAR(d.x[main][t], 0.85 * peak1, 1.0) << "firing " << t;
    // Every other channel's sample lies within 10 % of 0.85 times unit 1's.
    for (int c = 0; c < static_cast<int>(d.x.size()); ++c) {
        const double a = std::abs(d.x[c][alone1[0] - 3]) * 0.85;
        const double b = std::abs(d.x[c][alone2[0] - 3]);
        EXPECT_LE(b, a * 1.1 + 1.0) << "channel " << c;
        EXPECT_GE(b, a * 0.9 - 1.0) << "channel " << c;
    }
}

// With a ramp over 60 % of the recording, unit u of U fires first no earlier
// than (u - 1) / U of the ramp, so the units recruit in their order; without
// the option the recording is the one the same seed always gave.
TEST(RecWriter, RampRecruitsUnitsInTurn) {
    TempFolder dir;
    const RunResult r = run_writer(dir, {"synthetic", dir / "rec.raw", "--units", "5", "--seconds", "20", "--ramp", "0.6"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto firings = read_firings(dir / "rec_firings.txt");
    ASSERT_EQ(firings.size(), 5u);
    const double ramp = 0.6 * 400000.0;
    long previous_first = -1;
    for (const auto& [unit, times] : firings) {
        ASSERT_FALSE(times.empty());
        EXPECT_GE(times.front(), static_cast<long>((unit - 1) / 5.0 * ramp)) << "unit " << unit;
        EXPECT_GT(times.front(), previous_first) << "unit " << unit;
        previous_first = times.front();
        // Intervals shrink as the drive grows: the first ones are longer than
        // the last ones.
        ASSERT_GE(times.size(), 10u);
        EXPECT_GT(times[1] - times[0] + times[2] - times[1], times[times.size() - 1] - times[times.size() - 3]);
    }
    const RunResult bad = run_writer(dir, {"synthetic", dir / "bad.raw", "--ramp", "1.5"});
    EXPECT_NE(bad.status, 0);
}

namespace {

// Mean firing rate in Hz of each unit of a firings file.
std::map<int, double> mean_rates(const std::map<int, std::vector<long>>& firings) {
    std::map<int, double> rates;
    for (const auto& [unit, times] : firings)
        if (times.size() >= 2)
            rates[unit] = 20000.0 * static_cast<double>(times.size() - 1) / static_cast<double>(times.back() - times.front());
    return rates;
}

}  // namespace

// The design scale: each unit alone (one per recording, no noise) peaks
// within 20 .. 300 uV and the noise's standard deviation lies within
// 2 .. 5 uV, at 6.5536 counts per uV; the units fire as in the default
// scale's recording of the same seed.
TEST(RecWriter, DesignScaleDrawsSurfacePotentialsOverMicrovoltNoise) {
    std::vector<double> peaks, noise_sds;
    for (const char* seed : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        TempFolder dir;
        const std::vector<std::string> common = {"--units", "1", "--seconds", "2", "--seed", seed};
        auto write = [&](const std::string& name, std::vector<std::string> extra) {
            std::vector<std::string> args = {"synthetic", dir / (name + ".raw")};
            args.insert(args.end(), common.begin(), common.end());
            args.insert(args.end(), extra.begin(), extra.end());
            const RunResult r = run_writer(dir, args);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        write("clean", {"--scale", "design", "--no-noise"});
        write("noisy", {"--scale", "design"});
        write("counts", {});
        const Decoded clean = decode(read_file(dir / "clean.raw"));
        const Decoded noisy = decode(read_file(dir / "noisy.raw"));
        ASSERT_EQ(clean.x.size(), noisy.x.size());
        EXPECT_EQ(read_file(dir / "clean_firings.txt"), read_file(dir / "counts_firings.txt"));
        EXPECT_EQ(read_file(dir / "noisy_firings.txt"), read_file(dir / "counts_firings.txt"));
        int peak = 0;
        double noise = 0.0;
        std::size_t count = 0;
        for (std::size_t c = 0; c < clean.x.size(); ++c)
            for (std::size_t i = 0; i < clean.x[c].size(); ++i) {
                peak = std::max(peak, std::abs(clean.x[c][i]));
                const double n = noisy.x[c][i] - clean.x[c][i];
                noise += n * n;
                ++count;
            }
        peaks.push_back(peak);
        noise_sds.push_back(std::sqrt(noise / static_cast<double>(count)));
    }
    // Rounding to whole samples moves a peak by at most half a count and adds
    // about 0.3 counts of noise.
    for (double p : peaks) {
        EXPECT_GE(p, 20.0 * 6.5536 - 0.5);
        EXPECT_LE(p, 300.0 * 6.5536 + 0.5);
    }
    for (double sd : noise_sds) {
        EXPECT_GE(sd, 2.0 * 6.5536 * 0.97);
        EXPECT_LE(sd, 5.0 * 6.5536 * 1.03);
    }
    // Drawn, not fixed: the eight recordings differ in both.
    EXPECT_GT(*std::max_element(peaks.begin(), peaks.end()) - *std::min_element(peaks.begin(), peaks.end()), 100.0);
    EXPECT_GT(*std::max_element(noise_sds.begin(), noise_sds.end()) - *std::min_element(noise_sds.begin(), noise_sds.end()),
              3.0);
}

TEST(RecWriter, RatesOptionBoundsEveryUnitsMeanRate) {
    TempFolder dir;
    const RunResult r =
        run_writer(dir, {"synthetic", dir / "rec.raw", "--units", "8", "--seconds", "20", "--rates", "8:15"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<int, double> rates = mean_rates(read_firings(dir / "rec_firings.txt"));
    ASSERT_EQ(rates.size(), 8u);
    for (const auto& [unit, rate] : rates) {
        // Drawn within 8 .. 15 Hz; a train's own irregularity moves its mean
        // a little.
        EXPECT_GT(rate, 7.5) << "unit " << unit;
        EXPECT_LT(rate, 15.5) << "unit " << unit;
    }
}

TEST(RecWriter, RefusesScaleAndRateOptionsItCannotHonour) {
    const std::vector<std::vector<std::string>> refused = {
        {"--rates", "15:8"},                         // the lower first
        {"--rates", "8"},                            // a range
        {"--rates", "0.5:10"},                       // at least 1 Hz
        {"--rates", "8:150"},                        // at most 100 Hz
        {"--scale", "loud"},                         // counts or design
        {"--scale", "design", "--snr-db", "20"},     // the design scale sets the noise
        {"--snr-db", "20", "--scale", "design"},
    };
    for (const std::vector<std::string>& options : refused) {
        TempFolder dir;
        std::vector<std::string> args = {"synthetic", dir / "rec.raw", "--seconds", "0.5"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = run_writer(dir, args);
        std::string text;
        for (const std::string& o : options) text += o + " ";
        EXPECT_EQ(r.status, 2) << text;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "rec.raw")) << text;
    }
}
