#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "signal/data_file_reader.h"
#include "signal/hpf_file_reader.h"
#include "signal/hpf_server.h"
#include "signal/resampler.h"
#include "support/hpf_file.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::array<std::int32_t, 16>;

struct Call {
    std::int32_t id;
    std::vector<HpfValue> args;
};

// What the fake server holds, and what it saw. Shared with the test, which
// keeps it after the reader has released the server.
struct FakeRecording {
    std::int32_t channel_count = 0;
    double rate = 20000.0;
    std::vector<std::vector<float>> samples;  // per channel
    std::vector<std::string> labels;
    std::int32_t fail_at_call = -1;           // throw at this call (counting from 0)
    bool samples_as_string = false;            // answer 19 with the wrong type
    std::vector<Call> calls;
    std::int32_t next_query = 100;            // q2 and q3 differ on every call
    bool released = false;
    // The sample counts the server announces, per channel; none past the
    // end (a server that cannot tell).
    std::vector<std::optional<std::uint64_t>> announced;
};

class FakeServer : public HpfServer {
public:
    explicit FakeServer(std::shared_ptr<FakeRecording> r) : r_(std::move(r)) {}
    ~FakeServer() override { r_->released = true; }

    HpfValue invoke(HpfDispatchId id, const std::vector<HpfValue>& args) override {
        r_->calls.push_back({static_cast<std::int32_t>(id), args});
        if (static_cast<std::int32_t>(r_->calls.size()) - 1 == r_->fail_at_call)
            throw HpfServerError("the fake server fails here");
        switch (id) {
        case HpfDispatchId::channel_count: return r_->channel_count;
        case HpfDispatchId::sample_rate: return r_->rate;
        case HpfDispatchId::channel_name: {
            const std::size_t i = static_cast<std::size_t>(std::get<std::int32_t>(args[0]));
            return i < r_->labels.size() ? r_->labels[i] : "ch" + std::to_string(i);
        }
        case HpfDispatchId::query_2:
        case HpfDispatchId::query_3: return r_->next_query++;
        case HpfDispatchId::channel_samples:
            if (r_->samples_as_string) return std::string("not an array of floats");
            return r_->samples.at(static_cast<std::size_t>(std::get<std::int32_t>(args[0])));
        case HpfDispatchId::query_9: return 1.5;
        default: return {};
        }
    }

    std::optional<std::uint64_t> announced_sample_count(std::int32_t channel) override {
        const std::size_t i = static_cast<std::size_t>(channel);
        return i < r_->announced.size() ? r_->announced[i] : std::nullopt;
    }

private:
    std::shared_ptr<FakeRecording> r_;
};

// A recording of n channels, channel i holding `count` copies of i x 0.0001
// (1000 x that on the server's scale), so every channel is recognisable.
std::shared_ptr<FakeRecording> recording(std::int32_t n, std::int32_t count, double rate) {
    auto r = std::make_shared<FakeRecording>();
    r->channel_count = n;
    r->rate = rate;
    for (std::int32_t i = 0; i < n; ++i) r->samples.emplace_back(count, static_cast<float>(i) * 0.0001f);
    return r;
}

HpfFileReader reader_for(const std::shared_ptr<FakeRecording>& r) {
    return HpfFileReader([r] { return std::make_unique<FakeServer>(r); });
}

Keys keys(std::initializer_list<std::int32_t> first) {
    Keys k{};
    std::size_t i = 0;
    for (std::int32_t v : first) k[i++] = v;
    return k;
}

Keys all_selected() {
    Keys k;
    k.fill(1);
    return k;
}

