#include "signal/data_file_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>

#include "app/knowledge_base.h"
#include "model/console.h"
#include "model/process_values.h"
#include "model/error_file.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "signal/hpf_file_reader.h"
#include "signal/multichannel_routines.h"

namespace {

std::uint16_t big_endian_16(const unsigned char* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}

std::uint32_t big_endian_32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// A damaged recording: say what is wrong and leave through the program's
// file error, so the run ends like any other failed run.
[[noreturn]] void reject(const std::string& message) {
    std::cerr << message << "\n";
    throw FileIOEx();
}

std::uint64_t file_size(std::FILE* file) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) reject("Raw data file could not be read: cannot find its size");
    const long end = std::ftell(file);
    if (end < 0 || std::fseek(file, here, SEEK_SET) != 0) reject("Raw data file could not be read: cannot find its size");
    return static_cast<std::uint64_t>(end);
}

void read_exactly(std::FILE* file, void* buffer, std::size_t bytes, const char* what) {
    if (bytes != 0 && std::fread(buffer, 1, bytes, file) != bytes)
        reject(std::string("Raw data file could not be read: short read in the ") + what);
}

void report_truncated(std::uint64_t expected, std::uint64_t found) {
    reject("Raw data file is truncated: " + std::to_string(expected) + " bytes expected, " +
           std::to_string(found) + " found");
}

// The sample blocks, read in file order through a buffer of bounded size.
// The words of a kept channel are copied out; those of the other channels
// are passed over: read through the buffer while the gap is shorter than the
// buffer, so that many small blocks cost no seek each, and sought over when
// it is longer, so that huge channels that are not kept are never read.
class BlockStream {
public:
    explicit BlockStream(std::FILE* file) : file_(file), buffer_(kBufferBytes) {}

    // The next `bytes` bytes into `out`.
    void read(unsigned char* out, std::uint64_t bytes) {
        pass_over_buffered();
        if (pending_skip_ >= buffer_.size()) {
            if (std::fseek(file_, static_cast<long>(pending_skip_), SEEK_CUR) != 0)
                reject("Raw data file could not be read: cannot pass over the channels not selected");
            pending_skip_ = 0;
        }
        while (bytes > 0) {
            if (pos_ == size_) {
                // A long stretch goes straight to its place.
                if (pending_skip_ == 0 && bytes >= buffer_.size()) {
                    read_exactly(file_, out, static_cast<std::size_t>(bytes), "sample blocks");
                    return;
                }
                pos_ = 0;
                size_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
                if (size_ == 0) reject("Raw data file could not be read: short read in the sample blocks");
                pass_over_buffered();
                continue;
            }
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size_ - pos_));
            std::memcpy(out, buffer_.data() + pos_, taken);
            out += taken;
            bytes -= taken;
            pos_ += taken;
        }
    }

    // Passes over the next `bytes` bytes; nothing is read until the next
    // `read`, which starts after them.
    void skip(std::uint64_t bytes) { pending_skip_ += bytes; }

private:
    static constexpr std::size_t kBufferBytes = 1 << 16;

    // What can be passed over within the buffer.
    void pass_over_buffered() {
        const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(pending_skip_, size_ - pos_));
        pos_ += here;
        pending_skip_ -= here;
    }

    std::FILE* file_;
    std::vector<unsigned char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::uint64_t pending_skip_ = 0;
};

MultiChannelSignal invalid_file_type() {
    std::cout << "Invalid file type\n";
    return MultiChannelSignal();
}

const ParameterSet& context_parameters() {
    if (RUN_CONTEXT == nullptr || RUN_CONTEXT->parameters_ == nullptr) throw NullPointerEx();
    return *RUN_CONTEXT->parameters_;
}

std::array<std::int32_t, DataFileReader::max_channels> channel_keys_of(const ParameterSet& p) {
    return {p.channel_0, p.channel_1, p.channel_2,  p.channel_3,  p.channel_4,  p.channel_5,
            p.channel_6, p.channel_7, p.channel_8,  p.channel_9,  p.channel_10, p.channel_11,
            p.channel_12, p.channel_13, p.channel_14, p.channel_15};
}

}  // namespace

