#include "interpretation/get_correlations.h"

#include <map>

#include "app/knowledge_base.h"
#include "interpretation/motor_unit_analyzer.h"
#include "interpretation/surface_analyzer.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "model/timer.h"
#include "params/parameter_set.h"
#include "platform/files.h"

namespace {

// Its candidates replace those of the surface analysis; utility
// maximization reads it.
constexpr const char* kIdsFile = "IDSes__.dat";


}  // namespace

GetCorrelations::GetCorrelations(KnowledgeBase* knowledge_base) : knowledge_base_(knowledge_base) {
    if (knowledge_base_ == nullptr) throw NullPointerEx();
}

void GetCorrelations::action() {
    KnowledgeBase& kb = *knowledge_base_;
    // A file that is there but no regular file counts as present, and utility
    // maximization refuses it; it is never opened here, so a FIFO is not
    // waited on.
    const bool ids_file_present = platform::input_kind(kIdsFile) != platform::FileKind::none;
    if (kb.parameters_ == nullptr) throw NullPointerEx();

    MotorUnitAnalyzer analyzer(&kb);
    analyzer.collect_units();
    trail_written_ = analyzer.write_trail(TRAIL_FILE_NAME, kb.parameters_->max_long_template_semi_width);
    const std::map<std::int32_t, std::map<std::int32_t, std::int32_t>> lags = kb.template_lags_;

    if (!ids_file_present) {
        const SurfaceAnalyzer::Groups groups = kb.surface_records_;
        const MultiChannelSignal& signal = analyzer.get_surface_signal();
        if (kb.templates_.empty()) throw NoMotorUnitFoundEx();
        // The whole analysis runs in the constructor; what lasts of it is in
        // `stored_candidates_`.
        SurfaceAnalyzer(&kb, signal, kb.templates_, lags, groups);
    }
    trace_action_end("GetCorrelations", "GetCorrelations::action");
}
