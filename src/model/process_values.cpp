/*
 * Defines the process-wide values in their starting states: no context or paths, zero counts,
 * counters at their first ids.
 */
#include "model/process_values.h"

KnowledgeBase* RUN_CONTEXT = nullptr;
const char* PARAM_FILE_PATH = nullptr;
const char* DATA_FILE_PATH = nullptr;
RunFileNames RUN_FILE_NAMES;
std::string TRAIL_FILE_NAME;
std::int32_t STORED_UNIT_COUNT = 0;
std::int32_t CHANNEL_COUNT = 0;

std::int32_t NEXT_RUN_ID = 0;
std::int32_t NEXT_TEMPLATE_ID = 0;
std::int32_t NEXT_UNIT_ID = 1;
std::int32_t NEXT_UNIT_PAIR_ID = 1;

std::int32_t ANALYSIS_WINDOW_START = -1;
std::int32_t ANALYSIS_WINDOW_END = 2147483647;
