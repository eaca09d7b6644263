// Data loading: the recording in the run context at both rates, the choice
// of filter, the console lines and their order, the channel-length check,
// the scratch files and the two noise maps.
#include "signal/load_data.h"

#include <gtest/gtest.h>

#include <xercesc/util/PlatformUtils.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"
#include "signal/band_pass_filter.h"
#include "signal/high_pass_filter.h"
#include "signal/multichannel_routines.h"
#include "signal/noise_maps.h"
#include "signal/recording_data.h"
#include "signal/sample_rate_converter.h"
#include "recording_test_support.h"
#include "support/hpf_file.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Selects channels 0 .. channels - 1.
std::map<std::string, std::string> selection(int channels, bool highpass) {
    // Builds the parameter overrides for one load: the channel count, the filter choice (1 selects
    // the recursive high-pass filter, 0 the FIR band-pass filter) and the band-pass cutoffs that
    // reappear in the printed "BPF low_cutoff: 20 Hz" line.
    std::map<std::string, std::string> values = {
        {"no_channels", std::to_string(channels)},
        {"highpass_filter", highpass ? "1" : "0"},
        {"bandpass_low_cutoff", "20"},
        {"bandpass_high_cutoff", "450"},
    };
    // All 16 channel flags are written, so channel c is on exactly when c < channels; for example,
    // channels = 2 turns on channel_0 and channel_1 and writes "0" for channel_2 through
    // channel_15.
    for (int c = 0; c < 16; ++c) values["channel_" + std::to_string(c)] = c < channels ? "1" : "0";
    return values;
}

// Two channels of noise on a slow drift; channel 1 also carries one large
// positive spike, so it holds the recording's largest positive sample.
Samples two_channels(int n) {
    // The fixed seed makes the recording the same on each run, so the noise maps computed from it
    // can be compared exactly.
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> noise(-900, 900);
    Samples x(2, std::vector<int>(n));
    for (int i = 0; i < n; ++i) {
        // The drift rises by 1 every 50 samples and wraps after 400 steps; for example, i = 19999
        // gives 399 and i = 20000 gives 0 again. Channel 0 adds the drift, and channel 1 subtracts
        // it from noise cut to a third (-300..300).
        const int drift = (i / 50) % 400;
        x[0][i] = noise(gen) + drift;
        x[1][i] = noise(gen) / 3 - drift;
    }
    // Channel 0 never exceeds 900 + 399 = 1299, so this spike makes channel 1 the one that
    // argmax_channel picks, which the first test asserts after filtering and upsampling.
    x[1][n / 2] = 30000;
    return x;
}

// Copies each int channel element by element into a MultiChannelSignal, so the input can be
// compared with the recording's raw_ samples.
MultiChannelSignal as_signal(const Samples& x) {
    MultiChannelSignal s;
    for (const std::vector<int>& channel : x) s.emplace_back(channel.begin(), channel.end());
    return s;
}

// rfind(prefix, 0) == 0 is a starts-with test; the first matching line wins, and -1 means no line
// matched, which the order checks below rely on.
int index_of(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
}

// Only this prefix is compared, because the duration printed after it differs from run to run.
const char* const TRACE = "\t\t~*~Ending function LoadData::LoadData::action\t\t\t\t***Duration So Far: ";