TEST(HpfFileReader, CallsTheServerInOrderWithItsAnswers) {
    auto r = recording(3, 5, 20000.0);
    HpfFileReader reader = reader_for(r);
    reader.read("/data/rec.hpf", all_selected());

    std::vector<std::int32_t> ids;
    for (const Call& c : r->calls) ids.push_back(c.id);
    const std::vector<std::int32_t> expected_ids = {1, 4, 7, 5, 5, 5, 3, 2, 19, 9, 3, 2, 19, 9, 3, 2, 19, 9, 20};
    EXPECT_EQ(ids, expected_ids);
    ASSERT_EQ(r->calls.size(), expected_ids.size());
    EXPECT_EQ(r->calls[0].args, std::vector<HpfValue>{std::string("/data/rec.hpf")});
    EXPECT_EQ(r->calls[1].args, std::vector<HpfValue>{});
    EXPECT_EQ(r->calls[2].args, std::vector<HpfValue>{0});
    for (std::int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->calls[3 + i].args, std::vector<HpfValue>{i});
        const std::size_t base = 6 + 4 * static_cast<std::size_t>(i);
        // q3 then q2 are asked afresh for each channel and passed back as (q2, q3).
        const std::int32_t q3 = 100 + 2 * i;
        const std::int32_t q2 = q3 + 1;
        EXPECT_EQ(r->calls[base].args, std::vector<HpfValue>{});
        EXPECT_EQ(r->calls[base + 2].args, (std::vector<HpfValue>{i, q2, q3})) << i;
        EXPECT_EQ(r->calls[base + 3].args, std::vector<HpfValue>{i}) << i;
    }
    EXPECT_EQ(r->calls.back().args, std::vector<HpfValue>{});
    EXPECT_TRUE(r->released);
}

TEST(HpfFileReader, ReadsAtMostSixteenChannels) {
    auto r = recording(20, 2, 20000.0);
    HpfFileReader reader = reader_for(r);
    const MultiChannelSignal x = reader.read("/r.hpf", all_selected());
    ASSERT_EQ(x.size(), 16u);
    EXPECT_EQ(x[15][0], to_sample_scale(15 * 0.0001f));
    std::int32_t labels = 0, reads = 0;
    for (const Call& c : r->calls) {
        if (c.id == 5) {
            EXPECT_LT(std::get<std::int32_t>(c.args[0]), 16);
            ++labels;
        }
        if (c.id == 19) ++reads;
    }
    EXPECT_EQ(labels, 16);
    EXPECT_EQ(reads, 16);
}

TEST(HpfFileReader, KeepsLabelsUpToSixtyFourCharacters) {
    auto r = recording(2, 1, 20000.0);
    r->labels = {std::string(64, 'a') + "bc", "EMG 2"};
    HpfFileReader reader = reader_for(r);
    reader.read("/r.hpf", all_selected());
    EXPECT_EQ(reader.labels()[0], std::string(64, 'a'));
    EXPECT_EQ(reader.labels()[1], "EMG 2");
    EXPECT_EQ(reader.labels()[2], "");
}

TEST(HpfFileReader, OpensRelativePathsAgainstTheWorkingFolder) {
    struct Case {
        std::string given;
        std::string opened;
    };
    const std::string cwd = fs::current_path().string();
    const Case cases[] = {
        {"rec.hpf", cwd + "/rec.hpf"},
        {"sub/rec.HPF", cwd + "/sub/rec.HPF"},
        {"/abs/rec.hpf", "/abs/rec.hpf"},
    };
    for (const Case& c : cases) {
        auto r = recording(1, 1, 20000.0);
        HpfFileReader reader = reader_for(r);
        reader.read(c.given, all_selected());
        ASSERT_FALSE(r->calls.empty());
        EXPECT_EQ(std::get<std::string>(r->calls[0].args[0]), c.opened) << c.given;
        EXPECT_EQ(reader.path(), c.opened) << c.given;
    }
}

