// ombrel-recwriter: writes "raw" and "hpf" recordings for tests and examples.
//
//   ombrel-recwriter exact OUTPUT --samples FILE [--mask M] [--block-length N]
//       [--block-count N] [--numerator N] [--denominator CHANNEL=D]...
//       [--header-length N] [--extra-header TEXT] [--trailer TEXT]
//   ombrel-recwriter exact OUTPUT --format hpf --samples FILE [--rate R] [--volts]
//   ombrel-recwriter synthetic OUTPUT [--format raw|hpf] [--channels N]
//       [--seconds S] [--units U] [--snr-db X] [--seed N] [--no-noise]
//       [--firings FILE] [--ramp F] [--similar-pair] [--rates LO:HI]
//       [--scale counts|design]
//
// --format chooses the file format, "raw" or "hpf" (the format of the
// program's local recording server, see hpf_file_writer.h). Without it the
// output's name chooses, as it chooses the program's reader: "hpf" when its
// last three characters are "hpf" in any letter case, "raw" otherwise.
//
// exact: FILE holds one line per present channel, in increasing channel
// order, of whitespace-separated decimal samples (-32768 .. 32767); an empty
// line is a channel without samples. For "raw", the mask defaults to the
// first as many channels as FILE has lines, every denominator to the
// numerator, and header_length to 1508 plus the extra header's length. The
// block layout follows the first channel's length L: with neither block
// option, the whole channel in one block when L is at most 65535, otherwise
// the longest block of at most 65535 samples that divides L (one sample per
// block when L is a prime); with one of them, the other is L divided by it.
// For "hpf", every line is a channel (channels 0, 1, ...; their lengths may
// differ), labelled "EMG 1", "EMG 2", ..., the sample rate is R (default
// 20000; any number is written as given), and a sample that an "hpf"
// recording cannot hold (see hpf_file_writer.h) is refused; with --volts the
// samples are decimal numbers in volts, each written as the nearest float.
//
// synthetic: a recording of motor-unit action potentials in noise (see
// synthetic_recording.h), the same samples in either format; the true firing
// times go to FILE (default: OUTPUT without its extension, followed by
// "_firings.txt"), one "unit sample" line per firing, samples at 20000 per
// second. --rates LO:HI draws every unit's mean firing rate from LO .. HI Hz
// (default 8:25). --scale design draws the units' peaks from 20 .. 300 uV and
// the noise's standard deviation from 2 .. 5 uV at the hpf reader's 6553.6
// counts per mV, in place of the default's 300 .. 1500 counts and noise from
// --snr-db (which then does not apply).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hpf_file_writer.h"
#include "raw_file_writer.h"
#include "synthetic_recording.h"

namespace {

constexpr const char* kUsage =
    "usage: ombrel-recwriter exact OUTPUT --samples FILE [--mask M] [--block-length N] [--block-count N]\n"
    "                        [--numerator N] [--denominator CHANNEL=D]... [--header-length N]\n"
    "                        [--extra-header TEXT] [--trailer TEXT]\n"
    "       ombrel-recwriter exact OUTPUT --format hpf --samples FILE [--rate R] [--volts]\n"
    "       ombrel-recwriter synthetic OUTPUT [--format raw|hpf] [--channels N] [--seconds S] [--units U]\n"
    "                        [--snr-db X] [--seed N] [--no-noise] [--firings FILE] [--ramp F]\n"
    "                        [--similar-pair] [--rates LO:HI] [--scale counts|design]\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A whole-text unsigned integer, decimal or 0x-prefixed hexadecimal, at most `max`.
std::uint64_t parse_unsigned(const std::string& text, std::uint64_t max, const std::string& what) {
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    std::uint64_t value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, value, base);
    if (first == last || ec != std::errc() || end != last || value > max)
        throw UsageError("bad " + what + ": \"" + text + "\"");
    return value;
}

double parse_double(const std::string& text, const std::string& what) {
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw UsageError("bad " + what + ": \"" + text + "\"");
    return value;
}

