// The firing-times file: which trains are kept and counted, their order, the
// train numbers k, the 29-byte record layout and the 'c'/'l' choice, and the
// refusal to go on when the file cannot be written.
#include "app/time_file_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "support/atim_file.h"
#include "support/test_support.h"

namespace {

// Besides the time, every field takes a default that is exactly representable in binary (0.5,
// 0.25, 0.75, 0.125), so RecordLayoutAndKindByClassCode can build the expected record bytes
// straight from these values.
struct Firing {
    std::int32_t time;
    std::int32_t class_code = 3;
    double scale = 0.5;
    double acceptance = 0.25;
    double line_value = 0.75;
    double certainty = 0.125;
};

// Trains owned by the test and lent to a run context, as utility
// maximization leaves them.
class Trains {
public:
    // Builds a train under key with the given number and removed flag, and one Detection per
    // firing whose unit_id and initial_unit_id are key * 10 (key 9 gives unit 90, as the layout
    // test expects). The knowledge base's unit_trains_ map gets only the raw pointer while owned_
    // keeps the train, so a repeated key would replace the map entry but leave both trains owned.
    MotorUnitTrain& add(std::int32_t key, std::int32_t number, const std::vector<Firing>& firings,
                        bool removed = false) {
        auto train = std::make_unique<MotorUnitTrain>(key);
        train->number_ = number;
        train->removed_ = removed;
        for (const Firing& f : firings) {
            auto* d = new Detection();
            d->unit_id = d->initial_unit_id = key * 10;
            d->time = f.time;
            d->class_code = f.class_code;
            d->scale = f.scale;
            d->acceptance = f.acceptance;
            d->line_value = f.line_value;
            d->certainty = f.certainty;
            train->track_.add(d);
            d->release();  // the track holds the only reference
        }
        kb_.unit_trains_[key] = train.get();
        owned_.push_back(std::move(train));
        return *owned_.back();
    }
    KnowledgeBase& kb() { return kb_; }

private:
    KnowledgeBase kb_;
    std::vector<std::unique_ptr<MotorUnitTrain>> owned_;
};

// Firings that differ only in time; class code, scale, acceptance, line value and certainty all
// take Firing's defaults.
std::vector<Firing> firings_at(std::vector<std::int32_t> times) {
    std::vector<Firing> out;
    for (std::int32_t t : times) out.push_back(Firing{t});
    return out;
}

// Writes rec.1.atim inside the folder and returns its bytes, so each test reads exactly what
// write_atim left there.
std::string write_and_read(TimeFileWriter& writer, const TempFolder& folder) {
    const std::string path = folder / "rec.1.atim";
    writer.write_atim(path.c_str());
    return read_file(path);
}

// Units 2 and 5 share number 1 and come out as 2, 5, then 1, so trains_ runs in number order with
// ties kept in the order added. Removed unit 3 and firing-less unit 4 are left out, which gives a
// count of 3 (units 1, 2 and 5). Starting the global at -7 shows that collect sets the count
// instead of adding to it.
TEST(TimeFileWriter, CollectCountsKeptTrainsWithFiringsInNumberOrder) {
    Trains trains;
    trains.add(1, 3, firings_at({10, 20, 30}));
    trains.add(2, 1, firings_at({40}));                  // one firing: counted
    trains.add(3, 2, firings_at({50, 60, 70}), true);    // removed
    trains.add(4, 0, {});                                // no firing
    trains.add(5, 1, firings_at({80, 90}));              // same number as unit 2, added later
    STORED_UNIT_COUNT = -7;

    TimeFileWriter writer;
    writer.collect(trains.kb());
    EXPECT_EQ(STORED_UNIT_COUNT, 3);
    EXPECT_EQ(writer.kb_, &trains.kb());
    std::vector<std::int32_t> keys;
    for (const auto& [number, train] : writer.trains_) keys.push_back(train->id_);
    EXPECT_EQ(keys, (std::vector<std::int32_t>{2, 5, 1}));
}

// A train with fewer than three firings still counts in STORED_UNIT_COUNT but writes no record and
// takes no k. The value k counts only written trains, from 1, in number order, so numbers 1, 2, 3
// with the first train short give k 1 and 2. Negative numbers sort before 0.
TEST(TimeFileWriter, TrainsInNumberOrderShortTrainsSkippedWithoutANumber) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> trains;  // number, firing times
        std::int32_t stored;
        std::vector<std::pair<std::int32_t, std::int32_t>> records;  // k, time
    };
    const std::vector<Case> cases = {
        {"numbered 2 then 1",
         {{2, {100, 200, 300}}, {1, {1, 2, 3, 4, 5}}},
         2,
         {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 100}, {2, 200}, {2, 300}}},
        {"two-firing train counted, not written, takes no k",
         {{1, {7, 8}}, {2, {10, 20, 30}}, {3, {40, 50, 60}}},
         3,
         {{1, 10}, {1, 20}, {1, 30}, {2, 40}, {2, 50}, {2, 60}}},
        {"only train has two firings", {{1, {7, 8}}}, 1, {}},
        {"no trains", {}, 0, {}},
        {"equal numbers in the order added", {{4, {5, 6, 7}}, {4, {1, 2, 3}}}, 2,
         {{1, 5}, {1, 6}, {1, 7}, {2, 1}, {2, 2}, {2, 3}}},
        {"negative number first", {{0, {5, 6, 7}}, {-1, {1, 2, 3}}}, 2,
         {{1, 1}, {1, 2}, {1, 3}, {2, 5}, {2, 6}, {2, 7}}},
    };
    // Keys are handed out 1, 2, ... in list order, so for equal numbers the order added is the
    // order listed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trains trains;
        std::int32_t key = 1;
        for (const auto& [number, times] : c.trains) trains.add(key++, number, firings_at(times));
        TempFolder folder;
        TimeFileWriter writer;
        writer.collect(trains.kb());
        EXPECT_EQ(STORED_UNIT_COUNT, c.stored);
        std::vector<AtimRecord> records = read_atim_records(write_and_read(writer, folder));
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].k, c.records[i].first) << i;
            EXPECT_EQ(records[i].time, c.records[i].second) << i;
        }
    }
}