TEST(HpfFileReader, KeepsChannelsWhoseKeyIsOne) {
    struct Case {
        const char* what;
        std::int32_t n;
        Keys keys;
        std::vector<std::int32_t> kept;
    };
    const Case cases[] = {
        {"0 and 2 of 3", 3, keys({1, 0, 1}), {0, 2}},
        {"absent channel 5", 3, keys({0, 0, 0, 0, 0, 1}), {}},
        {"absent channel 5 with channel 1", 3, keys({0, 1, 0, 0, 0, 1}), {1}},
        {"key 2", 3, keys({2, 1, 1}), {1, 2}},
        {"key -1", 3, keys({-1, 0, 1}), {2}},
        {"none", 3, keys({}), {}},
        {"no channels", 0, all_selected(), {}},
        {"negative count", -4, all_selected(), {}},
    };
    for (const Case& c : cases) {
        auto r = recording(c.n, 3, 20000.0);
        HpfFileReader reader = reader_for(r);
        const MultiChannelSignal x = reader.read("/r.hpf", c.keys);
        ASSERT_EQ(x.size(), c.kept.size()) << c.what;
        for (std::size_t k = 0; k < x.size(); ++k) {
            const double expected = to_sample_scale(static_cast<float>(c.kept[k]) * 0.0001f);
            EXPECT_EQ(x[k], std::vector<double>(3, expected)) << c.what << " channel " << k;
        }
    }
}

