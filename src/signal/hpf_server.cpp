/*
 * Implements the recording-server calls and a server that reads the "hpf" file layout, plus the
 * encoder that writes that layout. Each typed wrapper sends its dispatch id and arguments through
 * `invoke` and checks the type of the answer. `LocalHpfServer::invoke` checks the arguments and
 * answers from state that `open_file` builds. That state is the header, the channel count, the
 * largest sample count and the first table entries. `channel_at` finds any other entry by walking
 * the table on from the last held one, and `read_samples` seeks and decodes floats on demand.
 * Every call except `open` and `close` needs a successful `open` first.
 */
#include "signal/hpf_server.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/files.h"

namespace {

// Compared with memcmp over its 8 bytes; it has no terminating NUL.
constexpr char kMagic[8] = {'O', 'M', 'B', 'R', 'H', 'P', 'F', '1'};
constexpr std::uint64_t kHeaderSize = 20;
constexpr std::uint64_t kLabelSize = 64;
constexpr std::uint64_t kTableEntrySize = kLabelSize + 4;
// 2147483647: caps the channel count and every sample count so that each answer fits the int32
// values the calls return.
constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Builds the value from little-endian bytes whatever the host's byte order; for example, bytes 01
// 02 00 00 give 513.
std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t get_u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get_u32(p)) | static_cast<std::uint64_t>(get_u32(p + 4)) << 32;
}

// Appends the least significant byte first, the mirror of get_u32.
void put_u32(std::string& out, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

// A short read, at end of file or on an error, counts as a failure.
bool read_exactly(std::FILE* file, void* buffer, std::size_t bytes) {
    return std::fread(buffer, 1, bytes, file) == bytes;
}

std::string call_name(HpfDispatchId id) {
    return "method " + std::to_string(static_cast<std::int32_t>(id));
}

// Checked before any `argument` call, so the index k used there is always within args.
void expect_arguments(HpfDispatchId id, const std::vector<HpfValue>& args, std::size_t count) {
    if (args.size() != count)
        throw HpfServerError(call_name(id) + " takes " + std::to_string(count) + " argument(s), got " +
                             std::to_string(args.size()));
}

template <typename T>
const T& argument(HpfDispatchId id, const std::vector<HpfValue>& args, std::size_t k) {
    const T* value = std::get_if<T>(&args[k]);
    if (!value) throw HpfServerError(call_name(id) + ": argument " + std::to_string(k + 1) + " has the wrong type");
    return *value;
}

// A wrong answer type throws rather than converting; for channel_samples, the only call that
// returns an array, the message names that case.
template <typename T>
T answer(HpfDispatchId id, HpfValue&& result) {
    T* value = std::get_if<T>(&result);
    if (!value) {
        if (id == HpfDispatchId::channel_samples)
            throw HpfServerError(call_name(id) + " returned no array of 4-byte floats (invalid argument)");
        throw HpfServerError(call_name(id) + " returned a value of the wrong type");
    }
    return std::move(*value);
}

}  // namespace

// --- The typed calls -------------------------------------------------------

void HpfServer::open(const std::string& path) { invoke(HpfDispatchId::open, {path}); }

std::int32_t HpfServer::channel_count() {
    return answer<std::int32_t>(HpfDispatchId::channel_count, invoke(HpfDispatchId::channel_count, {}));
}

double HpfServer::sample_rate(std::int32_t zero) {
    return answer<double>(HpfDispatchId::sample_rate, invoke(HpfDispatchId::sample_rate, {zero}));
}

std::string HpfServer::channel_name(std::int32_t channel) {
    return answer<std::string>(HpfDispatchId::channel_name, invoke(HpfDispatchId::channel_name, {channel}));
}

std::int32_t HpfServer::query_3() {
    return answer<std::int32_t>(HpfDispatchId::query_3, invoke(HpfDispatchId::query_3, {}));
}

std::int32_t HpfServer::query_2() {
    return answer<std::int32_t>(HpfDispatchId::query_2, invoke(HpfDispatchId::query_2, {}));
}

