// The state that ends a segment's run. The driver stops as soon as it is
// reached, so its `process` is never called.
#pragma once

#include "processing/states/state.h"

class EndState : public State {
public:
    static EndState& instance();

    void process(StateContext& context) override;
    State* next() override;  // itself
    int id() const override { return END_STATE; }
    bool is_end() const override { return true; }
};