TEST(HpfFileReader, ScalesServerSamplesToSixteenBits) {
    struct Case {
        float v;
        float expected;  // by hand, in single precision
    };
    const Case cases[] = {
        // 2 x 65536 = 131072... : 0.002 x 1000 = 2; 65536 x 7 = 458752; x 0.1f = 45875.2006... -> 45875.19921875f
        {0.002f, 13107.19921875f},
        {1.0f, 32768.0f},     // clamped to 5
        {-1.0f, -32768.0f},   // clamped to -5
        {0.005f, 32768.0f},   // 5.0000002 >= 5
        {-0.005f, -32768.0f}, // -5.0000002: not above -5
        {0.0f, 0.0f},         // 327680 x 0.1f = 32768.0005 -> 32768.0f
        {-0.0025f, -16384.0f},// x = -2.5: 65536 x 2.5 = 163840; x 0.1f = 16384.0002 -> 16384.0f
        {std::numeric_limits<float>::quiet_NaN(), -32768.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(to_sample_scale(c.v), c.expected) << c.v;

    auto r = recording(1, 0, 20000.0);
    r->samples[0] = {0.002f, 1.0f, -1.0f};
    HpfFileReader reader = reader_for(r);
    EXPECT_EQ(reader.read("/r.hpf", all_selected()), (MultiChannelSignal{{13107.19921875, 32768.0, -32768.0}}));
}

TEST(HpfFileReader, FindsTheFloatForEverySixteenBitValueThatHasOne) {
    std::int32_t missing = 0;
    for (std::int32_t s = -32768; s <= 32767; ++s) {
        const std::optional<float> f = float_for_sample_scale(static_cast<std::int16_t>(s));
        if (f) {
            ASSERT_EQ(to_sample_scale(*f), static_cast<float>(s)) << s;
            // The smallest such float; below -0.005 everything clamps to -32768.
            if (s > -32768) {
                ASSERT_LT(to_sample_scale(std::nextafter(*f, -1.0f)), static_cast<float>(s)) << s << " not the smallest";
            }
            continue;
        }
        ++missing;
        // Check by walking the floats around the exact inverse: they pass
        // from below s to above it without hitting it.
        const double exact = ((s + 32768.0) / 6553.6 - 5.0) / 1000.0;
        float v = static_cast<float>(exact);
        for (int k = 0; k < 4000; ++k) v = std::nextafter(v, -1.0f);
        ASSERT_LT(to_sample_scale(v), static_cast<float>(s)) << s;
        bool passed = false;
        for (int k = 0; k < 8000; ++k) {
            const float y = to_sample_scale(v);
            ASSERT_NE(y, static_cast<float>(s)) << s << " has a float";
            if (y > static_cast<float>(s)) {
                passed = true;
                break;
            }
            v = std::nextafter(v, 1.0f);
        }
        ASSERT_TRUE(passed) << s;
        EXPECT_GT(s, -27000);
        EXPECT_LT(s, -25000);
    }
    EXPECT_GT(missing, 0);
    EXPECT_LT(missing, 1000);
}

TEST(HpfFileReader, RateTwentyThousandPassesSamplesThrough) {
    auto r = recording(1, 0, 20000.9);  // truncated to 20000
    for (int i = 0; i < 50; ++i) r->samples[0].push_back(static_cast<float>(std::sin(i * 0.3) * 0.004));
    HpfFileReader reader = reader_for(r);
    const MultiChannelSignal x = reader.read("/r.hpf", all_selected());
    ASSERT_EQ(x.size(), 1u);
    ASSERT_EQ(x[0].size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(x[0][i], to_sample_scale(r->samples[0][i])) << i;
}

TEST(HpfFileReader, ResamplesLowerRatesToTheirFullLength) {
    struct Case {
        double rate;
        std::int32_t count;
        std::size_t length;     // trunc(count x 20000 / rate) in double precision
        std::size_t delivered;  // what the resampler gives (single precision)
    };
    const Case cases[] = {
        {10000.0, 1000, 2000, 2000},
        {11025.0, 2205, 4000, 3999},  // the resampler comes up one short
        {10000.5, 1000, 2000, 2000},  // the rate is truncated
        {8000.0, 1000, 2500, 2500},
    };
    for (const Case& c : cases) {
        auto r = recording(1, 0, c.rate);
        for (int i = 0; i < c.count; ++i)
            r->samples[0].push_back(static_cast<float>(std::sin(i * 0.01) * 0.003 + 0.0001 * (i % 5)));
        HpfFileReader reader = reader_for(r);
        const MultiChannelSignal x = reader.read("/r.hpf", all_selected());
        ASSERT_EQ(x.size(), 1u);
        ASSERT_EQ(x[0].size(), c.length) << c.rate;

        std::vector<float> scaled;
        for (float v : r->samples[0]) scaled.push_back(to_sample_scale(v));
        const std::vector<float> z =
            Resampler(scaled.data(), c.count, static_cast<std::int32_t>(c.rate)).resample();
        ASSERT_EQ(z.size(), c.delivered) << c.rate;
        for (std::size_t k = 0; k < c.length; ++k) {
            const double expected = k < c.delivered ? z[k] : 0.0;
            ASSERT_EQ(x[0][k], expected) << c.rate << " sample " << k;
        }
        for (std::size_t k = 0; k < 500; ++k) EXPECT_EQ(x[0][k], 0.0) << c.rate;
        for (std::size_t k = c.length - 500; k < c.length; ++k) EXPECT_EQ(x[0][k], 0.0) << c.rate;
        EXPECT_NE(x[0][c.length / 2], 0.0) << c.rate;
    }
}

TEST(HpfFileReader, RejectsRatesItCannotConvert) {
    const double rates[] = {20001.0, 44100.0, 0.0, 0.5, -8000.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e300};
    for (double rate : rates) {
        auto r = recording(2, 4, rate);
        HpfFileReader reader = reader_for(r);
        testing::internal::CaptureStderr();
        EXPECT_THROW(reader.read("/r.hpf", all_selected()), FileIOEx) << rate;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Unsupported sample rate in hpf recording \"/r.hpf\""), std::string::npos) << err;
        EXPECT_TRUE(r->released) << rate;
    }
    // The edges of what can be read.
    for (double rate : {1.0, 20000.0, 20000.99}) {
        auto r = recording(1, 1, rate);
        EXPECT_NO_THROW(reader_for(r).read("/r.hpf", all_selected())) << rate;
    }
}

TEST(HpfFileReader, ServerFailuresBecomeFileErrors) {
    // Fail at each of the calls of a 2-channel read in turn: every call's
    // failure is reported, and the server is released.
    const std::int32_t calls = 1 + 1 + 1 + 2 + 2 * 4 + 1;
    for (std::int32_t at = 0; at < calls; ++at) {
        auto r = recording(2, 4, 20000.0);
        r->fail_at_call = at;
        HpfFileReader reader = reader_for(r);
        testing::internal::CaptureStderr();
        EXPECT_THROW(reader.read("/r.hpf", all_selected()), FileIOEx) << at;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Hpf recording server error: the fake server fails here\n") << at;
        EXPECT_TRUE(r->released) << at;
    }

    auto r = recording(2, 4, 20000.0);
    r->samples_as_string = true;
    testing::internal::CaptureStderr();
    EXPECT_THROW(reader_for(r).read("/r.hpf", all_selected()), FileIOEx);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("4-byte floats"), std::string::npos);

    HpfFileReader no_server([] { return std::unique_ptr<HpfServer>(); });
    testing::internal::CaptureStderr();
    EXPECT_THROW(no_server.read("/r.hpf", all_selected()), FileIOEx);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no recording server"), std::string::npos);
}

