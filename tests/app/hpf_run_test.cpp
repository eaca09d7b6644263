// Runs of the whole program on "hpf" recordings: the same synthetic recording
// written as "raw" and as "hpf" runs the same (only the raw reader's " data
// size" line and the data file's name differ, and the run index names the
// hpf file in its fifth field); an "hpf" recording that lacks a selected
// channel is not stopped by the reader but fails at the segments, through the
// driver's catch.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/driver_test_support.h"
#include "support/hpf_file.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// A working folder with "p.xml" and the synthetic recording `data` (a path
// relative to the folder, in a subfolder "data"), written in the format its
// extension names.
struct HpfRun {
    TempFolder work;
    std::string data;

    HpfRun(const std::string& data_path, const std::string& format, const std::vector<std::string>& options,
           const std::map<std::string, std::string>& parameters = {})
        : data(data_path) {
        fs::create_directory(work.path() / "data");
        write_file(work / "p.xml", example_parameters_with(parameters));
        std::vector<std::string> args = {"synthetic", data, "--format", format, "--seed", "5"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult w = run_captured(tool_exe("ombrel-recwriter"), args, work.path().string());
        if (w.status != 0) throw std::runtime_error("ombrel-recwriter failed: " + w.err);
    }

    RunResult run(const ProgramFolder& program) const {
        return run_captured(program.program(), {"p.xml", data}, work.path().string());
    }
    std::string file(const std::string& name) const { return read_file(work / name); }
    bool has(const std::string& name) const { return fs::exists(work.path() / name); }
};

// The console lines with what may differ between two runs of the same
// recording made neutral: elapsed times, and the data file's name.
std::vector<std::string> neutral_lines(const std::string& text, const std::string& data_path) {
    const std::string name = fs::path(data_path).filename().string();
    std::vector<std::string> lines;
    for (std::string line : lines_of(text)) {
        for (std::size_t at; (at = line.find(name)) != std::string::npos;) line.replace(at, name.size(), "<data>");
        const std::size_t so_far = line.find("***Duration So Far: ");
        if (so_far != std::string::npos) line = line.substr(0, so_far) + "***Duration So Far***";
        if (line.rfind("Duration: ", 0) == 0) line = "Duration: ";
        lines.push_back(line);
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string field(const std::string& index, int number) { return index.substr(18 + 1024 * (number - 1), 1024); }

std::string field_text(const std::string& text) { return text + std::string(1024 - text.size(), '\0'); }

TEST(HpfRun, SameRecordingAsRawAndAsHpfRunsTheSame) {
    ProgramFolder program(ombrel_exe());
    const std::vector<std::string> recording = {"--seconds", "3"};
    const HpfRun raw("data/rec.raw", "raw", recording);
    const HpfRun hpf("data/rec.hpf", "hpf", recording);
    const RunResult from_raw = raw.run(program);
    const RunResult from_hpf = hpf.run(program);
    EXPECT_EQ(from_raw.status, 0) << from_raw.err;
    EXPECT_EQ(from_hpf.status, from_raw.status) << from_hpf.err;

    // Only the raw reader reports the size of what it read.
    std::vector<std::string> raw_lines = neutral_lines(from_raw.out, raw.data);
    const std::vector<std::string> hpf_lines = neutral_lines(from_hpf.out, hpf.data);
    const int data_size = find_line(raw_lines, " data size  4 data length 60000");
    ASSERT_GE(data_size, 0) << from_raw.out;
    raw_lines.erase(raw_lines.begin() + data_size);
    EXPECT_EQ(count_lines_starting(raw_lines, " data size"), 0);
    EXPECT_EQ(count_lines_starting(hpf_lines, " data size"), 0);

    // The loading and segmentation steps ran and printed what they found;
    // from there on (the front end's lines, once it runs, included) every
    // line is the same.
    for (const char* line : {"File Length: ", "HPF Data Loaded", "Final Segmentation Thresold is ",
                             "\t\t~*~Ending function GetSegments::GetSegments::action"})
        EXPECT_EQ(count_lines_starting(hpf_lines, line), 1) << line << "\n" << from_hpf.out;
    EXPECT_EQ(joined(hpf_lines), joined(raw_lines));
    EXPECT_EQ(from_hpf.err, from_raw.err);

    // The same outputs: the threshold recorded, the firings, the templates.
    for (const char* name : {"UpdatedParameters.xml", "rec.1.xml", "rec.1.atim"}) {
        ASSERT_TRUE(hpf.has(name)) << name;
        EXPECT_EQ(hpf.file(name), raw.file(name)) << name;
    }
    EXPECT_EQ(hpf.has("rec.1.trail"), raw.has("rec.1.trail"));
    if (hpf.has("rec.1.trail")) {
        EXPECT_EQ(hpf.file("rec.1.trail"), raw.file("rec.1.trail"));
    }

    // The run index names the data file in field 4 and, for an hpf file
    // only, again in field 5; everything else is the same.
    const std::string raw_index = raw.file("rec.1.obr");
    const std::string hpf_index = hpf.file("rec.1.obr");
    ASSERT_EQ(raw_index.size(), 11290u);
    ASSERT_EQ(hpf_index.size(), 11290u);
    EXPECT_EQ(field(raw_index, 4), field_text("rec.raw"));
    EXPECT_EQ(field(raw_index, 5), field_text(""));
    EXPECT_EQ(field(hpf_index, 4), field_text("rec.hpf"));
    EXPECT_EQ(field(hpf_index, 5), field_text("rec.hpf"));
    const std::size_t fields_4_5 = 18 + 3 * 1024;
    EXPECT_EQ(hpf_index.substr(0, fields_4_5), raw_index.substr(0, fields_4_5));
    EXPECT_EQ(hpf_index.substr(fields_4_5 + 2048), raw_index.substr(fields_4_5 + 2048));
}

TEST(HpfRun, ARecordingThatLacksASelectedChannelFailsAtTheSegments) {
    struct Case {
        const char* name;
        std::string channels;                         // in the recording
        std::map<std::string, std::string> selection;  // over the example's channels 0 to 3
        std::string message;
    };
    const std::vector<Case> cases = {
        {"three channels, four selected", "3", {}, "Exception: Method expected 4 channels, but data contained 3 channels"},
        // A raw recording would stop at the reader: channel 5 is not there.
        {"channel 5 selected in place of channel 1",
         "4",
         {{"channel_1", "0"}, {"channel_5", "1"}},
         "Exception: Method expected 4 channels, but data contained 3 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder program(ombrel_exe());
        const HpfRun hpf("data/rec.hpf", "hpf", {"--seconds", "2", "--channels", c.channels}, c.selection);
        const RunResult r = hpf.run(program);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> err = lines_of(r.err);
        const int exception = find_line(err, c.message);
        EXPECT_GE(exception, 0) << r.err;
        EXPECT_EQ(find_line(err, "Premature termination"), exception + 1) << r.err;
        // The reader passed the recording on; the failure is the segments'.
        const std::vector<std::string> out = lines_of(r.out);
        EXPECT_GE(find_line(out, "HPF Data Loaded"), 0) << r.out;
        EXPECT_EQ(count_lines_starting(out, "Final Segmentation Thresold is "), 0) << r.out;
        EXPECT_FALSE(hpf.has("rec.1.obr"));
        EXPECT_FALSE(hpf.has("data/rec_channel_selection_error.txt"));
        EXPECT_TRUE(program.stub_started());
    }
}

// About 130 KB at 1 sample per second stand for 2000 s of 16 channels at
// 20 kHz: refused before resampling, and the run fails like any bad recording.
TEST(HpfRun, ARecordingTooLongToResampleIsRefused) {
    ProgramFolder program(ombrel_exe());
    TempFolder work;
    std::map<std::string, std::string> all_channels = {{"no_channels", "16"}};
    for (int c = 0; c < 16; ++c) all_channels["channel_" + std::to_string(c)] = "1";
    write_file(work / "p.xml", example_parameters_with(all_channels));
    std::vector<HpfChannel> channels(16);
    for (int c = 0; c < 16; ++c) channels[c].samples.assign(2000, 0.001f * static_cast<float>(c % 3));
    std::string error;
    ASSERT_TRUE(write_hpf_recording(work / "rec.hpf", 1.0, channels, error)) << error;
    EXPECT_LT(fs::file_size(work.path() / "rec.hpf"), 130000u);

    const RunResult r = run_captured(program.program(), {"p.xml", "rec.hpf"}, work.path());
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "Hpf recording \"" + (work / "rec.hpf") +
                          "\" is too long to resample to 20000 samples per second: 640000000 samples over 16 "
                          "channels, at most 576000000 (30 minutes at 16 channels)");
    EXPECT_EQ(err[1].rfind("Exception: ", 0), 0u);
    EXPECT_EQ(err[2], "Premature termination");
    EXPECT_EQ(r.out.find("HPF Data Loaded"), std::string::npos);
    EXPECT_FALSE(fs::exists(work.path() / "rec.1.obr"));
}

}  // namespace
