// A separately allocated pointer to one detection, by which the main pass
// indexes its detections. It takes no reference of its own.
#pragma once

class Detection;

struct DetectionHolder {
    Detection* detection_ = nullptr;
};
