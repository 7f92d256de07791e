#include "core/training/epoch_book.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace zorvane::core {

namespace {

// The adaptive schedule divides its step by this much each time the loss stalls,
// for as long as the step is above kSmallestStep.
constexpr double kStepDivisor = 5.0;
constexpr double kSmallestStep = 1e-6;

}  // namespace

std::optional<StepSchedule> step_schedule_named(std::string_view name) {
    if (name == "constant") return StepSchedule::constant;
    if (name == "invscaling") return StepSchedule::invscaling;
    if (name == "adaptive") return StepSchedule::adaptive;
    return std::nullopt;
}

std::optional<Watched> watched_named(std::string_view name) {
    if (name == "training_loss") return Watched::training_loss;
    if (name == "validation_score") return Watched::validation_score;
    return std::nullopt;
}

const char* stop_name(EpochStop stop) {
    switch (stop) {
        case EpochStop::no_improvement:
            return "no_improvement";
        case EpochStop::max_iter:
            return "max_iter";
        case EpochStop::running:
            break;
    }
    return "";
}

const char* patience_name(Patience patience) {
    switch (patience) {
        case Patience::stop:
            return "stop";
        case Patience::step_too_small:
            return "step_too_small";
        case Patience::step_divided:
            return "step_divided";
        case Patience::kept:
            break;
    }
    return "";
}

EpochBook::EpochBook(std::int64_t rows, EpochRules rules, EpochCounters counters)
    : rows_(rows), rules_(rules), counters_(counters) {
    if (rows_ < 1) {
        throw std::invalid_argument("EpochBook: an epoch trains on at least 1 row, got " +
                                    std::to_string(rows_) + ".");
    }
}

double EpochBook::count(double accumulated_loss) {
    if (counted_) {
        throw std::runtime_error(
            "EpochBook.count: the last epoch counted has not been judged; call judge first.");
    }
    counted_ = true;
    counters_.n_iter += 1;
    const double loss = accumulated_loss / static_cast<double>(rows_);
    counters_.t += rows_;
    losses_.push_back(loss);
    return loss;
}

EpochOutcome EpochBook::judge(double watched, float learning_rate) {
    if (!counted_) {
        throw std::runtime_error(
            "EpochBook.judge: no epoch waits for a judgement; call count first.");
    }
    counted_ = false;
    EpochOutcome outcome;
    outcome.loss = losses_.back();
    // The comparisons are written as the estimators write them, so that a NaN
    // (which compares false) is judged as there: it starts the count over and is
    // never the best.
    bool stalled = false;
    if (rules_.watched == Watched::training_loss) {
        stalled = watched > counters_.best - rules_.tol;
        outcome.new_best = watched < counters_.best;
    } else {
        stalled = watched < counters_.best + rules_.tol;
        outcome.new_best = watched > counters_.best;
    }
    counters_.no_improvement_count = stalled ? counters_.no_improvement_count + 1 : 0;
    outcome.improved = !stalled;
    if (outcome.new_best) counters_.best = watched;

    if (rules_.schedule == StepSchedule::invscaling) {
        const double scale = std::pow(static_cast<double>(counters_.t + 1), rules_.power_t);
        learning_rate = static_cast<float>(rules_.learning_rate_init / scale);
    }
    outcome.learning_rate = learning_rate;
    if (counters_.no_improvement_count > rules_.n_iter_no_change) {
        // Only the adaptive schedule goes on, with a fifth of the step, while the
        // step is above its floor; the count is left as it stands when the fit stops.
        if (rules_.schedule != StepSchedule::adaptive) {
            outcome.patience = Patience::stop;
            outcome.stop = EpochStop::no_improvement;
            return outcome;
        }
        const double step = learning_rate;
        if (step <= kSmallestStep) {
            outcome.patience = Patience::step_too_small;
            outcome.stop = EpochStop::no_improvement;
            return outcome;
        }
        outcome.learning_rate = static_cast<float>(step / kStepDivisor);
        outcome.patience = Patience::step_divided;
        counters_.no_improvement_count = 0;
    }
    if (counters_.n_iter == rules_.max_iter) outcome.stop = EpochStop::max_iter;
    return outcome;
}

EpochOutcome EpochBook::book(double accumulated_loss, float learning_rate) {
    return judge(count(accumulated_loss), learning_rate);
}

}  // namespace zorvane::core