// The middle firing's class code picks both the kind byte and the pair of doubles. Codes 1, 4, 5
// and 6 give 'l' with line value 0.75 and certainty 0.125. The rest give 'c' with scale 0.5 and
// acceptance 0.25, except code 2, whose first double is expected to be 1.0 instead of the scale.
TEST(TimeFileWriter, RecordLayoutAndKindByClassCode) {
    struct Case {
        std::int32_t class_code;
        char kind;
        double value, second;  // from the firing below
    };
    // scale 0.5, acceptance 0.25, line value 0.75, certainty 0.125
    const std::vector<Case> cases = {
        {0, 'c', 0.5, 0.25}, {1, 'l', 0.75, 0.125}, {2, 'c', 1.0, 0.25}, {3, 'c', 0.5, 0.25},
        {4, 'l', 0.75, 0.125}, {5, 'l', 0.75, 0.125}, {6, 'l', 0.75, 0.125}, {7, 'c', 0.5, 0.25},
        {8, 'c', 0.5, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("class " + std::to_string(c.class_code));
        Trains trains;
        std::vector<Firing> firings = firings_at({1000, 2000, 3000});
        firings[1].class_code = c.class_code;
        trains.add(9, 1, firings);
        TempFolder folder;
        TimeFileWriter writer;
        writer.collect(trains.kb());
        const std::string bytes = write_and_read(writer, folder);
        // Three firings make three records of 29 bytes: three 4-byte integers (k, unit, time), an
        // 8-byte double, the kind byte and a second 8-byte double.
        ASSERT_EQ(bytes.size(), 3u * 29u);

        // The second record byte by byte: k 1, unit 90, time 2000.
        std::string expected = std::string("\x01\x00\x00\x00", 4) + std::string("\x5A\x00\x00\x00", 4) +
                               std::string("\xD0\x07\x00\x00", 4);
        // The doubles are expected low byte first, like the integers above (2000 = 0x07D0 becomes
        // D0 07 00 00), and shifting the bit pattern builds that order on any host.
        std::uint64_t value_bits = std::bit_cast<std::uint64_t>(c.value);
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>(value_bits >> (8 * i)));
        expected.push_back(c.kind);
        std::uint64_t second_bits = std::bit_cast<std::uint64_t>(c.second);
        for (int i = 0; i < 8; ++i) expected.push_back(static_cast<char>(second_bits >> (8 * i)));
        // Bytes 29 to 57 are the second record, the one whose class code was varied.
        EXPECT_EQ(bytes.substr(29, 29), expected);
    }
}

// A 1000-byte file already under the name ends up as exactly 87 bytes, so the writer truncates it
// instead of writing over its start.
TEST(TimeFileWriter, ExistingFileIsReplaced) {
    Trains trains;
    trains.add(1, 1, firings_at({1, 2, 3}));
    TempFolder folder;
    write_file(folder / "rec.1.atim", std::string(1000, 'x'));
    TimeFileWriter writer;
    writer.collect(trains.kb());
    EXPECT_EQ(write_and_read(writer, folder).size(), 3u * 29u);
}

// Both cases must print one message that begins with the fixed text, the path and ": ", and then
// throw FileIOEx. For /dev/full the open succeeds, so the failure has to be caught when the bytes
// are written or flushed, not only at open.
TEST(TimeFileWriter, FileThatCannotBeWrittenThrowsFileIOEx) {
    struct Case {
        std::string name;
        std::string path;  // relative to a temporary folder unless absolute
    };
    const std::vector<Case> cases = {
        {"folder missing", "missing/rec.1.atim"},
        {"device full", "/dev/full"},  // opens, but the bytes never land
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trains trains;
        trains.add(1, 1, firings_at({1, 2, 3}));
        TempFolder folder;
        // A leading '/' marks a path used as is; neither case has an empty path, so indexing [0]
        // is in range.
        const std::string path = c.path[0] == '/' ? c.path : folder / c.path;
        TimeFileWriter writer;
        writer.collect(trains.kb());
        testing::internal::CaptureStderr();
        EXPECT_THROW(writer.write_atim(path.c_str()), FileIOEx);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("Cannot write the firing-times file " + path + ": ", 0), 0u) << err;
    }
}

}  // namespace