// The samples of a channel that is not kept are never asked for; every other
// call stays as it is, for every channel.
TEST(HpfFileReader, TheSamplesOfChannelsNotKeptAreNeverAskedFor) {
    auto r = recording(4, 5, 20000.0);
    HpfFileReader reader = reader_for(r);
    const MultiChannelSignal x = reader.read("/data/rec.hpf", keys({1, 0, 2, 1}));
    std::vector<std::int32_t> ids;
    for (const Call& c : r->calls) ids.push_back(c.id);
    const std::vector<std::int32_t> expected_ids = {1, 4, 7, 5, 5, 5, 5, 3, 2, 19, 9, 3, 2, 9,
                                                    3, 2, 9, 3, 2, 19, 9, 20};
    EXPECT_EQ(ids, expected_ids);
    ASSERT_EQ(ids.size(), expected_ids.size());
    // q3 and q2 are still asked for every channel: channel 3's are the
    // fourth pair, passed back as (q2, q3).
    EXPECT_EQ(r->calls[19].args, (std::vector<HpfValue>{3, 107, 106}));
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0], std::vector<double>(5, to_sample_scale(0.0f)));
    EXPECT_EQ(x[1], std::vector<double>(5, to_sample_scale(3 * 0.0001f)));
}

// At 20000 samples per second the kept channels may hold 576000000 samples
// in all, as at any other rate: the counts the server announces are checked
// before a single sample is asked for, over the selected channels the
// recording has (at most 16).
TEST(HpfFileReader, RefusesARecordingAtTwentyKilohertzTooLongToHoldBeforeReadingIt) {
    struct Case {
        const char* name;
        std::int32_t n;
        std::vector<std::uint64_t> announced;  // per channel, the rest as the last
        Keys keys;
        std::string refused;  // "N samples over C channels", or empty
    };
    Keys first_three{};
    first_three[0] = first_three[1] = first_three[2] = 1;
    const Case cases[] = {
        {"four channels of 150 million", 4, {150000000}, all_selected(), "600000000 samples over 4 channels"},
        {"four channels at the bound", 4, {144000000}, all_selected(), ""},
        {"sixteen channels at the bound", 16, {36000000}, all_selected(), ""},
        {"one sample over it", 16, {36000001, 36000000}, all_selected(), "576000001 samples over 16 channels"},
        {"channels not kept do not count", 5, {150000000}, first_three, ""},
        {"selected channels the recording lacks do not count", 2, {288000000}, all_selected(), ""},
        {"channels past the sixteenth do not count", 20, {40000000}, all_selected(),
         "640000000 samples over 16 channels"},
        {"one channel over it", 1, {576000001}, all_selected(), "576000001 samples over 1 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = recording(c.n, 3, 20000.0);
        for (std::int32_t i = 0; i < c.n; ++i)
            r->announced.push_back(c.announced[std::min(static_cast<std::size_t>(i), c.announced.size() - 1)]);
        HpfFileReader reader = reader_for(r);
        testing::internal::CaptureStderr();
        bool refused = false;
        try {
            reader.read("/r.hpf", c.keys);
        } catch (const FileIOEx&) {
            refused = true;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused, !c.refused.empty());
        if (!c.refused.empty()) {
            EXPECT_EQ(err, "Hpf recording \"/r.hpf\" is too long: " + c.refused +
                               ", at most 576000000 (30 minutes at 16 channels)\n");
            for (const Call& call : r->calls) EXPECT_NE(call.id, 19) << "samples asked for";
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_TRUE(r->released);
    }
}

// A recording to be resampled is refused on the counts the server announces,
// before any sample is asked for; from a server that does not announce them,
// on the samples it delivered, before any is resampled. The message is the
// same.
TEST(HpfFileReader, RefusesARecordingTooLongToResampleOnTheAnnouncedOrTheDeliveredCounts) {
    for (const bool announces : {true, false}) {
        SCOPED_TRACE(announces ? "announced" : "delivered");
        // 16 channels of 2000 samples at 1 per second: 2000 s at 20 kHz each.
        auto r = recording(16, 2000, 1.0);
        if (announces) r->announced.assign(16, 2000);
        HpfFileReader reader = reader_for(r);
        testing::internal::CaptureStderr();
        EXPECT_THROW(reader.read("/r.hpf", all_selected()), FileIOEx);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Hpf recording \"/r.hpf\" is too long to resample to 20000 samples per second: 640000000 samples "
                  "over 16 channels, at most 576000000 (30 minutes at 16 channels)\n");
        std::int32_t reads = 0;
        for (const Call& call : r->calls) reads += call.id == 19;
        EXPECT_EQ(reads, announces ? 0 : 16);
    }
}

// 16 channels of `count` samples at `rate`, each with a shape of its own, in
// the local server's format.
std::vector<HpfChannel> sixteen_channels(std::int32_t count) {
    std::vector<HpfChannel> channels;
    for (int c = 0; c < 16; ++c) {
        HpfChannel ch{"EMG " + std::to_string(c), {}};
        for (int i = 0; i < count; ++i)
            ch.samples.push_back(static_cast<float>(0.004 * std::sin(i * (0.01 + 0.003 * c)) + 0.0001 * c));
        channels.push_back(std::move(ch));
    }
    return channels;
}

// A small file at a low rate can stand for a recording longer than a run can
// hold at 20000 samples per second: it is refused on the resampled length of
// its kept channels, before any is resampled (otherwise the read would take
// hours).
TEST(HpfFileReader, RefusesRecordingsTooLongToResample) {
    struct Case {
        const char* name;
        double rate;
        std::int32_t count;
        Keys keys;
        std::string total;  // resampled samples over the kept channels
        std::size_t kept;
    };
    Keys fifteen{};
    for (int c = 0; c < 15; ++c) fifteen[c] = 1;
    Keys last_only{};
    last_only[15] = 1;
    const Case cases[] = {
        // 2000 s at 20 kHz on every channel: about 130 KB on disk.
        {"16 channels of 2000 samples at 1 per second", 1.0, 2000, all_selected(), "640000000", 16},
        {"only the kept channels count", 1.0, 2000, fifteen, "600000000", 15},
        {"one channel alone over the limit", 1.0, 28801, last_only, "576020000", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        std::string error;
        ASSERT_TRUE(write_hpf_recording(dir / "rec.hpf", c.rate, sixteen_channels(c.count), error))
            << error;
        HpfFileReader reader;
        testing::internal::CaptureStderr();
        EXPECT_THROW(reader.read(dir / "rec.hpf", c.keys), FileIOEx);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Hpf recording \"" + (dir / "rec.hpf") +
                      "\" is too long to resample to 20000 samples per second: " + c.total + " samples over " +
                      std::to_string(c.kept) + " channels, at most 576000000 (30 minutes at 16 channels)\n");
    }
    EXPECT_EQ(HpfFileReader::max_resampled_channel_samples, 16u * 30 * 60 * 20000);
}

// A recording well within the limit is read as before: each kept channel is
// the resampler's output over the scaled samples, filled up to its length.
// The first, a middle and the last channel are compared sample by sample
// (each comparison costs as much as reading a channel); every channel has its
// length, its zero borders and content of its own.
TEST(HpfFileReader, AMinuteOfSixteenChannelsAt2048LoadsAsBefore) {
    constexpr std::int32_t kRate = 2048;
    constexpr std::int32_t kCount = 60 * kRate;
    TempFolder dir;
    const std::vector<HpfChannel> channels = sixteen_channels(kCount);
    std::string error;
    ASSERT_TRUE(write_hpf_recording(dir / "rec.hpf", kRate, channels, error)) << error;

    HpfFileReader reader;
    const MultiChannelSignal x = reader.read(dir / "rec.hpf", all_selected());
    ASSERT_EQ(x.size(), 16u);
    const std::size_t length = static_cast<std::size_t>(static_cast<double>(kCount) * (20000.0 / kRate));
    for (std::size_t c = 0; c < 16; ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(x[c].size(), length);
        for (std::size_t k = 0; k < 500; ++k) ASSERT_EQ(x[c][k], 0.0) << k;
        for (std::size_t k = length - 500; k < length; ++k) ASSERT_EQ(x[c][k], 0.0) << k;
        if (c > 0) {
            EXPECT_NE(x[c], x[c - 1]);
        }
        if (c != 0 && c != 7 && c != 15) continue;
        std::vector<float> scaled;
        for (float v : channels[c].samples) scaled.push_back(to_sample_scale(v));
        const std::vector<float> z = Resampler(scaled.data(), kCount, kRate).resample();
        for (std::size_t k = 0; k < length; ++k) {
            const double expected = k < z.size() ? z[k] : 0.0;
            ASSERT_EQ(x[c][k], expected) << k;
        }
    }
}

// Through the local server: int16 samples written as the floats that scale
// back to them come back exactly, as the "raw" reader would give them.
TEST(HpfFileReader, LocalRecordingGivesBackTheSixteenBitSamples) {
    TempFolder dir;
    std::vector<std::vector<std::int16_t>> ints(3);
    for (int i = 0; i < 400; ++i) {
        ints[0].push_back(static_cast<std::int16_t>(std::lround(20000.0 * std::sin(i * 0.07))));
        ints[1].push_back(static_cast<std::int16_t>(i % 2 ? 32767 : -32768));
        ints[2].push_back(static_cast<std::int16_t>(i * 37 - 7000));
    }
    std::vector<HpfChannel> channels;
    for (std::size_t c = 0; c < ints.size(); ++c) {
        HpfChannel ch{"EMG " + std::to_string(c), {}};
        for (std::int16_t s : ints[c]) {
            std::optional<float> f = float_for_sample_scale(s);
            ASSERT_TRUE(f.has_value()) << s;
            ch.samples.push_back(*f);
        }
        channels.push_back(ch);
    }
    std::string error;
    ASSERT_TRUE(write_hpf_recording(dir / "rec.hpf", 20000.0, channels, error)) << error;

    HpfFileReader reader;
    const MultiChannelSignal x = reader.read(dir / "rec.hpf", keys({1, 0, 1}));
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0], std::vector<double>(ints[0].begin(), ints[0].end()));
    EXPECT_EQ(x[1], std::vector<double>(ints[2].begin(), ints[2].end()));
    EXPECT_EQ(reader.labels()[1], "EMG 1");
}