std::vector<std::vector<std::int16_t>> read_samples(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read " + path);
    std::vector<std::vector<std::int16_t>> channels;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::int16_t> channel;
        std::string word;
        while (words >> word) {
            long long value = 0;
            auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
            if (ec != std::errc() || end != word.data() + word.size() || value < -32768 || value > 32767)
                throw UsageError("bad sample \"" + word + "\" in " + path +
                                 " (whole numbers -32768 .. 32767; samples in volts need an hpf recording and "
                                 "--volts)");
            channel.push_back(static_cast<std::int16_t>(value));
        }
        channels.push_back(std::move(channel));
    }
    return channels;
}

// FILE in volts: one line per channel of whitespace-separated decimal
// numbers, each kept as the nearest float.
std::vector<std::vector<float>> read_volts(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError("cannot read " + path);
    std::vector<std::vector<float>> channels;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<float> channel;
        std::string word;
        while (words >> word) {
            double value = 0.0;
            auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
            const float stored = static_cast<float>(value);
            if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(stored))
                throw UsageError("bad sample \"" + word + "\" in " + path);
            channel.push_back(stored);
        }
        channels.push_back(std::move(channel));
    }
    return channels;
}

// The value after option `args[i]`, advancing i.
const std::string& option_value(const std::vector<std::string>& args, std::size_t& i) {
    if (i + 1 >= args.size()) throw UsageError("missing value after " + args[i]);
    return args[++i];
}

enum class Format { raw, hpf };

Format parse_format(const std::string& text) {
    if (text == "raw") return Format::raw;
    if (text == "hpf") return Format::hpf;
    throw UsageError("unknown format \"" + text + "\" (raw or hpf)");
}

// Takes "--format F" out of `args` (the last one counts). Without it the
// output's name decides as it decides the program's reader, so that a
// recording written as "x.hpf" is read as one.
Format take_format(std::vector<std::string>& args, const std::string& output) {
    std::string ending = output.substr(output.size() >= 3 ? output.size() - 3 : 0);
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Format format = ending == "hpf" ? Format::hpf : Format::raw;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--format")
            format = parse_format(option_value(args, i));
        else
            rest.push_back(args[i]);
    }
    args = std::move(rest);
    return format;
}

std::vector<std::string> channel_labels(std::size_t count) {
    std::vector<std::string> labels;
    for (std::size_t c = 0; c < count; ++c) labels.push_back("EMG " + std::to_string(c + 1));
    return labels;
}

int write_exact_hpf(const std::string& output, const std::vector<std::string>& args) {
    recwriter::HpfFileLayout layout;
    std::string samples_path;
    bool volts = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--samples") {
            samples_path = option_value(args, i);
        } else if (a == "--rate") {
            layout.sample_rate = parse_double(option_value(args, i), "sample rate");
        } else if (a == "--volts") {
            volts = true;
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError("option " + a + " does not apply to an hpf recording");
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    if (samples_path.empty()) throw UsageError("exact mode needs --samples");
    std::string error;
    bool written = false;
    if (volts) {
        const std::vector<std::vector<float>> channels = read_volts(samples_path);
        layout.channel_labels = channel_labels(channels.size());
        written = recwriter::write_hpf_file(output, layout, channels, error);
        // The program reads -5 .. 5 mV as its full scale and clips the rest:
        // samples beyond it most likely are not in volts.
        std::size_t clipped = 0;
        for (const std::vector<float>& channel : channels)
            for (float v : channel)
                if (std::fabs(v * 1000.0f) > 5.0f) ++clipped;
        if (written && clipped != 0)
            std::cerr << "ombrel-recwriter: " << clipped << " samples lie outside -0.005 .. 0.005 V, the range the "
                      << "program reads; it clips them to its ends (are the samples in volts?)\n";
    } else {
        const std::vector<std::vector<std::int16_t>> channels = read_samples(samples_path);
        layout.channel_labels = channel_labels(channels.size());
        written = recwriter::write_hpf_file(output, layout, channels, error);
    }
    if (!written) {
        std::cerr << "ombrel-recwriter: " << error << "\n";
        return 1;
    }
    return 0;
}

