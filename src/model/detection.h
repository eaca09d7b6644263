// PLACEHOLDER: replaced by the detection record's own header.
#pragma once

#include "model/ref_count.h"

class Detection : public RefCount {};
