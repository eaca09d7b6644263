// The recording server that reads "hpf" recordings, and our in-process local
// server.
//
// The reader talks to the server only through `HpfServer`: nine methods, each
// identified by its dispatch id and called with arguments in a fixed order,
// every call going through the single entry point `invoke` (as a dispatch
// interface would). The typed wrappers check the type of each answer, so a
// server that answers with the wrong type (for instance a sample array whose
// elements are not 4-byte floats) is an error, never a misread.
//
// Every failure of the server, or of a call, is reported as HpfServerError.
// Besides the calls, a server may announce a channel's sample count without
// delivering the samples (`announced_sample_count`); ours does.
//
// The local server's file format (version 1). All multi-byte values are
// little-endian; offsets are from the start of the file.
//
//   offset        size      field
//   0             8         magic: the ASCII bytes "OMBRHPF1"
//   8             4         channel count n (uint32)
//   12            8         sample rate in samples per second (IEEE float64),
//                           the same for every channel
//   20            68 x n    channel table, one entry per channel in order:
//                             64 bytes  label (ASCII, padded with NUL bytes;
//                                       a 64-byte label has no NUL)
//                             4 bytes   sample count c_i (uint32, at most
//                                       2147483647)
//   20 + 68 n     4 x c_i   the samples of channel 0 (IEEE float32, in time
//                           order), then those of channel 1, and so on
//
// The file ends right after the last sample: a file whose size differs from
// 20 + 68 n + 4 (c_0 + ... + c_{n-1}) is rejected, as is one that does not
// start with the magic.
//
// What the local server answers:
//   open(path)                 1   reads and checks the header and the
//                                  channel table; samples are read on demand.
//                                  Only a regular file is opened (links
//                                  followed), never waited on: a FIFO, a
//                                  folder or a device under the name is
//                                  refused ("cannot open "<path>": it is a
//                                  FIFO, not a regular file")
//   query_2()                  2   0: the first sample index to deliver
//   query_3()                  3   the largest channel's sample count: the
//                                  most samples one channel can deliver
//   channel_count()            4   n
//   channel_name(i)            5   the label of channel i
//   sample_rate(0)             7   the sample rate (the argument is not used:
//                                  one rate for every channel)
//   query_9(i)                 9   the length of channel i in seconds
//                                  (0.0 when the rate is not positive)
//   channel_samples(i, f, m)  19   samples f .. min(f + m, c_i) - 1 of
//                                  channel i (f and m as from query_2 and
//                                  query_3; both must be >= 0)
//   close()                   20   closes the recording (no-op when none)
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/files.h"

enum class HpfDispatchId : std::int32_t {
    open = 1,
    query_2 = 2,
    query_3 = 3,
    channel_count = 4,
    channel_name = 5,
    sample_rate = 7,
    query_9 = 9,
    channel_samples = 19,
    close = 20,
};

// An argument or a result of a server call. std::monostate is "no value".
using HpfValue = std::variant<std::monostate, std::int32_t, double, std::string, std::vector<float>>;

class HpfServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HpfServer {
public:
    virtual ~HpfServer() = default;

    // The one entry point: a method call by dispatch id with its arguments in
    // order. Throws HpfServerError when the call fails.
    virtual HpfValue invoke(HpfDispatchId id, const std::vector<HpfValue>& args) = 0;

    // The nine calls, each a thin wrapper over `invoke` that checks the type
    // of the answer.
    void open(const std::string& path);
    std::int32_t channel_count();
    double sample_rate(std::int32_t zero);
    std::string channel_name(std::int32_t channel);
    std::int32_t query_3();
    std::int32_t query_2();
    std::vector<float> channel_samples(std::int32_t channel, std::int32_t q2, std::int32_t q3);
    double query_9(std::int32_t channel);
    void close();

    // How many samples the open recording holds for `channel`, told without
    // reading them; none when the server cannot tell. Not one of the calls
    // above (a reader's calls are the same with it or without it): it lets a
    // reader refuse a recording too long to hold before any of its samples
    // is read.
    virtual std::optional<std::uint64_t> announced_sample_count(std::int32_t channel) {
        (void)channel;
        return std::nullopt;
    }
};

// The local server: reads recordings in the format described above.
class LocalHpfServer : public HpfServer {
public:
    LocalHpfServer() = default;
    ~LocalHpfServer() override = default;

    HpfValue invoke(HpfDispatchId id, const std::vector<HpfValue>& args) override;

    // The count in the channel table: what `channel_samples` delivers from
    // the first sample on.
    std::optional<std::uint64_t> announced_sample_count(std::int32_t channel) override {
        return channel_at(channel).count;
    }

private:
    struct Channel {
        std::string label;
        std::uint32_t count = 0;
        std::uint64_t offset = 0;  // of the channel's first sample in the file
    };

    // Entries of the channel table held once the recording is open; the
    // others are read from the table when asked for.
    static constexpr std::size_t kHeldChannels = 64;
    // Entries of the channel table read at a time.
    static constexpr std::uint64_t kTablePiece = 4096;

    void open_file(const std::string& path);
    void require_open() const;
    Channel channel_at(std::int32_t index);
    static Channel entry_of(const unsigned char* entry, std::uint64_t offset);
    // Reads the table entries first .. last - 1 in pieces, calling
    // visit(index, entry bytes) for each.
    template <typename F>
    void walk_table(std::uint64_t first, std::uint64_t last, F&& visit);
    std::vector<float> read_samples(std::int32_t index, std::int32_t first, std::int32_t most);

    platform::OpenFile file_;
    std::string path_;
    bool open_ = false;
    double sample_rate_ = 0.0;
    std::uint64_t channel_count_ = 0;
    std::uint32_t most_samples_ = 0;  // the largest channel's count
    std::vector<Channel> channels_;   // the first kHeldChannels entries
};

// Creating the server object stands for connecting to it; destroying it
// releases it.
std::unique_ptr<HpfServer> create_hpf_server();

// One channel of a recording to be written.
struct HpfChannel {
    std::string label;  // at most 64 bytes are kept
    std::vector<float> samples;
};

// The bytes of a recording in the local server's format, for whoever writes
// it to a file. Returns false and fills `error` when there are more channels,
// or a channel holds more samples, than the format allows.
bool encode_hpf_recording(double sample_rate, const std::vector<HpfChannel>& channels, std::string& bytes,
                          std::string& error);