// A run context with a parameter set read from a file, the data path, and
// a temporary working folder; everything is put back afterwards.
class LoadDataTest : public ::testing::Test {
protected:
    // Xerces is set up once for the whole suite, before any ParameterSet is read from its XML
    // file, and shut down after the last test.
    static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
    static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }

    // Saves the globals the step reads, moves into the temporary folder so relative scratch-file
    // names resolve there, and empties both maps so each test sees only what its own load wrote.
    void SetUp() override {
        saved_context_ = RUN_CONTEXT;
        saved_data_path_ = DATA_FILE_PATH;
        saved_folder_ = fs::current_path();
        fs::current_path(dir_.path());
        RUN_CONTEXT = &context_;
        NOISE_RMS_MAP.clear();
        LONG_NOISE_RMS_MAP.clear();
    }

    // Frees whatever recording and parameter set the test left, then puts the run context, data
    // path and working folder back as they were before the test.
    void TearDown() override {
        delete context_.recording_;
        if (context_.parameters_) context_.parameters_->release();
        RUN_CONTEXT = saved_context_;
        DATA_FILE_PATH = saved_data_path_;
        fs::current_path(saved_folder_);
        NOISE_RMS_MAP.clear();
        LONG_NOISE_RMS_MAP.clear();
    }

    // The new ParameterSet belongs to context_ and is released in TearDown; a test that calls this
    // twice must release the earlier set first, as the short-recording test does.
    void use_parameters(const std::map<std::string, std::string>& values) {
        const std::string path = dir_ / "params.xml";
        write_file(path, example_parameters_with(values));
        context_.parameters_ = new ParameterSet(path.c_str());
    }

    // Runs the step on `data_path`; returns what it printed.
    std::string run(const std::string& data_path) {
        // DATA_FILE_PATH keeps a raw pointer into data_path_, so the string is held as a member
        // and stays valid until the next run replaces it.
        data_path_ = data_path;
        DATA_FILE_PATH = data_path_.c_str();
        // Capture must end on both paths: when the step throws, the output printed so far is saved
        // in printed_ before rethrowing, so tests that expect an exception can still check how far
        // the step got.
        testing::internal::CaptureStdout();
        try {
            LoadData().action();
        } catch (...) {
            std::cout.flush();
            printed_ = testing::internal::GetCapturedStdout();
            throw;
        }
        std::cout.flush();
        return testing::internal::GetCapturedStdout();
    }

    // Dereferences without a check, so this is only valid after a run that stored a recording in
    // the context.
    const RecordingData& recording() const { return *context_.recording_; }

    TempFolder dir_;
    KnowledgeBase context_;
    std::string data_path_;
    std::string printed_;

private:
    KnowledgeBase* saved_context_ = nullptr;
    const char* saved_data_path_ = nullptr;
    fs::path saved_folder_;
};

TEST_F(LoadDataTest, RecursiveFilterKeepsTheLengthAndTheRateConversionAddsItsCycle) {
    const Samples x = two_channels(40000);
    const std::string path = write_raw(dir_, "rec.raw", x);
    use_parameters(selection(2, true));

    const std::vector<std::string> lines = lines_of(run(path));

    // 40000 samples at 20 kHz become 2.5 × 40000 + 2 = 100002 samples at 50 kHz, and 100002 /
    // 50000 gives the printed 2.00004 s.
    const std::vector<std::string> expected_start = {
        " data size  2 data length 40000", "add_TimeVaryingResidual: 0", "File Length: 2.00004sec"};
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], expected_start[i]);
    EXPECT_EQ(lines[3].rfind(TRACE, 0), 0u) << lines[3];

    const RecordingData& r = recording();
    // The raw samples match the input exactly, and get_channels exposes those same raw samples.
    EXPECT_EQ(r.raw_, as_signal(x));
    EXPECT_EQ(r.get_channels(), r.raw_);
    // The recursive filter keeps the length at 40000 samples, so the later length comes from the
    // rate conversion alone.
    EXPECT_EQ(r.filtered_, HighPassFilter(r.raw_).get_filtered_data());
    ASSERT_EQ(r.upsampled_.size(), 2u);
    const SampleRateConverter converter;
    for (int c = 0; c < 2; ++c) EXPECT_EQ(r.upsampled_[c], converter.interpolate(r.filtered_[c])) << c;
    EXPECT_EQ(sample_count(r.upsampled_), 100002);

    // The short map reads channel 0; the long one the channel with the
    // largest positive sample, here channel 1.
    ASSERT_EQ(argmax_channel(r.upsampled_), 1);
    EXPECT_EQ(NOISE_RMS_MAP, short_noise_rms(r.upsampled_[0]));
    EXPECT_NE(NOISE_RMS_MAP, short_noise_rms(r.upsampled_[1]));
    EXPECT_EQ(NOISE_RMS_MAP.size(), 88u);  // a = 0 .. 87000
    EXPECT_EQ(LONG_NOISE_RMS_MAP, long_noise_rms(r.upsampled_[1]));
    EXPECT_NE(LONG_NOISE_RMS_MAP, long_noise_rms(r.upsampled_[0]));
    ASSERT_EQ(LONG_NOISE_RMS_MAP.size(), 1u);
    EXPECT_EQ(LONG_NOISE_RMS_MAP.begin()->first, 49999);
}