// The longest block a "raw" header can state, and the most samples a channel
// can hold: block_length x block_count, a product that readers take in 32
// bits.
constexpr std::uint64_t kMostBlockLength = 0xFFFF;
constexpr std::uint64_t kMostRawChannelSamples = 0xFFFFFFFFu;

// The block layout for a first channel of `length` samples, every ratio 1,
// from whichever of block length and block count is given. A channel holds
// block_length x block_count samples, so with neither the whole channel is
// one block when it fits (the layout this writer has always chosen), and
// otherwise the blocks are the longest that divide it: any length up to
// 2^32 - 1 has such a layout, a prime one with one sample per block.
void choose_blocks(recwriter::RawFileLayout& layout, std::uint64_t length, bool length_given, bool count_given) {
    if (length_given && count_given) return;  // written as given, checked against the samples
    const std::string samples = std::to_string(length);
    if (length > kMostRawChannelSamples)
        throw UsageError("the first channel's " + samples + " samples are more than a raw recording holds (" +
                         std::to_string(kMostRawChannelSamples) + ")");
    if (count_given) {
        const std::uint64_t count = layout.block_count;
        if (count == 0 || length % count != 0 || length / count > kMostBlockLength)
            throw UsageError("the block count " + std::to_string(count) + " does not divide the first channel's " +
                             samples + " samples into blocks of at most 65535: leave it out and a layout that "
                             "fits is chosen");
        layout.block_length = static_cast<std::uint16_t>(length / count);
        return;
    }
    if (length_given) {
        const std::uint64_t block = layout.block_length;
        // One block, as always before, when there is nothing to divide: the
        // samples are then checked against it.
        if (block == 0 || length == 0) return;
        if (length % block != 0)
            throw UsageError("the block length " + std::to_string(block) + " does not divide the first channel's " +
                             samples + " samples: leave it out and a layout that fits is chosen");
        layout.block_count = static_cast<std::uint32_t>(length / block);
        return;
    }
    std::uint64_t block = std::min(length, kMostBlockLength);
    while (block > 1 && length % block != 0) --block;
    layout.block_length = static_cast<std::uint16_t>(block);
    layout.block_count = block == 0 ? 1 : static_cast<std::uint32_t>(length / block);
}

