// The per-segment state machine: the interface every state implements and
// the factory that hands out the one object of each state class.
//
// A state keeps no per-segment data of its own except the outcome of its
// latest `process`, which the `next` that follows reads. Because those
// outcomes live in the process-wide singletons, only one state machine may
// run at a time.
#pragma once

class StateContext;

class State {
public:
    // Virtual so that a state can never be destroyed through this interface
    // without its own destructor; the singletons are never destroyed early.
    virtual ~State() = default;

    // Does the state's work on the context.
    virtual void process(StateContext& context) = 0;

    // The state that follows, always obtained from the factory: with a fixed
    // id, or with one chosen from the outcome that `process` left behind.
    // Throws InvalidStateEx for an outcome the state does not know.
    virtual State* next() = 0;

    virtual int id() const = 0;

    // Only the end state answers true.
    virtual bool is_end() const { return false; }
};

// State ids. Id 6 names no state.
enum StateId : int {
    CLASSIFY_BY_ENERGY_STATE = 0,
    CREATE_CCT_STATE = 1,
    CREATE_RESIDUAL_SEGMENT_STATE = 2,
    DOUBLE_STRIKE_STATE = 3,
    END_STATE = 4,
    FIND_PEAK_STATE = 5,
    NO_PEAKS_STATE = 7,
    RESOLVE_SUPERPOSITION_STATE = 8,
    SINGLE_MATCH_STATE = 9,
    START_STATE = 10,
    STORE_DETECTION_STATE = 11,
    STORE_RESULTS_STATE = 12,
    SUBTRACT_CCTI_AND_ENERGY_CHECK_STATE = 13,
    UPDATE_CCT_STATE = 14,
    UPDATE_CCT_STATISTICS_STATE = 15,
};

class StateFactory {
public:
    virtual ~StateFactory() = default;

    // The singleton of the id (not owned by the caller). Throws
    // InvalidStateEx for id 6 and for any id outside 0 to 15.
    virtual State* create(int id);
};

// The process-wide factory through which every `next` reaches its successor;
// it lives until the process ends.
extern StateFactory* STATE_FACTORY;