TEST_F(LoadDataTest, FirFilterLengthensTheRecordingAndPrintsItsSettings) {
    const Samples x = two_channels(40000);
    const std::string path = write_raw(dir_, "rec.raw", x);
    use_parameters(selection(2, false));

    const std::vector<std::string> lines = lines_of(run(path));

    // The FIR filter adds 4096 samples: 44096 at 20 kHz become 2.5 × 44096 + 2 = 110242 at 50 kHz,
    // or 2.20484 s. Its settings line comes second, right after the data-size line.
    const std::vector<std::string> expected_start = {" data size  2 data length 40000",
                                                     "BPF low_cutoff: 20 Hz\thigh_cutoff: 450 Hz",
                                                     "add_TimeVaryingResidual: 0", "File Length: 2.20484sec"};
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i], expected_start[i]);
    EXPECT_EQ(lines[4].rfind(TRACE, 0), 0u) << lines[4];

    const RecordingData& r = recording();
    // Builds a reference band-pass filter by hand from the same input, so the step's output can be
    // checked against it.
    BandPassFilter reference(20, 450);
    reference.signal_ = as_signal(x);
    std::ostringstream ignored;
    // filter() prints to std::cout, so its output goes to a discarded stream; the buffer must be
    // restored afterwards, or later console output would be lost.
    std::streambuf* out = std::cout.rdbuf(ignored.rdbuf());
    reference.filter(reference.signal_);
    std::cout.rdbuf(out);
    EXPECT_EQ(r.filtered_, reference.get_filtered_data());
    EXPECT_EQ(sample_count(r.filtered_), 44096);
    // 4096 samples more at 20 kHz are 10240 more at 50 kHz.
    EXPECT_EQ(sample_count(r.upsampled_), 100002 + 10240);
    EXPECT_EQ(r.upsampled_[0], SampleRateConverter().interpolate(r.filtered_[0]));
    EXPECT_EQ(NOISE_RMS_MAP, short_noise_rms(r.upsampled_[0]));
    // The long map follows whichever channel holds the largest positive sample, wherever that
    // channel happens to be.
    EXPECT_EQ(LONG_NOISE_RMS_MAP, long_noise_rms(r.upsampled_[argmax_channel(r.upsampled_)]));
    EXPECT_EQ(LONG_NOISE_RMS_MAP.size(), 11u);  // a = 0 .. 10000
}

TEST_F(LoadDataTest, ShortRecordingsLeaveTheMapsEmpty) {
    struct Case {
        const char* name;
        int samples;         // at 20 kHz
        bool highpass;
        const char* length;  // as printed
        std::size_t short_windows;
    };
    // n samples at 20 kHz become 2.5 n + 2 (even n) or 2.5 n + 2.5 (odd n)
    // at 50 kHz; the FIR filter first adds 4096.
    const Case cases[] = {
        {"a.raw", 4998, true, "File Length: 0.24994sec", 0},  // 12497
        {"b.raw", 4999, true, "File Length: 0.25sec", 1},     // 12500
        {"c.raw", 5398, true, "File Length: 0.26994sec", 1},  // 13497
        {"d.raw", 5399, true, "File Length: 0.27sec", 2},     // 13500
        {"e.raw", 100, false, "File Length: 0.20984sec", 0},  // 10492
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stale entry is placed in each map before every pass, so a pass only succeeds if the
        // step replaces the maps rather than adding to them.
        NOISE_RMS_MAP[1] = 1.0;  // what an earlier load would have left
        LONG_NOISE_RMS_MAP[1] = 1.0;
        // Each pass frees the previous recording and parameter set itself, since use_parameters
        // and the step each install new ones.
        delete context_.recording_;
        context_.recording_ = nullptr;
        if (context_.parameters_) context_.parameters_->release();
        context_.parameters_ = nullptr;
        use_parameters(selection(1, c.highpass));
        const std::string path = write_raw(dir_, c.name, {std::vector<int>(c.samples, 100)});
        const std::vector<std::string> lines = lines_of(run(path));
        EXPECT_GE(index_of(lines, c.length), 0) << ::testing::PrintToString(lines);
        EXPECT_EQ(NOISE_RMS_MAP.size(), c.short_windows);
        EXPECT_TRUE(LONG_NOISE_RMS_MAP.empty());
    }
}