int write_exact(const std::string& output, std::vector<std::string> args) {
    if (take_format(args, output) == Format::hpf) return write_exact_hpf(output, args);
    recwriter::RawFileLayout layout;
    std::string samples_path;
    bool mask_given = false, block_length_given = false, block_count_given = false, header_length_given = false;
    bool denominator_given[recwriter::kMaxChannels] = {};
    std::uint32_t denominators[recwriter::kMaxChannels] = {};
    layout.block_count = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--samples") {
            samples_path = option_value(args, i);
        } else if (a == "--mask") {
            layout.active_mask = static_cast<std::uint16_t>(parse_unsigned(option_value(args, i), 0xFFFF, "mask"));
            mask_given = true;
        } else if (a == "--block-length") {
            layout.block_length =
                static_cast<std::uint16_t>(parse_unsigned(option_value(args, i), 0xFFFF, "block length"));
            block_length_given = true;
        } else if (a == "--block-count") {
            layout.block_count =
                static_cast<std::uint32_t>(parse_unsigned(option_value(args, i), 0xFFFFFFFFu, "block count"));
            block_count_given = true;
        } else if (a == "--numerator") {
            layout.ratio_numerator =
                static_cast<std::uint32_t>(parse_unsigned(option_value(args, i), 0xFFFFFFFFu, "numerator"));
        } else if (a == "--denominator") {
            const std::string& v = option_value(args, i);
            const std::size_t eq = v.find('=');
            if (eq == std::string::npos) throw UsageError("--denominator wants CHANNEL=D, got \"" + v + "\"");
            const auto channel = parse_unsigned(v.substr(0, eq), recwriter::kMaxChannels - 1, "channel");
            denominators[channel] =
                static_cast<std::uint32_t>(parse_unsigned(v.substr(eq + 1), 0xFFFFFFFFu, "denominator"));
            denominator_given[channel] = true;
        } else if (a == "--header-length") {
            layout.header_length =
                static_cast<std::uint16_t>(parse_unsigned(option_value(args, i), 0xFFFF, "header length"));
            header_length_given = true;
        } else if (a == "--extra-header") {
            layout.extra_header = option_value(args, i);
        } else if (a == "--trailer") {
            layout.trailer = option_value(args, i);
        } else if (a == "--rate" || a == "--volts") {
            throw UsageError("option " + a + " applies to hpf recordings only");
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    if (samples_path.empty()) throw UsageError("exact mode needs --samples");
    const std::vector<std::vector<std::int16_t>> channels = read_samples(samples_path);

    if (!mask_given) {
        if (channels.size() > static_cast<std::size_t>(recwriter::kMaxChannels))
            throw UsageError("more than 16 channels in " + samples_path);
        layout.active_mask = static_cast<std::uint16_t>((1u << channels.size()) - 1u);
    }
    for (int c = 0; c < recwriter::kMaxChannels; ++c)
        layout.ratio_denominators[c] = denominator_given[c] ? denominators[c] : layout.ratio_numerator;
    choose_blocks(layout, channels.empty() ? 0 : channels[0].size(), block_length_given, block_count_given);
    if (!header_length_given) {
        if (layout.extra_header.size() > 0xFFFFu - recwriter::kFixedHeaderLength)
            throw UsageError("extra header too long");
        layout.header_length = static_cast<std::uint16_t>(recwriter::kFixedHeaderLength + layout.extra_header.size());
    }
    layout.description = "ombrel-recwriter exact recording";

    std::string error;
    if (!recwriter::write_raw_file(output, layout, channels, error)) {
        std::cerr << "ombrel-recwriter: " << error << "\n";
        return 1;
    }
    return 0;
}

std::string default_firings_path(const std::string& output) {
    const std::size_t slash = output.rfind('/');
    const std::size_t dot = output.rfind('.');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_extension ? output.substr(0, dot) : output) + "_firings.txt";
}

// "LO:HI" firing rates in Hz.
std::pair<double, double> parse_rates(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) throw UsageError("--rates wants LO:HI, got \"" + text + "\"");
    return {parse_double(text.substr(0, colon), "firing rate"), parse_double(text.substr(colon + 1), "firing rate")};
}

recwriter::AmplitudeScale parse_scale(const std::string& text) {
    if (text == "counts") return recwriter::AmplitudeScale::counts;
    if (text == "design") return recwriter::AmplitudeScale::design;
    throw UsageError("unknown scale \"" + text + "\" (counts or design)");
}

