// Reads the data file named on the command line into the channels that the
// parameter file selects, in channel order, as doubles on the 16-bit sample
// scale. The reader is chosen by the last three characters of the file name,
// in any letter case: "raw" files are parsed here, "hpf" files come through
// the recording server; any other ending gives a signal without channels
// (with a line on the standard error stream that names the file).
//
// A "raw" file is big-endian: a 1508-byte fixed header (RawFileHeader),
// optional extra header bytes up to `header_length`, `block_count` blocks of
// 16-bit samples and a 256-byte text trailer. Its sizes are checked against
// the file before anything is allocated or read; only the channels that the
// selection names are read into memory (the words of the others are passed
// over, never buffered or decoded). A damaged file, one whose kept channels
// hold more samples than `max_kept_samples`, and one that is no regular file
// (a FIFO, never waited on; a folder, a device) print what is wrong on the
// standard error stream and throw FileIOEx. A ratio
// numerator of 0, or ratio denominators that give the selected channels
// different sample counts, are named on the standard error stream; the
// recording is still read as it stands (empty or ragged channels, which the
// run refuses later).
//
// The channel selection of a "raw" file is checked against the recording: a
// selection whose count differs from `no_channels`, or a selected channel that
// the recording lacks, writes <data path without extension>
// "_channel_selection_error.txt" (or, when that file cannot be written, shows
// its text and the reason on the standard error stream) and ends the process
// with status 1.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "signal/hpf_file_reader.h"
#include "signal/multi_channel_signal.h"

class ParameterSet;

// The header of a "raw" file, field by field in file order.
struct RawFileHeader {
    std::uint16_t header_length = 0;
    std::uint16_t word_2 = 0;
    char text_4[128] = {};
    char text_132[64] = {};
    char text_196[64] = {};
    char text_260[64] = {};
    char text_324[64] = {};
    std::uint16_t word_388 = 0;
    std::uint16_t word_390 = 0;
    std::uint16_t active_mask = 0;
    char channel_labels[16][64] = {};
    std::uint8_t channel_bytes[16] = {};
    std::uint32_t ratio_numerator = 0;
    std::uint32_t ratio_denominators[16] = {};
    std::uint16_t block_length = 0;
    std::uint32_t block_count = 0;
    // header_length - 1508 bytes when header_length exceeds the fixed part;
    // kept, not interpreted.
    std::vector<std::uint8_t> extra_header;
};

class DataFileReader {
public:
    static constexpr int max_channels = 16;
    static constexpr std::uint32_t fixed_header_length = 1508;
    static constexpr std::uint32_t trailer_length = 256;
    // The most samples, summed over the kept channels, that a recording may
    // have: the same bound as for an "hpf" recording at 20000 samples per
    // second (16 channels for 30 minutes). Beyond it the run's buffers
    // outgrow what a run can hold, and the sample counts of the rate
    // conversion to 50 kHz outgrow 32 bits.
    static constexpr std::uint64_t max_kept_samples = HpfFileReader::max_resampled_channel_samples;

    // Takes `no_channels` and `channel_0` .. `channel_15` from the run
    // context's parameter set (NullPointerEx when there is none).
    DataFileReader();
    explicit DataFileReader(const ParameterSet& parameters);
    // The selection given directly: channel_keys[i] is the value of
    // `channel_i`.
    DataFileReader(std::int32_t no_channels, const std::array<std::int32_t, max_channels>& channel_keys);
    ~DataFileReader();
    DataFileReader(const DataFileReader&) = delete;
    DataFileReader& operator=(const DataFileReader&) = delete;

    // The selected channels of the data file at `path`.
    MultiChannelSignal load(const std::string& path);

    // The steps of reading a "raw" file, in the order `load` runs them on a
    // file opened at its start.
    void read_raw_header(std::FILE* file);
    MultiChannelSignal read_raw_samples(std::FILE* file);
    void read_trailer(std::FILE* file);
    // Names the file and the header fields when the selected channels would
    // come out empty (ratio numerator 0) or of different lengths.
    void explain_unusable_counts() const;
    // Refuses (message, FileIOEx) a recording whose kept channels (present
    // and selected), with `per_block` samples per block each, hold more than
    // `max_kept_samples` samples in all; checked before anything is
    // allocated for the samples.
    void refuse_too_long(const std::array<std::uint32_t, max_channels>& per_block) const;

    // Frees the 16 word buffers and sets the 16 counts to 0.
    void free_channel_buffers();

    const std::string& path() const { return path_; }
    const RawFileHeader& header() const { return header_; }
    bool channel_present(int channel) const { return channel_present_[channel]; }
    // The channel's total sample count n_i of the last read (0 when absent).
    std::uint32_t channel_count(int channel) const { return channel_counts_[channel]; }
    const std::string& trailer_text() const { return trailer_text_; }

private:
    MultiChannelSignal load_raw(const std::string& path);
    MultiChannelSignal load_hpf(const std::string& path);
    MultiChannelSignal select_channels();

    std::int32_t no_channels_ = 0;
    std::array<std::int32_t, max_channels> channel_keys_{};

    std::string path_;
    RawFileHeader header_;
    std::array<bool, max_channels> channel_present_{};
    // Filled for the present channels that the selection names (key not 0);
    // the others stay empty.
    MultiChannelSignal all_channels_;
    MultiChannelSignal selected_;
    std::array<std::uint32_t, max_channels> channel_counts_{};
    // The 16-bit words as read, before the byte swap; held, as all_channels_,
    // for the present channels that the selection names only.
    std::array<std::vector<std::uint16_t>, max_channels> channel_buffers_;
    std::string trailer_text_;
};

// `data_path` without the extension of its file name (everything before the
// name's last '.'; the whole path when the name has none), followed by
// "_channel_selection_error.txt".
std::string make_channel_selection_error_path(const std::string& data_path);