// A "raw" file by hand: big-endian 1508-byte header, blocks of int16 per
// present channel, 256-byte trailer.
std::string raw_recording(const std::vector<std::vector<std::int16_t>>& channels, std::uint16_t block_length) {
    std::string bytes(1508, '\0');
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        bytes[at] = static_cast<char>(v >> 8);
        bytes[at + 1] = static_cast<char>(v & 0xFF);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v >> 16));
        put16(at + 2, static_cast<std::uint16_t>(v & 0xFFFF));
    };
    const std::uint32_t blocks = static_cast<std::uint32_t>(channels[0].size() / block_length);
    put16(0, 1508);
    put16(392, static_cast<std::uint16_t>((1u << channels.size()) - 1));
    put32(1434, 1);
    for (std::size_t c = 0; c < 16; ++c) put32(1438 + 4 * c, 1);
    put16(1502, block_length);
    put32(1504, blocks);
    for (std::uint32_t b = 0; b < blocks; ++b)
        for (const auto& channel : channels)
            for (std::uint32_t k = 0; k < block_length; ++k) {
                const std::uint16_t v = static_cast<std::uint16_t>(channel[b * block_length + k]);
                bytes.push_back(static_cast<char>(v >> 8));
                bytes.push_back(static_cast<char>(v & 0xFF));
            }
    return bytes + std::string(256, '\0');
}