DataFileReader::DataFileReader() : DataFileReader(context_parameters()) {}

DataFileReader::DataFileReader(const ParameterSet& parameters)
    : DataFileReader(parameters.no_channels, channel_keys_of(parameters)) {}

DataFileReader::DataFileReader(std::int32_t no_channels, const std::array<std::int32_t, max_channels>& channel_keys)
    : no_channels_(no_channels), channel_keys_(channel_keys) {}

DataFileReader::~DataFileReader() { free_channel_buffers(); }

MultiChannelSignal DataFileReader::load(const std::string& path) {
    std::string ending = path.substr(path.size() >= 3 ? path.size() - 3 : 0);
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ending == "raw") return load_raw(path);
    if (ending == "hpf") return load_hpf(path);
    // The empty recording stops the run later with a generic exception;
    // say here which file and why.
    std::cerr << "Data file " << path << ": the name must end in raw or hpf" << std::endl;
    return invalid_file_type();
}

MultiChannelSignal DataFileReader::load_raw(const std::string& path) {
    platform::FileKind kind = platform::FileKind::none;
    platform::OpenFile file(platform::open_regular_file(path, kind));
    if (!file && kind != platform::FileKind::none)
        reject(platform::not_a_regular_file_message("data file", path, kind));
    if (!file) reject("Raw data file cannot be opened: " + path);
    path_ = path;
    read_raw_header(file.get());
    MultiChannelSignal result = read_raw_samples(file.get());
    read_trailer(file.get());
    return result;
}

// The one place where "hpf" recordings enter: they are read through the
// recording server, which keeps the selected channels it has and simply
// leaves out those it lacks.
MultiChannelSignal DataFileReader::load_hpf(const std::string& path) {
    HpfFileReader reader;
    MultiChannelSignal result = reader.read(path, channel_keys_);
    path_ = reader.path();
    return result;
}

void DataFileReader::read_raw_header(std::FILE* file) {
    const std::uint64_t size = file_size(file);
    if (size < fixed_header_length + trailer_length) report_truncated(fixed_header_length + trailer_length, size);

    unsigned char fixed[fixed_header_length];
    read_exactly(file, fixed, sizeof fixed, "header");
    RawFileHeader h;
    h.header_length = big_endian_16(fixed + 0);
    h.word_2 = big_endian_16(fixed + 2);
    std::memcpy(h.text_4, fixed + 4, sizeof h.text_4);
    std::memcpy(h.text_132, fixed + 132, sizeof h.text_132);
    std::memcpy(h.text_196, fixed + 196, sizeof h.text_196);
    std::memcpy(h.text_260, fixed + 260, sizeof h.text_260);
    std::memcpy(h.text_324, fixed + 324, sizeof h.text_324);
    h.word_388 = big_endian_16(fixed + 388);
    h.word_390 = big_endian_16(fixed + 390);
    h.active_mask = big_endian_16(fixed + 392);
    std::memcpy(h.channel_labels, fixed + 394, sizeof h.channel_labels);
    std::memcpy(h.channel_bytes, fixed + 1418, sizeof h.channel_bytes);
    h.ratio_numerator = big_endian_32(fixed + 1434);
    for (int i = 0; i < max_channels; ++i) h.ratio_denominators[i] = big_endian_32(fixed + 1438 + 4 * i);
    h.block_length = big_endian_16(fixed + 1502);
    h.block_count = big_endian_32(fixed + 1504);

    if (h.header_length > fixed_header_length) {
        if (h.header_length > size)
            reject("Raw data file header length " + std::to_string(h.header_length) +
                   " runs past the end of the file (" + std::to_string(size) + " bytes)");
        h.extra_header.resize(h.header_length - fixed_header_length);
        read_exactly(file, h.extra_header.data(), h.extra_header.size(), "extra header");
    }
    header_ = std::move(h);
    for (int i = 0; i < max_channels; ++i) channel_present_[i] = (header_.active_mask >> i) & 1u;
}

