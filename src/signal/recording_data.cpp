/*
 * Fills raw_ from the data file, rejecting a null path first; filtered_ and upsampled_ stay empty.
 */
#include "signal/recording_data.h"

#include <string>

#include "model/exceptions.h"
#include "signal/data_file_reader.h"

RecordingData::RecordingData(const char* data_path) {
    if (data_path == nullptr) throw NullPointerEx();
    DataFileReader reader;
    raw_ = reader.load(data_path);
}
