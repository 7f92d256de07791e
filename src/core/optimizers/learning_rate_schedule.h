// LearningRateSchedule: the step size of every step of a run, worked out from the
// number of steps taken before it and the base rate the optimizer holds. A
// training graph asks its schedule once per step, natively, and hands the answer
// to the optimizer for that one step, so the optimizer keeps the base rate its
// user set. Every formula lives in this file's .cpp.
//
// The rates are PyTorch's (torch.optim.lr_scheduler): each is computed in double
// from the closed form of the matching scheduler and rounded to the float the
// optimizers hold, so a run read step by step matches PyTorch's rates to float32
// rounding. A schedule never changes after it is made, so one object may serve
// many graphs, on many threads.
#pragma once

#include <cstdint>

namespace zorvane::core {

class LearningRateSchedule {
public:
    virtual ~LearningRateSchedule() = default;

    // The rate of the step taken after `step` earlier ones (the first is step 0),
    // from `base_rate`. std::invalid_argument for a negative step.
    float rate(std::int64_t step, float base_rate) const;

protected:
    // `step` is at least 0; `base` is the base rate, widened.
    virtual double rate_at(std::int64_t step, double base) const = 0;
};

// The base rate at every step (a graph without a schedule steps the same way).
class ConstantSchedule final : public LearningRateSchedule {
protected:
    double rate_at(std::int64_t step, double base) const override;
};

// The base rate times gamma ** (step // step_size): PyTorch's StepLR. (Python
// calls it StepSchedule; the name here leaves EpochBook's StepSchedule alone.)
class StepDecaySchedule final : public LearningRateSchedule {
public:
    // std::invalid_argument for a step_size below 1 or a gamma outside (0, 1].
    StepDecaySchedule(std::int64_t step_size, double gamma);
    std::int64_t step_size() const { return step_size_; }
    double gamma() const { return gamma_; }

protected:
    double rate_at(std::int64_t step, double base) const override;

private:
    std::int64_t step_size_;
    double gamma_;
};

// A linear warm-up from 0 to the base rate over the first warmup_steps steps,
// then half a cosine from the base rate down to min_rate, reached at step
// total_steps and held from there on. Without warm-up, PyTorch's
// CosineAnnealingLR(T_max=total_steps, eta_min=min_rate) up to total_steps; with
// it, LambdaLR(step / warmup_steps) followed by CosineAnnealingLR(T_max =
// total_steps - warmup_steps) in a SequentialLR.
class CosineSchedule final : public LearningRateSchedule {
public:
    // std::invalid_argument for a total_steps below 1, a warmup_steps outside
    // [0, total_steps) or a min_rate that is negative or not finite.
    CosineSchedule(std::int64_t total_steps, std::int64_t warmup_steps, double min_rate);
    std::int64_t total_steps() const { return total_steps_; }
    std::int64_t warmup_steps() const { return warmup_steps_; }
    double min_rate() const { return min_rate_; }

protected:
    double rate_at(std::int64_t step, double base) const override;

private:
    std::int64_t total_steps_;
    std::int64_t warmup_steps_;
    double min_rate_;
};

// PyTorch's OneCycleLR with its cosine annealing and two phases, the base rate
// as max_lr: from base / div_factor up to the base rate over the first
// pct_start of total_steps, then down to base / div_factor / final_div_factor at
// the last step, held from there on. Momentum is not cycled.
class OneCycleSchedule final : public LearningRateSchedule {
public:
    // std::invalid_argument for a total_steps below 1, a pct_start outside [0, 1]
    // or a divisor that is not a finite number above 0.
    OneCycleSchedule(std::int64_t total_steps, double pct_start, double div_factor,
                     double final_div_factor);
    std::int64_t total_steps() const { return total_steps_; }
    double pct_start() const { return pct_start_; }
    double div_factor() const { return div_factor_; }
    double final_div_factor() const { return final_div_factor_; }

protected:
    double rate_at(std::int64_t step, double base) const override;

private:
    std::int64_t total_steps_;
    double pct_start_;
    double div_factor_;
    double final_div_factor_;
};

}  // namespace zorvane::core
