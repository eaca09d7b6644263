// PLACEHOLDER: replaced by the template model's own header.
#pragma once

class MotorUnitTemplate {};