std::vector<float> HpfServer::channel_samples(std::int32_t channel, std::int32_t q2, std::int32_t q3) {
    return answer<std::vector<float>>(HpfDispatchId::channel_samples,
                                      invoke(HpfDispatchId::channel_samples, {channel, q2, q3}));
}

double HpfServer::query_9(std::int32_t channel) {
    return answer<double>(HpfDispatchId::query_9, invoke(HpfDispatchId::query_9, {channel}));
}

void HpfServer::close() { invoke(HpfDispatchId::close, {}); }

// --- The local server ------------------------------------------------------

HpfValue LocalHpfServer::invoke(HpfDispatchId id, const std::vector<HpfValue>& args) {
    // An id outside these cases falls through to the throw after the switch.
    switch (id) {
    case HpfDispatchId::open:
        expect_arguments(id, args, 1);
        open_file(argument<std::string>(id, args, 0));
        return {};
    case HpfDispatchId::channel_count:
        expect_arguments(id, args, 0);
        // Without this check a closed server would answer 0 instead of failing.
        require_open();
        return static_cast<std::int32_t>(channel_count_);
    case HpfDispatchId::sample_rate:
        expect_arguments(id, args, 1);
        // Only the type of the argument is checked; its value is not used.
        argument<std::int32_t>(id, args, 0);
        require_open();
        return sample_rate_;
    case HpfDispatchId::channel_name:
        expect_arguments(id, args, 1);
        return channel_at(argument<std::int32_t>(id, args, 0)).label;
    case HpfDispatchId::query_2:
        expect_arguments(id, args, 0);
        require_open();
        return std::int32_t{0};
    case HpfDispatchId::query_3: {
        expect_arguments(id, args, 0);
        require_open();
        // open_file rejects counts above kMaxCount, so the cast always fits.
        return static_cast<std::int32_t>(most_samples_);
    }
    case HpfDispatchId::channel_samples:
        expect_arguments(id, args, 3);
        return read_samples(argument<std::int32_t>(id, args, 0), argument<std::int32_t>(id, args, 1),
                            argument<std::int32_t>(id, args, 2));
    case HpfDispatchId::query_9: {
        expect_arguments(id, args, 1);
        const Channel c = channel_at(argument<std::int32_t>(id, args, 0));
        // For example, 40000 samples at 20000 per second give 2.0 seconds.
        return sample_rate_ > 0.0 ? static_cast<double>(c.count) / sample_rate_ : 0.0;
    }
    case HpfDispatchId::close:
        expect_arguments(id, args, 0);
        // Resets the state even when no recording is open, so closing twice is not an error.
        file_.reset();
        open_ = false;
        channel_count_ = 0;
        most_samples_ = 0;
        channels_.clear();
        return {};
    }
    throw HpfServerError("unknown " + call_name(id));
}