TEST(HpfFileReader, GivesTheSameSamplesAsTheRawReader) {
    TempFolder dir;
    std::vector<std::vector<std::int16_t>> ints(3);
    for (int i = 0; i < 400; ++i) {
        ints[0].push_back(static_cast<std::int16_t>(std::lround(12000.0 * std::sin(i * 0.11) - 3000.0)));
        ints[1].push_back(static_cast<std::int16_t>(i - 200));
        ints[2].push_back(static_cast<std::int16_t>(std::lround(24000.0 * std::cos(i * 0.05))));
    }
    write_file(dir / "rec.raw", raw_recording(ints, 100));
    std::vector<HpfChannel> channels;
    for (const auto& channel : ints) {
        HpfChannel ch;
        for (std::int16_t s : channel) ch.samples.push_back(float_for_sample_scale(s).value());
        channels.push_back(ch);
    }
    std::string error;
    ASSERT_TRUE(write_hpf_recording(dir / "rec.hpf", 20000.0, channels, error)) << error;

    const Keys selection = keys({1, 0, 1});
    testing::internal::CaptureStdout();
    const MultiChannelSignal from_raw = DataFileReader(2, selection).load(dir / "rec.raw");
    testing::internal::GetCapturedStdout();
    const MultiChannelSignal from_hpf = HpfFileReader().read(dir / "rec.hpf", selection);
    ASSERT_EQ(from_raw.size(), 2u);
    EXPECT_EQ(from_raw[1], std::vector<double>(ints[2].begin(), ints[2].end()));
    EXPECT_EQ(from_hpf, from_raw);
}

