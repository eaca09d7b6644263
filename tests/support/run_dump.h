// A compact, exact account of what a run computed, for comparing two builds
// of the program on the same recording: every value is written as the
// 64-bit FNV-1a hash of its bytes (sample arrays) or as its exact bits (single
// numbers), one named line each, so that two dumps are equal exactly when the
// runs computed the same bits. Reads the run context only.
#pragma once

#include <ostream>

class KnowledgeBase;

// The noise maps, the 50 kHz recording, the active and gap segments, the
// templates, the trail versions (the fields the trail record and the later
// stages read), the segment detections, the best detections and the tracks.
void dump_run_context(const KnowledgeBase& context, std::ostream& out);