// The ".dat" file is neither recording type: the step prints "Invalid file type", still finishes
// with an empty recording and a length of 0, and clears both maps.
TEST_F(LoadDataTest, AFileOfNeitherTypeGivesAnEmptyRecording) {
    write_file(dir_ / "rec.dat", "not a recording");
    use_parameters(selection(2, false));
    NOISE_RMS_MAP[1] = 1.0;
    LONG_NOISE_RMS_MAP[1] = 1.0;

    const std::vector<std::string> lines = lines_of(run(dir_ / "rec.dat"));

    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "Invalid file type");
    EXPECT_EQ(lines[1], "add_TimeVaryingResidual: 0");  // no "BPF" line: nothing to filter
    EXPECT_EQ(lines[2], "File Length: 0sec");
    EXPECT_EQ(lines[3].rfind(TRACE, 0), 0u);
    EXPECT_TRUE(recording().raw_.empty());
    EXPECT_TRUE(recording().upsampled_.empty());
    EXPECT_TRUE(NOISE_RMS_MAP.empty());
    EXPECT_TRUE(LONG_NOISE_RMS_MAP.empty());
}

TEST_F(LoadDataTest, RaggedRawChannelsStopTheStep) {
    // Channel 1 holds half as many samples per block: the reader itself
    // refuses the recording.
    const std::string path = write_raw(dir_, "rec.raw", {std::vector<int>(1000, 5), std::vector<int>(500, 5)},
                                       {"--numerator", "2", "--denominator", "0=2", "--denominator", "1=4"});
    // The reader throws before the step prints add_TimeVaryingResidual; printed_ holds the output
    // up to that point because run saves it before rethrowing.
    use_parameters(selection(2, true));
    try {
        run(path);
        ADD_FAILURE() << "no LengthMismatchEx";
    } catch (const LengthMismatchEx& e) {
        EXPECT_EQ(e.what(), "A length mismatch occurred");
    }
    EXPECT_EQ(printed_.find("add_TimeVaryingResidual"), std::string::npos) << printed_;
}

TEST_F(LoadDataTest, RaggedHpfChannelsStopTheStep) {
    // The "hpf" reader delivers the channels as the recording holds them:
    // the step's own check must stop them.
    std::vector<HpfChannel> channels(2);
    // Channels of 1000 and 999 samples are enough to trigger the step's own length check.
    channels[0].samples.assign(1000, 0.001f);
    channels[1].samples.assign(999, 0.001f);
    std::string error;
    ASSERT_TRUE(write_hpf_recording(dir_ / "rec.hpf", 20000.0, channels, error)) << error;
    use_parameters(selection(2, true));
    try {
        run(dir_ / "rec.hpf");
        ADD_FAILURE() << "no LengthMismatchEx";
    } catch (const LengthMismatchEx& e) {
        EXPECT_EQ(e.what(), "A length mismatch occurred");
    }
    EXPECT_EQ(printed_.find("add_TimeVaryingResidual"), std::string::npos) << printed_;
    // The recording is already stored in the context with its short channel, so the length check
    // runs after the recording is stored.
    ASSERT_NE(context_.recording_, nullptr);
    EXPECT_EQ(recording().raw_[1].size(), 999u);
}

TEST_F(LoadDataTest, DeletesTheScratchFilesWhetherOrNotTheyExist) {
    const std::string path = write_raw(dir_, "rec.raw", {std::vector<int>(200, 7)});
    use_parameters(selection(1, true));
    // Pass 0 deletes existing scratch files and pass 1 finds none; neither pass may throw, and an
    // unrelated file in the same folder must survive both.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        if (pass == 0) {
            write_file("SimulatedBaseline.dat", "old");
            write_file("SummedMUAPs.dat", "old");
        }
        write_file("Unrelated.dat", "kept");
        // The previous pass's recording is freed before the step runs again.
        delete context_.recording_;
        context_.recording_ = nullptr;
        EXPECT_NO_THROW(run(path));
        EXPECT_FALSE(fs::exists("SimulatedBaseline.dat"));
        EXPECT_FALSE(fs::exists("SummedMUAPs.dat"));
        EXPECT_EQ(read_file("Unrelated.dat"), "kept");
    }
}

