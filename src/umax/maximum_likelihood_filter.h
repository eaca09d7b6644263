// Picks, in each block of a unit's candidate firings, the firings of the
// unit's new train: the subset with the largest summed certainty in which
// each chosen firing lies at least `spacing` samples after the one chosen
// before it.
//
// In: the blocks cut by the Partitioner (each in ascending time, with
// `expected_ipi` set) and the unit's weight (`factor_`).
// Out: a counted copy of every chosen firing is added to the current track
// of `target_`.
//
// The choice, on a block c0 .. c(n-1):
//   n = 0: nothing (score 0.0); n = 1: c0; n = 2: both when c1 lies at least
//   `spacing` after c0, otherwise the one of greater certainty, the later
//   one on a tie;
//   n >= 3: the better of A (the choice on c1 .. c(n-1)) and B (c0 plus the
//   choice on ck .. c(n-1), k the first index from 1 on with
//   time(ck) - time(c0) >= spacing; c0 alone when there is none), with
//   score(B) = certainty(c0) + score(choice on ck ..); B wins ties.
// The spacing alone decides which firings may follow each other: a clean
// train whose firings all lie the spacing apart is kept whole. (Skipping the
// head's neighbour whatever its distance, and keeping one of two however far
// apart, would remove every other firing of such a train.)
// The spacing is tested only against the head of each branch. The choice on
// a suffix depends only on where the suffix starts, so it is computed once
// per start, from the end of the block backwards: linear in the block's
// length (plus a binary search per start), where trying both branches anew
// at every candidate grows exponentially.
#pragma once

#include <vector>

#include "model/detection.h"

class MotorUnitTrain;

// The result of one search: the chosen firings in time order and the score.
struct Selection {
    std::vector<Detection> firings;
    double score = 0.0;
};

class MaximumLikelihoodFilter {
public:
    // `blocks` and `target` are borrowed.
    MaximumLikelihoodFilter(double factor, std::vector<std::vector<Detection>>* blocks, MotorUnitTrain* target);
    virtual ~MaximumLikelihoodFilter();

    // Every non-empty block in order: spacing = trunc(first expected_ipi x
    // factor), the search, and the chosen firings into the target's track.
    void run();

    // The search on one block (ascending time).
    static Selection select_detections(std::vector<Detection> block, int spacing);

    double factor_;
    std::vector<std::vector<Detection>>* blocks_;  // borrowed
    MotorUnitTrain* target_;                       // borrowed: the new train

private:
    // Adds a counted copy of each chosen firing to the target's track.
    void add_survivor(const Selection& s);
};
