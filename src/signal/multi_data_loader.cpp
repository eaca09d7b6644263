/*
 * Gives the MultiDataLoader interface its defaulted out-of-line destructor.
 */
#include "signal/multi_data_loader.h"

MultiDataLoader::~MultiDataLoader() = default;
