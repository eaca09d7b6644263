// The last step of the interpretation stage: the run's template trail file,
// the trail check, the similarities, lags and cross-probability tables of the
// kept templates, and, unless "IDSes__.dat" supplies the candidates, the
// scored candidate firings of every kept unit over the whole recording.
//
// In: the file "IDSes__.dat" in the working folder (whether it is there: a
// regular file that opens, or anything else, which utility maximization then
// refuses; it is not read here), TRAIL_FILE_NAME, the parameter `max_long_template_semi_width`,
// the run context's `candidate_units_`, `run_tag_`, `template_trails_`,
// `active_segments_`, `templates_` and `recording_` (`upsampled_`).
// Out: the template trail file "<base>.<N>.trail"; `surface_records_`,
// `template_lags_`, `pair_similarity_` and `cross_probabilities_` (see
// MotorUnitAnalyzer); `stored_candidates_` from the surface analysis when
// "IDSes__.dat" does not open. The trail check's lines, then the trace line
// (two tabs); the trace line is not printed when NoMotorUnitFoundEx ends the
// step (the surface analysis is due and there is no template at all).
#pragma once

class KnowledgeBase;

class GetCorrelations {
public:
    // Borrowed; NullPointerEx when missing.
    explicit GetCorrelations(KnowledgeBase* knowledge_base);

    void action();

    // Whether action() wrote the template trail file. A file that could not
    // be written does not stop the step; the run reads this to fail at its
    // end.
    bool trail_written() const { return trail_written_; }

private:
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
    bool trail_written_ = false;
};