void LocalHpfServer::open_file(const std::string& path) {
    // The previous state is dropped first, so a failed open leaves the server closed. path_ is set
    // early for the error messages of walk_table.
    file_.reset();
    open_ = false;
    channel_count_ = 0;
    most_samples_ = 0;
    channels_.clear();
    path_ = path;

    platform::FileKind kind = platform::FileKind::none;
    file_.reset(platform::open_regular_file(path, kind));
    if (!file_) {
        // Tells an existing name that is not a regular file apart from a name that could not be
        // opened.
        if (kind != platform::FileKind::none)
            throw HpfServerError("cannot open \"" + path + "\": it is " + platform::kind_name(kind) +
                                 ", not a regular file");
        throw HpfServerError("cannot open \"" + path + "\"");
    }
    // The size comes from seeking to the end; the second seek rewinds so the header is read from
    // byte 0.
    const off_t end = ::fseeko(file_.get(), 0, SEEK_END) == 0 ? ::ftello(file_.get()) : -1;
    if (end < 0 || ::fseeko(file_.get(), 0, SEEK_SET) != 0) throw HpfServerError("cannot read \"" + path + "\"");
    const std::uint64_t size = static_cast<std::uint64_t>(end);

    unsigned char header[kHeaderSize];
    if (size < kHeaderSize || !read_exactly(file_.get(), header, kHeaderSize) ||
        std::memcmp(header, kMagic, sizeof kMagic) != 0)
        throw HpfServerError("\"" + path + "\" is not an hpf recording (it does not start with \"OMBRHPF1\")");

    const std::uint64_t n = get_u32(header + 8);
    // The 8 bytes are reinterpreted as an IEEE double and not checked; query_9 treats a rate that
    // is not positive as length 0.
    sample_rate_ = std::bit_cast<double>(get_u64(header + 12));
    // n is bounded before it is multiplied, so 68 x n cannot overflow. The table must fit before
    // any entry is read: with n = 3 the file needs at least 20 + 204 = 224 bytes.
    if (n > kMaxCount || kHeaderSize + kTableEntrySize * n > size)
        throw HpfServerError("\"" + path + "\" is damaged: its channel table (" + std::to_string(n) +
                             " channels) does not fit in the file");

    // The table is walked in pieces and only the first entries are held:
    // what the server holds does not grow with the channel count, which a
    // file can make as large as its table (a hole in a sparse file).
    channel_count_ = n;
    // Channel 0's samples start right after the table.
    std::uint64_t offset = kHeaderSize + kTableEntrySize * n;
    std::vector<Channel> held;
    walk_table(0, n, [&](std::uint64_t i, const unsigned char* entry) {
        // Each entry gets the running offset, so channel i starts at 20 + 68 n + 4 (c_0 + ... +
        // c_{i-1}).
        Channel c = entry_of(entry, offset);
        if (c.count > kMaxCount)
            throw HpfServerError("\"" + path + "\" is damaged: channel " + std::to_string(i) + " announces " +
                                 std::to_string(c.count) + " samples");
        most_samples_ = std::max(most_samples_, c.count);
        offset += 4 * static_cast<std::uint64_t>(c.count);
        if (held.size() < kHeldChannels) held.push_back(std::move(c));
    });
    // The announced size must match the file exactly. For example, with two channels of 10 and 5
    // samples the file must hold 20 + 136 + 60 = 216 bytes.
    if (offset != size)
        throw HpfServerError("\"" + path + "\" is damaged: its channel table announces " + std::to_string(offset) +
                             " bytes, the file holds " + std::to_string(size));

    // State is committed only after every check has passed.
    channels_ = std::move(held);
    open_ = true;
}

LocalHpfServer::Channel LocalHpfServer::entry_of(const unsigned char* entry, std::uint64_t offset) {
    const char* label = reinterpret_cast<const char*>(entry);
    Channel c;
    // strnlen stops at the first NUL or after 64 bytes, so a label of 64 bytes without a NUL is
    // kept whole.
    c.label.assign(label, strnlen(label, kLabelSize));
    c.count = get_u32(entry + kLabelSize);
    c.offset = offset;
    return c;
}

template <typename F>
void LocalHpfServer::walk_table(std::uint64_t first, std::uint64_t last, F&& visit) {
    std::vector<unsigned char> piece;
    // The walk moves the file position, so any later read must seek first, as read_samples does.
    if (::fseeko(file_.get(), static_cast<off_t>(kHeaderSize + kTableEntrySize * first), SEEK_SET) != 0)
        throw HpfServerError("cannot read the channel table of \"" + path_ + "\"");
    for (std::uint64_t i = first; i < last;) {
        // At most kTablePiece entries (4096 x 68 bytes) are buffered at a time.
        const std::uint64_t entries = std::min<std::uint64_t>(last - i, kTablePiece);
        piece.resize(kTableEntrySize * entries);
        if (!read_exactly(file_.get(), piece.data(), piece.size()))
            throw HpfServerError("cannot read the channel table of \"" + path_ + "\"");
        for (std::uint64_t k = 0; k < entries; ++k, ++i) visit(i, piece.data() + kTableEntrySize * k);
    }
}

void LocalHpfServer::require_open() const {
    if (!open_) throw HpfServerError("no recording is open");
}

