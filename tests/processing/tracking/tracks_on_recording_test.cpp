// The tracks of a synthetic recording, from the loaded recording through
// the main pass to the promoted detections: every synthetic unit that the
// main pass modelled with at least two certain firings ends with a track,
// and the track's firings, certain and promoted, lie on the unit's true
// firing times.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/track.h"
#include "processing/states/results.h"
#include "processing/tracking/run.h"
#include "support/signal_processing_run.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

// The pipeline from the parameters to the promoter in a run context of its
// own; every process-wide value the steps read or set is put back.
class TracksOnRecording : public SignalProcessingRunTest {};

TEST_F(TracksOnRecording, EveryModelledUnitHasATrackOnItsTrueFirings) {
    write_inputs({"--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20", "--seed", "1"});
    run_steps();
    const KnowledgeBase& kb = *RUN_CONTEXT;
    ASSERT_NE(kb.current_run_, nullptr);

    // Each template stands for the synthetic unit on whose true firings
    // most of its detections lie.
    struct Share {
        int on = 0, off = 0;
    };
    struct Figures {
        int templates = 0, tracks = 0;
        Share certain, promoted;
    };
    std::map<int, Figures> figures;
    int modelled = 0;
    for (const auto& [id, entry] : kb.current_run_->results_->track_entries_) {
        std::map<int, int> votes;
        int certain = 0;
        for (const Detection* d : entry.track_.detections_) {
            ++votes[nearest_unit(d->time)];
            certain += d->is_certain() ? 1 : 0;
        }
        int unit = -1, most = 0;
        for (const auto& [u, n] : votes)
            if (u != -1 && n > most) unit = u, most = n;
        Figures& f = figures[unit];
        ++f.templates;

        const Track* t = kb.find_track(id);
        if (certain >= 2 && unit != -1) {
            ++modelled;
            ASSERT_NE(t, nullptr) << "template " << id << " of unit " << unit;
        }
        if (t == nullptr) continue;
        ++f.tracks;
        EXPECT_EQ(t->run_tag_, 1);
        for (const Detection* d : t->detections_) {
            Share& s = d->promoted != 0 ? f.promoted : f.certain;
            ++(nearest_unit(d->time) == unit && unit != -1 ? s.on : s.off);
        }
    }
    EXPECT_GT(modelled, 0);

    Share certain, promoted;
    std::ostringstream report;
    for (const auto& [unit, f] : figures) {
        report << "unit " << unit << ": " << f.templates << " templates, " << f.tracks << " tracks; certain "
               << f.certain.on << " on / " << f.certain.off << " off; promoted " << f.promoted.on << " on / "
               << f.promoted.off << " off\n";
        certain.on += f.certain.on;
        certain.off += f.certain.off;
        promoted.on += f.promoted.on;
        promoted.off += f.promoted.off;
    }
    std::cout << report.str();
    // Nine in ten certain firings of a track lie on its unit's true firings,
    // and most of the promoted ones.
    EXPECT_GT(certain.on, 0);
    EXPECT_GE(certain.on, 9 * certain.off) << report.str();
    EXPECT_GE(promoted.on, promoted.off) << report.str();
}

}  // namespace
