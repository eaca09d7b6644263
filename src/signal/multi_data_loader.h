// The interface through which the segment lists read the segments that a
// segmentation made: a list of active segments and a list of inactive ones,
// each handed out with a counted reference for the caller.
#pragma once

#include "model/ref_count.h"

class DataSegment;

class MultiDataLoader : public RefCount {
public:
    ~MultiDataLoader() override;

    // Element i of the active list with one more reference taken for the
    // caller, who releases it. OutOfRangeEx when i is not an index of the
    // list.
    virtual DataSegment* get_active_segment(int i) = 0;

    // The same for the inactive list.
    virtual DataSegment* get_inactive_segment(int i) = 0;

    virtual int active_segment_count() = 0;
    virtual int inactive_segment_count() = 0;
    virtual int channel_count() = 0;
};
