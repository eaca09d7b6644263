// The correlations step on a synthetic recording, after the signal-processing
// stage and the chains: one candidate unit per candidate train stands in for
// the merging of the trains. The trail file read back to its end agrees with
// the trail check's lines, and a second run gives the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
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
#include "support/trail_file.h"
#include "support/working_folder.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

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
    int checked = 0;
    EXPECT_EQ(trail_check_mismatches(out_, parsed, checked), "");
    ASSERT_GE(checked, 2) << out_;
    std::set<std::int32_t> passed;
    const std::regex pass(R"(ZUK# (-?\d+) has \d+ instances in Template Trail\.\tPASS!)");
    for (std::sregex_iterator m(out_.begin(), out_.end(), pass), end; m != end; ++m) passed.insert(std::stoi((*m)[1]));
    ASSERT_FALSE(passed.empty()) << out_;
    // The kept units were scanned.
    std::set<std::int32_t> scanned;
    for (const auto& [unit, records] : kb.stored_candidates_) scanned.insert(unit);
    EXPECT_EQ(scanned, passed);

    // The same inputs again, in a fresh run context (the step objects go
    // first) and a fresh folder: the same bytes.
    delinker_.reset();
    TearDown();
    SetUp();
    std::filesystem::create_directory(dir_ / "again");
    run_to_correlations(dir_ / "again");
    EXPECT_EQ(read_file(dir_ / "again/rec.1.trail"), trail);
}

}  // namespace
