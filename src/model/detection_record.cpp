#include "model/detection_record.h"

// Every field starts at its default from the declaration.
DetectionRecord::DetectionRecord() = default;
