// Values shared by the whole process: paths and names of the run, the
// channel count, the id counters, the analysis window of utility
// maximization and the working sample rate.
#pragma once

#include <cstdint>
#include <string>

class KnowledgeBase;

struct RunFileNames {
    std::string data_path;
    std::string parameter_path;
};

extern KnowledgeBase* RUN_CONTEXT;
extern const char* PARAM_FILE_PATH;
extern const char* DATA_FILE_PATH;
extern RunFileNames RUN_FILE_NAMES;
extern std::string TRAIL_FILE_NAME;
extern std::int32_t STORED_UNIT_COUNT;
extern std::int32_t CHANNEL_COUNT;

// Every time in samples after segmentation is at this rate.
inline constexpr double SAMPLE_RATE = 50000.0;

// Id counters: runs and templates count from 0, candidate units and
// motor-unit trains from 1.
extern std::int32_t NEXT_RUN_ID;
extern std::int32_t NEXT_TEMPLATE_ID;
extern std::int32_t NEXT_UNIT_ID;
extern std::int32_t NEXT_UNIT_PAIR_ID;

// The analysis window of utility maximization, sample indices at 50 kHz:
// from the moment every unit has been recruited to the last time the signal
// level still holds up. Unset, it spans every sample.
extern std::int32_t ANALYSIS_WINDOW_START;  // -1 until set
extern std::int32_t ANALYSIS_WINDOW_END;    // 2147483647 until set