MultiChannelSignal DataFileReader::read_raw_samples(std::FILE* file) {
    const RawFileHeader& h = header_;
    // Every size below comes from the file; check them all against the file
    // before allocating or reading anything.
    if (h.block_count == 0) reject("Raw data file has no sample blocks (block count 0)");
    for (int i = 0; i < max_channels; ++i)
        if (channel_present_[i] && h.ratio_denominators[i] == 0)
            reject("Raw data file gives present channel " + std::to_string(i) +
                   " a zero sample ratio denominator");

    // n_i as the recording format defines it: the block product wraps as an
    // unsigned 32-bit value, the ratio is taken in doubles and truncated.
    std::array<std::uint32_t, max_channels> per_block{};
    std::uint64_t sample_bytes = 0;
    free_channel_buffers();
    for (int i = 0; i < max_channels; ++i) {
        if (!channel_present_[i]) continue;
        const std::uint32_t product = static_cast<std::uint32_t>(h.block_length) * h.block_count;
        const double total = std::trunc(static_cast<double>(product) * static_cast<double>(h.ratio_numerator) /
                                        static_cast<double>(h.ratio_denominators[i]));
        if (!(total < 4294967296.0))
            reject("Raw data file gives channel " + std::to_string(i) + " more than 4294967295 samples");
        channel_counts_[i] = static_cast<std::uint32_t>(total);
        per_block[i] = channel_counts_[i] / h.block_count;
        sample_bytes += static_cast<std::uint64_t>(per_block[i]) * h.block_count * 2u;
    }
    explain_unusable_counts();
    const std::uint64_t header_end = std::max<std::uint64_t>(h.header_length, fixed_header_length);
    const std::uint64_t size = file_size(file);
    if (size < header_end + sample_bytes + trailer_length)
        report_truncated(header_end + sample_bytes + trailer_length, size);
    refuse_too_long(per_block);

    // Only the channels that the selection names are held: their buffers
    // hold the words that the blocks fill (block_count x p_i of them, which
    // the file is now known to hold). The words of the other channels are
    // passed over, so memory follows the kept channels, whatever the others
    // hold.
    all_channels_.assign(max_channels, std::vector<double>());
    std::array<bool, max_channels> held{};
    std::uint64_t held_per_block = 0;
    for (int i = 0; i < max_channels; ++i) {
        if (!channel_present_[i] || channel_keys_[i] == 0) continue;
        held[i] = true;
        const std::size_t words = static_cast<std::size_t>(per_block[i]) * h.block_count;
        channel_buffers_[i].resize(words);
        platform::reserve_advised(all_channels_[i], words);
        held_per_block += per_block[i];
    }
    BlockStream blocks(file);
    for (std::uint32_t b = 0; held_per_block != 0 && b < h.block_count; ++b) {
        for (int i = 0; i < max_channels; ++i) {
            if (!channel_present_[i] || per_block[i] == 0) continue;
            const std::uint64_t bytes = static_cast<std::uint64_t>(per_block[i]) * sizeof(std::uint16_t);
            if (!held[i]) {
                blocks.skip(bytes);
                continue;
            }
            std::uint16_t* words = channel_buffers_[i].data() + static_cast<std::size_t>(b) * per_block[i];
            blocks.read(reinterpret_cast<unsigned char*>(words), bytes);
            const unsigned char* word_bytes = reinterpret_cast<const unsigned char*>(words);
            for (std::uint32_t j = 0; j < per_block[i]; ++j) {
                const std::uint16_t word = big_endian_16(word_bytes + 2 * j);
                all_channels_[i].push_back(static_cast<double>(static_cast<std::int16_t>(word)));
            }
        }
    }

    MultiChannelSignal result = select_channels();
    std::cout << " data size  " << result.size() << " data length " << sample_count(result) << "\n";
    return result;
}

