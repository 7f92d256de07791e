/*
 * Computes the learning rate for a given step from a base rate, under a constant, step-decay,
 * warmup-plus-cosine or one-cycle rule. Constructors refuse settings that would break the
 * formulas, so the rate_at methods divide without checking again. The public entry is rate, which
 * rejects negative steps, passes the base rate on in double precision and rounds the result to
 * float at the end. Nothing is remembered between calls, so steps may be asked for in any order.
 */
#include "core/optimizers/learning_rate_schedule.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zorvane::core {

namespace {

constexpr double kPi = 3.14159265358979323846;

[[noreturn]] void refuse(const char* schedule, const std::string& why) {
    throw std::invalid_argument(std::string(schedule) + ": " + why);
}

void require_steps(const char* schedule, const char* name, std::int64_t value, std::int64_t least) {
    if (value >= least) return;
    refuse(schedule, std::string(name) + " must be an integer of at least " +
                         std::to_string(least) + ", got " + std::to_string(value) + ".");
}

// `value` in (0, high], or (0, infinity) when `high` is infinite.
void require_positive(const char* schedule, const char* name, double value, double high) {
    // The finiteness test is needed even when high is infinite, since an infinite value would pass
    // the comparison with it.
    if (std::isfinite(value) && value > 0.0 && value <= high) return;
    std::ostringstream text;
    text << name << " must be a finite number ";
    if (std::isinf(high)) {
        text << "above 0";
    } else {
        text << "in (0, " << high << "]";
    }
    text << ", got " << value << ".";
    refuse(schedule, text.str());
}

// Half a cosine from `start` (pct 0) to `end` (pct 1), in the order PyTorch's
// schedulers evaluate it.
double cosine_between(double start, double end, double pct) {
    // At pct 0 the cosine term is 2 and gives start, at 0.5 it is 1 and gives the midpoint, at 1
    // it is 0 and gives end. It works for rising and falling spans alike, but a pct above 1 would
    // turn back towards start.
    return end + (start - end) / 2.0 * (std::cos(kPi * pct) + 1.0);
}

}  // namespace

float LearningRateSchedule::rate(std::int64_t step, float base_rate) const {
    if (step < 0) {
        throw std::invalid_argument("LearningRateSchedule.rate: step must be at least 0, got " +
                                    std::to_string(step) + ".");
    }
    return static_cast<float>(rate_at(step, static_cast<double>(base_rate)));
}

double ConstantSchedule::rate_at(std::int64_t, double base) const { return base; }

StepDecaySchedule::StepDecaySchedule(std::int64_t step_size, double gamma)
    : step_size_(step_size), gamma_(gamma) {
    require_steps("StepSchedule", "step_size", step_size, 1);
    // A gamma above 1 would grow the rate without bound, to an infinite step.
    require_positive("StepSchedule", "gamma", gamma, 1.0);
}

double StepDecaySchedule::rate_at(std::int64_t step, double base) const {
    // The integer division makes the rate a staircase: with step_size 10 and gamma 0.5, steps 20
    // to 29 all give base * 0.25.
    return base * std::pow(gamma_, static_cast<double>(step / step_size_));
}

CosineSchedule::CosineSchedule(std::int64_t total_steps, std::int64_t warmup_steps, double min_rate)
    : total_steps_(total_steps), warmup_steps_(warmup_steps), min_rate_(min_rate) {
    require_steps("CosineSchedule", "total_steps", total_steps, 1);
    // Keeping warmup strictly below the total leaves the cosine part at least one step long, so
    // its length is never a zero divisor.
    if (warmup_steps < 0 || warmup_steps >= total_steps) {
        refuse("CosineSchedule",
               "warmup_steps must be an integer in [0, total_steps), that is [0, " +
                   std::to_string(total_steps) + "), got " + std::to_string(warmup_steps) + ".");
    }
    // NaN compares false with 0, so the finiteness test is what catches it.
    if (!std::isfinite(min_rate) || min_rate < 0.0) {
        std::ostringstream text;
        text << "min_rate must be a finite number of at least 0, got " << min_rate << ".";
        refuse("CosineSchedule", text.str());
    }
}

double CosineSchedule::rate_at(std::int64_t step, double base) const {
    // The ramp starts at 0, not at min_rate: with 4 warmup steps, steps 0 to 3 give 0, 1/4, 1/2
    // and 3/4 of base, and step 4 reaches base through the cosine below. With no warmup this
    // branch is not entered, which avoids dividing by 0.
    if (step < warmup_steps_) {
        return base * (static_cast<double>(step) / static_cast<double>(warmup_steps_));
    }
    // Holds the floor from total_steps on; the cosine would otherwise climb again.
    if (step >= total_steps_) return min_rate_;
    const double into = static_cast<double>(step - warmup_steps_);
    const double length = static_cast<double>(total_steps_ - warmup_steps_);
    // With 2 warmup steps of 10 in total, step 6 is 4 / 8 of the way, the cosine is 0 and the rate
    // is midway between base and min_rate.
    return min_rate_ + (base - min_rate_) * (1.0 + std::cos(kPi * into / length)) / 2.0;
}

OneCycleSchedule::OneCycleSchedule(std::int64_t total_steps, double pct_start, double div_factor,
                                   double final_div_factor)
    : total_steps_(total_steps),
      pct_start_(pct_start),
      div_factor_(div_factor),
      final_div_factor_(final_div_factor) {
    require_steps("OneCycleSchedule", "total_steps", total_steps, 1);
    if (!(pct_start >= 0.0 && pct_start <= 1.0)) {  // NaN is refused too
        std::ostringstream text;
        text << "pct_start must be a number in [0, 1], got " << pct_start << ".";
        refuse("OneCycleSchedule", text.str());
    }
    constexpr double kUnbounded = std::numeric_limits<double>::infinity();
    require_positive("OneCycleSchedule", "div_factor", div_factor, kUnbounded);
    require_positive("OneCycleSchedule", "final_div_factor", final_div_factor, kUnbounded);
}

double OneCycleSchedule::rate_at(std::int64_t step, double base) const {
    const double initial = base / div_factor_;
    const double lowest = initial / final_div_factor_;
    // The phases end at fractional steps, as PyTorch places them; the last step's
    // rate is held once the cycle is over.
    const double rise_end = pct_start_ * static_cast<double>(total_steps_) - 1.0;
    // With 10 steps and pct_start 0.5, the rise ends at step 4 with the base rate and the fall
    // ends at step 9 with the lowest.
    const double fall_end = static_cast<double>(total_steps_ - 1);
    const double at = std::fmin(static_cast<double>(step), fall_end);
    if (at <= rise_end) {
        // A rise that ends at step 0 is a single step at the peak (PyTorch would
        // divide by zero there).
        const double pct = rise_end > 0.0 ? at / rise_end : 1.0;
        return cosine_between(initial, base, pct);
    }
    // The divisor is positive here: pct_start is at most 1, so rise_end cannot pass fall_end, and
    // when they are equal the branch above takes every step. With pct_start 0, rise_end is -1, so
    // step 0 is already 1 / total_steps of the way down.
    return cosine_between(base, lowest, (at - rise_end) / (fall_end - rise_end));
}

}  // namespace zorvane::core