LocalHpfServer::Channel LocalHpfServer::channel_at(std::int32_t index) {
    require_open();
    // The range check is against the full channel count, not against the held entries.
    if (index < 0 || static_cast<std::uint64_t>(index) >= channel_count_)
        throw HpfServerError("channel " + std::to_string(index) + " is out of range (the recording has " +
                             std::to_string(channel_count_) + " channels)");
    const std::uint64_t i = static_cast<std::uint64_t>(index);
    if (i < channels_.size()) return channels_[i];
    // A channel past the held ones: its samples start where those of the
    // channels before it end, counted on from the last held channel.
    const Channel& last_held = channels_.back();
    // This is reached only when n exceeds the held entries, so channels_ holds all kHeldChannels
    // entries and back() exists. The next channel starts where the last held one's samples end.
    std::uint64_t offset = last_held.offset + 4 * static_cast<std::uint64_t>(last_held.count);
    Channel found;
    // Walks from the first unheld entry through i, adding the bytes of each entry before i. For i
    // = 66, entries 64 and 65 add to the offset and entry 66 is taken.
    walk_table(channels_.size(), i + 1, [&](std::uint64_t k, const unsigned char* entry) {
        if (k == i) {
            found = entry_of(entry, offset);
            return;
        }
        offset += 4 * static_cast<std::uint64_t>(get_u32(entry + kLabelSize));
    });
    return found;
}

std::vector<float> LocalHpfServer::read_samples(std::int32_t index, std::int32_t first, std::int32_t most) {
    const Channel c = channel_at(index);
    if (first < 0 || most < 0)
        throw HpfServerError("channel samples asked from " + std::to_string(first) + ", at most " +
                             std::to_string(most) + ": both must be >= 0");
    // Both ends are clamped to the channel's count. With 100 samples, first 90 and most 50 give
    // samples 90 .. 99; first 150 gives an empty result without an error.
    const std::uint64_t begin = std::min<std::uint64_t>(static_cast<std::uint64_t>(first), c.count);
    const std::uint64_t end = std::min<std::uint64_t>(begin + static_cast<std::uint64_t>(most), c.count);
    const std::uint64_t count = end - begin;

    std::vector<unsigned char> bytes(4 * count);
    // An empty range skips the seek and the read.
    if (count > 0 && (::fseeko(file_.get(), static_cast<off_t>(c.offset + 4 * begin), SEEK_SET) != 0 ||
                      !read_exactly(file_.get(), bytes.data(), bytes.size())))
        throw HpfServerError("cannot read the samples of channel " + std::to_string(index) + " from \"" + path_ +
                             "\"");
    std::vector<float> samples(count);
    // Each 4-byte little-endian word is reinterpreted as an IEEE float.
    for (std::uint64_t k = 0; k < count; ++k) samples[k] = std::bit_cast<float>(get_u32(bytes.data() + 4 * k));
    return samples;
}

std::unique_ptr<HpfServer> create_hpf_server() { return std::make_unique<LocalHpfServer>(); }

// --- Encoding --------------------------------------------------------------

bool encode_hpf_recording(double sample_rate, const std::vector<HpfChannel>& channels, std::string& bytes,
                          std::string& error) {
    // Cleared first, so `bytes` is empty whenever false is returned.
    bytes.clear();
    if (channels.size() > kMaxCount) {
        error = "too many channels";
        return false;
    }
    std::string out(kMagic, sizeof kMagic);
    // Fits in 32 bits after the check on kMaxCount.
    put_u32(out, static_cast<std::uint32_t>(channels.size()));
    put_u64(out, std::bit_cast<std::uint64_t>(sample_rate));
    std::uint64_t sample_count = 0;
    for (const HpfChannel& c : channels) {
        if (c.samples.size() > kMaxCount) {
            error = "channel \"" + c.label + "\" holds more samples than a recording can";
            return false;
        }
        // Cut to 64 bytes and padded with NUL bytes, so a label of exactly 64 bytes has no NUL.
        std::string label = c.label.substr(0, kLabelSize);
        label.resize(kLabelSize, '\0');
        out += label;
        put_u32(out, static_cast<std::uint32_t>(c.samples.size()));
        sample_count += c.samples.size();
    }
    // All sample blocks follow the whole table, in channel order, which matches the offsets
    // open_file computes.
    out.reserve(out.size() + 4 * sample_count);
    for (const HpfChannel& c : channels)
        for (float v : c.samples) put_u32(out, std::bit_cast<std::uint32_t>(v));
    bytes = std::move(out);
    return true;
}