void DataFileReader::refuse_too_long(const std::array<std::uint32_t, max_channels>& per_block) const {
    std::uint64_t kept_samples = 0;
    int kept = 0;
    for (int i = 0; i < max_channels; ++i) {
        if (!channel_present_[i] || channel_keys_[i] == 0) continue;
        kept_samples += static_cast<std::uint64_t>(per_block[i]) * header_.block_count;
        ++kept;
    }
    if (kept_samples > max_kept_samples)
        reject("Raw data file " + path_ + " is too long: " + std::to_string(kept_samples) + " samples over " +
               std::to_string(kept) + " channels, at most " + std::to_string(max_kept_samples) +
               " (30 minutes at 16 channels)");
}

// Counts that leave the selected channels empty or ragged stop the run later
// with a generic exception ("Invalid case statement", "A length mismatch
// occurred"); the file and the header fields at fault are named here first.
void DataFileReader::explain_unusable_counts() const {
    const RawFileHeader& h = header_;
    if (h.ratio_numerator == 0) {
        std::cerr << "Raw data file " << path_ << ": ratio numerator 0, so no channel has samples" << std::endl;
        return;
    }
    int first = -1;
    for (int i = 0; i < max_channels; ++i) {
        if (!channel_present_[i] || channel_keys_[i] == 0) continue;
        if (first < 0) {
            first = i;
        } else if (channel_counts_[i] != channel_counts_[first]) {
            std::cerr << "Raw data file " << path_ << ": selected channels " << first << " and " << i
                      << " have ratio denominators " << h.ratio_denominators[first] << " and "
                      << h.ratio_denominators[i] << ", so their sample counts differ (" << channel_counts_[first]
                      << " and " << channel_counts_[i] << ")" << std::endl;
            return;
        }
    }
}

MultiChannelSignal DataFileReader::select_channels() {
    int selected_count = 0;
    for (std::int32_t key : channel_keys_)
        if (key != 0) ++selected_count;

    const std::string error_path = make_channel_selection_error_path(path_);
    // The error file holds why the run stopped; the error stream says where
    // it is, so that no selection error passes unseen on the console. (A
    // file that cannot be written has its text shown there instead.)
    auto point_to_error_file = [&error_path] {
        print_error_line("Channel selection error: see " + error_path);
    };
    if (selected_count != no_channels_) {
        if (write_error_file(error_path,
                             " Error! \n The entered no of active channels do not match ...\n to the entered value "
                             "of total no of active channels \n \n Entered Value of Total No of channels = " +
                                 std::to_string(no_channels_) + " \n No of Channels entered as active = " +
                                 std::to_string(selected_count) + "\n"))
            point_to_error_file();
        platform::exit_process(1);
    }

    selected_.clear();
    for (int c = 0; c < max_channels; ++c) {
        if (channel_keys_[c] == 0) continue;
        // Only the value 1 on a present channel passes.
        if (channel_keys_[c] != (channel_present_[c] ? 1 : 0)) {
            const std::string text =
                "Error in channel selection. \n Channel " + std::to_string(c) + " selected is not active\n";
            const bool written = write_error_file(error_path, text);
            std::cout << text;
            if (written) point_to_error_file();
            platform::exit_process(1);
        }
        // Each channel is selected at most once, so its samples can move.
        selected_.push_back(std::move(all_channels_[c]));
    }
    // The reader is discarded after its one load: hand the channels over
    // rather than copy them.
    return std::move(selected_);
}

void DataFileReader::read_trailer(std::FILE* file) {
    const std::uint64_t size = file_size(file);
    if (size < trailer_length) report_truncated(trailer_length, size);
    if (std::fseek(file, static_cast<long>(size - trailer_length), SEEK_SET) != 0)
        reject("Raw data file could not be read: cannot reach the trailer");
    // One byte more than the trailer, always NUL: a trailer without a NUL
    // ends at its 256th byte.
    char text[trailer_length + 1] = {};
    read_exactly(file, text, trailer_length, "trailer");
    trailer_text_ = text;
}

void DataFileReader::free_channel_buffers() {
    for (int i = 0; i < max_channels; ++i) {
        std::vector<std::uint16_t>().swap(channel_buffers_[i]);
        channel_counts_[i] = 0;
    }
}

std::string make_channel_selection_error_path(const std::string& data_path) {
    return platform::without_extension(data_path) + "_channel_selection_error.txt";
}
