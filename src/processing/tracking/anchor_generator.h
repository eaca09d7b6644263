// Sets the axes of the certainty ellipse and, with them, every detection's
// acceptance value. In: a run (its results and parameters). Out: the run's
// parameters `cert_k1`, `cert_k2` and `cert_k2s` widened to at least 0.78,
// 0.98 and 0.98, and the `acceptance` of every detection of the run's
// results recomputed from its scale and error. The constructor does all the
// work and ends with the step's trace line.
#pragma once

class KnowledgeBase;
class Run;

class AnchorGenerator {
public:
    // NullPointerEx when run is missing.
    AnchorGenerator(Run* run, KnowledgeBase* knowledge_base);
    virtual ~AnchorGenerator() = default;

    double k1_ = 0.8;   // scale axis
    double k2_ = 1.0;   // error axis of single firings
    double k2s_ = 1.0;  // error axis of the firings of a resolved superposition

private:
    // acceptance = (scale - 1)^2 / k1^2 + error / k^2, with k = k2s for the
    // two firings of a superposition (classes 7 and 8) and k2 otherwise.
    void compute_distances(Run& run);
};