#if !defined(__SANITIZE_ADDRESS__)
// A sparse recording at 20 kHz whose four kept channels hold 150 million
// samples each (2.4 GB of floats) is refused with its numbers before any
// sample is read: the run ends within 1 GB of address space, quickly, as a
// failed run.
TEST(HpfFileReaderRun, ARecordingAtTwentyKilohertzTooLongToHoldIsRefusedWithinAMemoryLimit) {
    TempFolder dir;
    const std::string path = dir / "long.hpf";
    std::vector<HpfChannel> channels(4);
    for (int c = 0; c < 4; ++c) channels[c] = {"EMG " + std::to_string(c), {0.0f}};
    std::string error;
    ASSERT_TRUE(write_hpf_recording(path, 20000.0, channels, error)) << error;
    // Each channel's count in the table (after its 64-byte label) becomes
    // 150 million; the samples are the file's holes.
    constexpr std::uint32_t kCount = 150000000;
    std::string bytes = read_file(path);
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) bytes[20 + 68 * c + 64 + k] = static_cast<char>((kCount >> (8 * k)) & 0xFF);
    write_file(path, bytes.substr(0, 20 + 68 * 4));
    fs::resize_file(path, 20 + 68 * 4 + 4ull * 4 * kCount);
    write_file(dir / "params.xml", example_parameters_with(ParameterValues{}));

    const RunResult r =
        run_argv_limited(ombrel_exe(), {ombrel_exe(), "params.xml", "long.hpf"}, dir.path().string(), 1L << 30, 120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_FALSE(err.empty()) << r.out;
    EXPECT_EQ(err[0], "Hpf recording \"" + path + "\" is too long: 600000000 samples over 4 channels, at most "
                      "576000000 (30 minutes at 16 channels)");
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
}
#endif

TEST(HpfFileReader, LocalServerRejectsFilesThatAreNotOurs) {
    TempFolder dir;
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"raw.hpf", std::string("\x05\xE4", 2) + std::string(3000, '\0'), "is not an hpf recording"},
        {"empty.hpf", "", "is not an hpf recording"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.content);
        testing::internal::CaptureStderr();
        EXPECT_THROW(HpfFileReader().read(dir / c.name, all_selected()), FileIOEx) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Hpf recording server error: \"" + (dir / c.name) + "\" " + c.message, 0), 0u) << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_THROW(HpfFileReader().read(dir / "absent.hpf", all_selected()), FileIOEx);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
}

}  // namespace
