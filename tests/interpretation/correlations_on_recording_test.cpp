// The correlations step on a synthetic recording, after the signal-processing
// stage and the chains: one candidate unit per candidate train stands in for
// the merging of the trains. The trail file read back to its end agrees with
// the trail check's lines, and a second run gives the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "interpretation/get_chains.h"
#include "interpretation/get_correlations.h"
#include "interpretation/ipi_delinker.h"
#include "model/candidate_unit.h"
#include "model/detection.h"
#include "model/process_values.h"
#include "model/track.h"
#include "support/signal_processing_run.h"
#include "support/test_support.h"
#include "support/working_folder.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

// The trail file as a reader walks it: the count, then whole records up to
// the end of the file.
struct ParsedTrail {
    bool whole = false;  // the header and whole records, nothing left over
    std::uint32_t count = 0;
    std::map<std::int32_t, int> records_by_id;
};

template <typename T>
T read_at(const std::string& bytes, std::size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof(T));
    return v;
}

ParsedTrail parse_trail(const std::string& bytes) {
    ParsedTrail p;
    if (bytes.size() < 4) return p;
    p.count = read_at<std::uint32_t>(bytes, 0);
    std::size_t at = 4;
    while (at < bytes.size()) {
        if (bytes.size() - at < 33) return p;
        const std::int32_t id = read_at<std::int32_t>(bytes, at);
        const std::uint64_t channels = read_at<std::uint32_t>(bytes, at + 21);
        const std::uint64_t intervals = read_at<std::uint32_t>(bytes, at + 25);
        if (bytes.size() - at < 33 + 8 * intervals) return p;
        const std::uint64_t samples = read_at<std::uint32_t>(bytes, at + 29 + 8 * intervals);
        const std::uint64_t length = 33 + 8 * intervals + 4 * samples * channels;
        if (bytes.size() - at < length) return p;
        ++p.records_by_id[id];
        at += length;
    }
    p.whole = true;
    return p;
}

class CorrelationsOnRecording : public SignalProcessingRunTest {
protected:
    // Steps 12 to 23 and the stand-in for the train merging, then the
    // correlations step in `folder`; its console in `out_`.
    void run_to_correlations(const std::string& folder) {
        run_steps();
        KnowledgeBase& kb = *RUN_CONTEXT;
        captured_stdout([&] {
            GetChains(&kb).action();
            delinker_ = std::make_unique<IPIDelinker>();
        });
        for (const CandidateTrain* train : kb.candidate_trains_) {
            auto* unit = new CandidateUnit();
            const ChainRecord& chain = *train->chains_.front();
            unit->run_tag_ = chain.run_tag_;
            unit->track_ = chain.track_;
            kb.candidate_units_[unit->id_] = unit;
        }
        TRAIL_FILE_NAME = "rec.1.trail";
        InFolder in(folder);
        testing::internal::CaptureStdout();
        GetCorrelations(&kb).action();
        out_ = testing::internal::GetCapturedStdout();
    }

    std::unique_ptr<IPIDelinker> delinker_;
    std::string out_;
};

TEST_F(CorrelationsOnRecording, TrailFileAgreesWithTheTrailCheck) {
    write_inputs({"--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20", "--seed", "1"});
    std::filesystem::create_directory(dir_ / "first");
    run_to_correlations(dir_ / "first");
    KnowledgeBase& kb = *RUN_CONTEXT;
    ASSERT_GE(kb.candidate_units_.size(), 2u);

    const std::string trail = read_file(dir_ / "first/rec.1.trail");
    const ParsedTrail parsed = parse_trail(trail);
    ASSERT_TRUE(parsed.whole) << trail.size() << " bytes";

    // The count: the distinct first ids of the units' firings.
    std::set<std::int32_t> ids;
    for (const auto& [id, unit] : kb.candidate_units_)
        for (const Detection* d : unit->track_.detections_) ids.insert(d->initial_unit_id);
    EXPECT_EQ(parsed.count, ids.size());

    // Every checked id has as many records as the check counted versions.
    const std::regex zuk(R"(ZUK# (-?\d+) has (\d+) instances in Template Trail\.\t(PASS!|insufficient occurrences\.))");
    std::set<std::int32_t> passed;
    int checked = 0;
    for (std::sregex_iterator m(out_.begin(), out_.end(), zuk), end; m != end; ++m) {
        ++checked;
        const std::int32_t id = std::stoi((*m)[1]);
        const int n = std::stoi((*m)[2]);
        const auto found = parsed.records_by_id.find(id);
        EXPECT_EQ(found == parsed.records_by_id.end() ? 0 : found->second, n) << "id " << id;
        if ((*m)[3] == "PASS!") passed.insert(id);
    }
    ASSERT_GE(checked, 2) << out_;
    ASSERT_FALSE(passed.empty()) << out_;
    // The kept units were scanned.
    std::set<std::int32_t> scanned;
    for (const auto& [unit, records] : kb.stored_candidates_) scanned.insert(unit);
    EXPECT_EQ(scanned, passed);

    // The same inputs again, in a fresh folder: the same bytes.
    // A fresh run context on the same files (the step objects go first).
    delinker_.reset();
    TearDown();
    SetUp();
    std::filesystem::create_directory(dir_ / "again");
    run_to_correlations(dir_ / "again");
    EXPECT_EQ(read_file(dir_ / "again/rec.1.trail"), trail);
}

}  // namespace