int write_synthetic(const std::string& output, std::vector<std::string> args) {
    const Format format = take_format(args, output);
    recwriter::SyntheticOptions options;
    std::string firings_path = default_firings_path(output);
    bool snr_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--channels") {
            options.channels = static_cast<int>(parse_unsigned(option_value(args, i), 16, "channel count"));
        } else if (a == "--seconds") {
            options.seconds = parse_double(option_value(args, i), "duration");
        } else if (a == "--units") {
            options.units = static_cast<int>(parse_unsigned(option_value(args, i), 64, "unit count"));
        } else if (a == "--snr-db") {
            options.snr_db = parse_double(option_value(args, i), "signal-to-noise ratio");
            snr_given = true;
        } else if (a == "--rates") {
            std::tie(options.rate_lo_hz, options.rate_hi_hz) = parse_rates(option_value(args, i));
        } else if (a == "--scale") {
            options.scale = parse_scale(option_value(args, i));
        } else if (a == "--ramp") {
            options.ramp = parse_double(option_value(args, i), "ramp");
        } else if (a == "--similar-pair") {
            options.similar_pair = true;
        } else if (a == "--seed") {
            options.seed = parse_unsigned(option_value(args, i), std::numeric_limits<std::uint64_t>::max(), "seed");
        } else if (a == "--no-noise") {
            options.noise = false;
        } else if (a == "--firings") {
            firings_path = option_value(args, i);
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    const bool design = options.scale == recwriter::AmplitudeScale::design;
    // The design scale sets the noise level itself: a ratio given beside it
    // would be silently ignored.
    if (design && snr_given) throw UsageError("--snr-db does not apply with --scale design");
    recwriter::SyntheticRecording rec;
    try {
        rec = recwriter::make_synthetic_recording(options);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }

    std::string error;
    bool written = false;
    if (format == Format::hpf) {
        recwriter::HpfFileLayout layout;
        layout.sample_rate = recwriter::kRecordingRate;
        layout.channel_labels = channel_labels(rec.channels.size());
        written = recwriter::write_hpf_file(output, layout, rec.channels, error);
    } else {
        recwriter::RawFileLayout layout;
        layout.active_mask = static_cast<std::uint16_t>((1u << options.channels) - 1u);
        layout.block_length = rec.block_length;
        layout.block_count = rec.block_count;
        layout.description = "ombrel-recwriter synthetic surface EMG recording";
        layout.channel_labels = channel_labels(rec.channels.size());
        std::ostringstream trailer;
        trailer << "synthetic seed " << options.seed << ", " << options.units << " units, " << options.channels
                << " channels, " << rec.block_length * static_cast<std::uint64_t>(rec.block_count)
                << " samples at 20000 per second, ";
        if (options.noise && design)
            trailer << "design scale, noise sd " << rec.noise_sd / recwriter::kCountsPerMicrovolt << " uV";
        else if (options.noise)
            trailer << "SNR " << options.snr_db << " dB";
        else
            trailer << "no noise";
        layout.trailer = trailer.str().substr(0, recwriter::kTrailerLength);
        written = recwriter::write_raw_file(output, layout, rec.channels, error);
    }
    if (!written) {
        std::cerr << "ombrel-recwriter: " << error << "\n";
        return 1;
    }

    std::ofstream firings(firings_path);
    firings << "# unit sample (20000 samples per second)\n";
    std::size_t count = 0;
    for (const recwriter::SyntheticUnit& unit : rec.units)
        for (std::int64_t t : unit.firings) {
            firings << unit.id << ' ' << t << '\n';
            ++count;
        }
    firings.close();
    if (!firings) {
        std::cerr << "ombrel-recwriter: cannot write " << firings_path << "\n";
        return 1;
    }

    std::cout << "wrote " << output << ": " << options.channels << " channels, "
              << rec.block_length * static_cast<std::uint64_t>(rec.block_count) << " samples at 20000 per second\n";
    std::cout << "wrote " << firings_path << ": " << count << " firings of " << rec.units.size() << " units\n";
    for (const recwriter::SyntheticUnit& unit : rec.units)
        std::cout << "  unit " << unit.id << ": " << unit.phases << " phases, peak on channel " << unit.main_channel
                  << ", " << unit.firings.size() << " firings, mean rate " << unit.rate_hz << " Hz, peak "
                  << unit.amplitude << " (" << (rec.noise_sd > 0.0 ? unit.amplitude / rec.noise_sd : 0.0)
                  << " x noise sd)\n";
    std::cout << "  noise sd " << rec.noise_sd << "\n";
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() < 2) throw UsageError("a mode and an output file are needed");
        const std::string mode = args[0];
        const std::string output = args[1];
        const std::vector<std::string> rest(args.begin() + 2, args.end());
        if (mode == "exact") return write_exact(output, rest);
        if (mode == "synthetic") return write_synthetic(output, rest);
        throw UsageError("unknown mode " + mode);
    } catch (const UsageError& e) {
        std::cerr << "ombrel-recwriter: " << e.what() << "\n" << kUsage;
        return 2;
    }
}
