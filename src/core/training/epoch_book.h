// EpochBook: what the estimators' stochastic fits do at the end of each epoch,
// written once. It counts the epoch (n_iter, the rows trained on, the epoch's
// loss), judges it against the best value so far (the training loss, or a
// validation score the caller computes), moves the step along its schedule and
// says whether the fit stops, and why. The native epochs book through it, and so
// does the estimators' loop in Python, so both end a fit on the same bits; what
// only Python does (the validation score, progress lines, warnings) stays with
// the caller, which the two halves of a booking (count, then judge) leave room for.
//
// The arithmetic is the estimators' own: doubles for the loss, the tolerance and
// the step schedule, the step held as the optimizer holds it (a float).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvane::core {

// How the step size changes between epochs (the SGD solver's learning_rate).
enum class StepSchedule { constant, invscaling, adaptive };

// What an epoch is judged by: the training loss (lower is better) or a validation
// score (higher is better), computed by the caller.
enum class Watched { training_loss, validation_score };

// The fit's fixed settings.
struct EpochRules {
    double tol = 1e-4;
    std::int64_t n_iter_no_change = 10;
    std::int64_t max_iter = 200;
    StepSchedule schedule = StepSchedule::constant;
    double learning_rate_init = 1e-3;
    double power_t = 0.5;
    Watched watched = Watched::training_loss;
};

// What the fit carries from epoch to epoch.
struct EpochCounters {
    std::int64_t n_iter = 0;
    std::int64_t t = 0;  // rows trained on so far
    // The best watched value so far: the lowest loss, or the highest score.
    double best = 0.0;
    std::int64_t no_improvement_count = 0;
};

// Why the epochs ended.
enum class EpochStop { running, no_improvement, max_iter };

// What the no-improvement rule did once more than n_iter_no_change epochs in a row
// had not improved: nothing (it was not reached), stop, stop because the adaptive
// step is already at its floor, or divide the adaptive step by 5 and go on.
enum class Patience { kept, stop, step_too_small, step_divided };

// One epoch's booking.
struct EpochOutcome {
    double loss = 0.0;      // the epoch's loss: the accumulated loss over the rows
    bool improved = false;  // beat the best by more than tol: the count starts over
    bool new_best = false;  // the best watched value so far
    Patience patience = Patience::kept;
    float learning_rate = 0.0f;  // the step for the next epoch
    EpochStop stop = EpochStop::running;
};

// The names Python gives these: the estimators' learning_rate values ("constant",
// "invscaling", "adaptive"), "training_loss" and "validation_score", and for a
// stop or the no-improvement rule's action "" when there is none.
std::optional<StepSchedule> step_schedule_named(std::string_view name);
std::optional<Watched> watched_named(std::string_view name);
const char* stop_name(EpochStop stop);
const char* patience_name(Patience patience);

class EpochBook {
public:
    // `rows` is the number of rows an epoch trains on (at least 1). No rule on
    // n_iter against max_iter: partial_fit books epochs past max_iter, whose rule
    // it ignores.
    EpochBook(std::int64_t rows, EpochRules rules, EpochCounters counters);

    // The first half of a booking: n_iter, the rows trained on, the epoch's loss
    // (accumulated loss, the sum over batches of loss x rows, over the rows),
    // which is returned and kept. std::runtime_error while the last epoch counted
    // waits for its judgement.
    double count(double accumulated_loss);
    // The second half: the epoch just counted, judged by `watched` (its loss, or
    // its validation score) with the optimizer's step now. std::runtime_error when
    // no epoch waits for a judgement.
    EpochOutcome judge(double watched, float learning_rate);
    // Both halves, for a fit that watches its training loss.
    EpochOutcome book(double accumulated_loss, float learning_rate);

    const EpochRules& rules() const { return rules_; }
    const EpochCounters& counters() const { return counters_; }
    // The loss of every epoch counted here, in order.
    const std::vector<double>& losses() const { return losses_; }
    std::int64_t rows() const { return rows_; }

private:
    std::int64_t rows_;
    EpochRules rules_;
    EpochCounters counters_;
    std::vector<double> losses_;
    bool counted_ = false;  // an epoch counted, not judged yet
};

}  // namespace zorvane::core