TEST_F(LoadDataTest, NeedsAParameterSet) {
    const std::string path = write_raw(dir_, "rec.raw", {std::vector<int>(200, 7)});
    // Without a parameter set, the step throws before any recording is stored in the context.
    EXPECT_THROW(run(path), NullPointerEx);
    EXPECT_EQ(context_.recording_, nullptr);
}

// ---------------------------------------------------------------------------
// The step inside a run of the program

// The step only has the scratch files removed: they go when the run's
// outputs take their names, so a run that ends without its outputs (as
// these runs on two channels of noise do) leaves them.
TEST(LoadDataRun, PrintsItsLinesInTheRunsOrderAndLeavesTheScratchFilesToTheCommit) {
    struct Case {
        bool highpass;
        std::vector<std::string> lines;  // in this order, others may come between
    };
    const Case cases[] = {
        {true,
         {"Parameters Loaded", " data size  2 data length 40000", "add_TimeVaryingResidual: 0",
          "File Length: 2.00004sec", TRACE, "HPF Data Loaded"}},
        {false,
         {"Parameters Loaded", " data size  2 data length 40000", "BPF low_cutoff: 20 Hz\thigh_cutoff: 450 Hz",
          "add_TimeVaryingResidual: 0", "File Length: 2.20484sec", TRACE, "HPF Data Loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.highpass ? "recursive filter" : "FIR filter");
        TempFolder work;
        write_file(work / "p.xml", example_parameters_with(selection(2, c.highpass)));
        write_raw(work, "rec.raw", two_channels(40000));
        write_file(work / "SimulatedBaseline.dat", "old");
        write_file(work / "SummedMUAPs.dat", "old");

        // Runs the built program in the working folder with the parameter file and the recording
        // as its arguments, capturing its exit status and both output streams.
        const RunResult r = run_captured(ombrel_exe(), {"p.xml", "rec.raw"}, work.path().string());

        const std::vector<std::string> lines = lines_of(r.out);
        // Each expected line must be found later than the previous one; a missing line returns -1,
        // and max stops previous from moving backwards, so the lines after it are still checked.
        int previous = -1;
        for (const std::string& expected : c.lines) {
            const int at = index_of(lines, expected);
            EXPECT_GT(at, previous) << "\"" << expected << "\" missing or out of order in\n" << r.out;
            previous = std::max(previous, at);
        }
        // With the recursive filter no line starts with "BPF"; with the FIR filter the first such
        // line is the settings line.
        EXPECT_EQ(index_of(lines, "BPF"), c.highpass ? -1 : index_of(lines, "BPF low_cutoff"));
        // The scratch files remain exactly when the run failed, and then their content is still
        // "old".
        const bool complete = r.status == 0;
        EXPECT_EQ(fs::exists(work / "SimulatedBaseline.dat"), !complete) << r.status;
        EXPECT_EQ(fs::exists(work / "SummedMUAPs.dat"), !complete) << r.status;
        if (!complete) {
            EXPECT_EQ(read_file(work / "SimulatedBaseline.dat"), "old");
            EXPECT_EQ(read_file(work / "SummedMUAPs.dat"), "old");
        }
    }
}

TEST(LoadDataRun, RaggedChannelsEndTheRunWithTheProgramsException) {
    TempFolder work;
    write_file(work / "p.xml", example_parameters_with(selection(2, true)));
    write_raw(work, "rec.raw", {std::vector<int>(1000, 5), std::vector<int>(500, 5)},
              {"--numerator", "2", "--denominator", "0=2", "--denominator", "1=4"});

    // The ragged recording must end the run with exit status 1.
    const RunResult r = run_captured(ombrel_exe(), {"p.xml", "rec.raw"}, work.path().string());

    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines_of(r.err);
    const int at = index_of(err, "Exception: A length mismatch occurred");
    ASSERT_GE(at, 0) << r.err;
    // Checks that a following line exists before err[at + 1] is read, and that line must be
    // "Premature termination".
    ASSERT_LT(at + 1, static_cast<int>(err.size()));
    EXPECT_EQ(err[at + 1], "Premature termination");
    EXPECT_EQ(r.out.find("HPF Data Loaded"), std::string::npos);
}

}  // namespace
