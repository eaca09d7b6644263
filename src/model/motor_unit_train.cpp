/*
 * Assigns train ids from the shared pair counter or from the caller.
 */
#include "model/motor_unit_train.h"

#include "model/process_values.h"

MotorUnitTrain::MotorUnitTrain() : id_(NEXT_UNIT_PAIR_ID++) {}

MotorUnitTrain::MotorUnitTrain(std::int32_t id) : id_(id) {}
