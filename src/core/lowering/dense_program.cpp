/*
 * Turns a recorded list of ops into a program of dense steps, or into a refusal with its reason.
 * Lowering gives each op one step and each tensor write a fresh value number, checking shapes as
 * it goes. A second pass then merges neighbouring steps of one chain, and the program is filled
 * from the result. Steps refer to values by number and to weights and biases by pointer, so the
 * program keeps the ops and the caller's owner object alive. Training asks the finished program
 * separately whether it can be replayed.
 */
#include "core/lowering/dense_program.h"

#include <unordered_map>
#include <utility>

namespace zorvane::core {

namespace {

using autograd::OpDescription;
using autograd::OpKind;

// The position counts from 0 in recording order, so the number in a message also indexes the
// program's ops().
std::string op_label(std::size_t i, const Op& op) {
    return "op " + std::to_string(i) + " (" + op.name() + ")";
}

// Lowers op by op into one step each, then fuses; every refusal carries its reason.
class Lowerer {
public:
    // The input becomes value 0, so widths_ is never empty and a value's number is always its
    // index in widths_. The row count is fixed here, and later reads and writes are held to it.
    Lowerer(const std::vector<std::shared_ptr<Op>>& ops, Tensor* input)
        : ops_(ops), rows_(input->data.rows()) {
        widths_.push_back(input->data.cols());
        value_of_[input] = 0;
    }

    // Stops at the first op that does not fit, leaving the steps lowered so far in the vector; the
    // caller must drop them when this returns false. On success there is one step per op, and op i
    // has written value i + 1.
    bool lower_ops(std::vector<DenseStep>& steps) {
        for (std::size_t i = 0; i < ops_.size(); ++i) {
            const Op& op = *ops_[i];
            const OpDescription d = op.describe();
            // Tested before the operands are looked up, so such an op is refused for its kind and
            // not for whatever tensors it reads.
            if (d.kind == OpKind::opaque) {
                return refuse(LoweringRefusal::opaque_op,
                              op_label(i, op) + " is not one of the engine's dense ops");
            }
            DenseStep s;
            s.first_op = i;
            s.op_count = 1;
            s.written[0] = d.output;
            // Operands are looked up before the output is registered. An op that writes the tensor
            // it reads thus gets the old value as input (say 3) and a new number (4) as output.
            if (!read(d.input, i, s.in)) return false;
            s.in_width = widths_[s.in];
            Index width = s.in_width;
            if (const StepKindRow* by_op = op_run_kind_for(d.kind)) {
                // The op shapes its own output; the check below holds it to the rows.
                s.kind = by_op->kind;
                width = d.output->data.cols();
            } else if (const StepKindRow* join = join_kind_for(d.kind)) {
                if (!read(d.other, i, s.other)) return false;
                s.kind = join->kind;
                s.other_width = widths_[s.other];
                width = join->output_width(s.in_width, s.other_width);
                // A negative width is the join's sign that the two widths do not go together, so
                // it must be caught before it is used as an extent.
                if (width < 0) {
                    return refuse(LoweringRefusal::shape, op_label(i, op) + " reads values " +
                                                              std::to_string(s.in_width) + " and " +
                                                              std::to_string(s.other_width) +
                                                              " wide; it needs " + join->fit);
                }
            } else if (d.kind == OpKind::matmul || d.kind == OpKind::add_bias) {
                // A step keeps only a pointer to its parameter and no value number, so a tensor
                // the trace computes, or the input itself, cannot stand here: the dependency would
                // be lost to the read counts that fusion relies on.
                if (value_of_.count(d.parameter) != 0) {
                    return refuse(LoweringRefusal::not_dense,
                                  op_label(i, op) + " reads a computed value where a layer's " +
                                      "parameter belongs");
                }
                const Matrix& p = d.parameter->data;
                if (d.kind == OpKind::matmul) {
                    // With values 10 wide, weights of 10 x 32 pass and make the output 32 wide;
                    // weights of 12 x 32 are refused.
                    if (p.rows() != s.in_width) {
                        return refuse(LoweringRefusal::shape,
                                      op_label(i, op) + " multiplies values " +
                                          std::to_string(s.in_width) +
                                          " wide by weights of shape " + shape_text(p));
                    }
                    s.weights = d.parameter;
                    width = p.cols();
                } else {
                    // One row, with one entry for each column of the value; the width passes
                    // through unchanged.
                    if (p.rows() != 1 || p.cols() != s.in_width) {
                        return refuse(LoweringRefusal::shape,
                                      op_label(i, op) + " adds a bias of shape " + shape_text(p) +
                                          " to values " + std::to_string(s.in_width) + " wide");
                    }
                    s.bias = d.parameter;
                }
            } else if (d.kind == OpKind::activation) {
                s.act = d.act;
                s.alpha = d.alpha;
            } else {
                return refuse(LoweringRefusal::not_dense,
                              op_label(i, op) + " is not a step the program runs");
            }
            // Compares the output tensor as it is now with what the operands imply, before the
            // value is registered, so widths_ holds only extents that were checked.
            if (d.output->data.rows() != rows_ || d.output->data.cols() != width) {
                return refuse(LoweringRefusal::shape,
                              op_label(i, op) + " wrote shape " + shape_text(d.output->data) +
                                  " where its operands give " + shape_text(rows_, width) +
                                  " (was a tensor reshaped in Python after its op ran?)");
            }
            s.out_width = width;
            s.out = write(d.output, width);
            steps.push_back(s);
        }
        return true;
    }

    // Finds the number of the value that t holds at this point of the trace; a null tensor is
    // refused like an unknown one. The output argument is set only on success.
    bool read(const Tensor* t, std::size_t i, int& value) {
        const auto it = t != nullptr ? value_of_.find(t) : value_of_.end();
        if (it == value_of_.end()) {
            return refuse(LoweringRefusal::uncomputed_value,
                          op_label(i, *ops_[i]) +
                              " reads a tensor that no recorded op computed. Values computed in "
                              "Python between layers are not replayed; write them as an Op "
                              "subclass");
        }
        // The tensor is shared with the recording, so its present shape may differ from the one
        // noted when it was written.
        const Matrix& data = t->data;
        if (data.rows() != rows_ || data.cols() != widths_[it->second]) {
            return refuse(LoweringRefusal::shape,
                          op_label(i, *ops_[i]) + " reads a tensor of shape " + shape_text(data) +
                              " that was written as " + shape_text(rows_, widths_[it->second]) +
                              " (was it reshaped in Python after its op ran?)");
        }
        value = it->second;
        return true;
    }

    int write(const Tensor* t, Index width) {
        const int id = static_cast<int>(widths_.size());
        widths_.push_back(width);
        value_of_[t] = id;  // a tensor written again is a new value
        return id;
    }

    // Always returns false, so a caller can record the reason and fail in one statement. A second
    // call would overwrite the first reason, so callers stop after one.
    bool refuse(LoweringRefusal refusal, std::string why) {
        refusal_ = refusal;
        why_ = std::move(why);
        return false;
    }

    const std::vector<std::shared_ptr<Op>>& ops_;
    const Index rows_;
    std::unordered_map<const Tensor*, int> value_of_;
    std::vector<Index> widths_;
    LoweringRefusal refusal_ = LoweringRefusal::none;
    std::string why_;
};

// Merges each step into the one before when it continues that step's chain
// (product, then bias, then activation, then a residual add) and nothing else
// reads the value between. An add follows only a step without an activation:
// the backward pass of a rectifier reads its sign from the step's output.
std::vector<DenseStep> fuse(const std::vector<DenseStep>& steps, std::size_t values,
                            int output_value) {
    // Counted over the unfused steps and still right while merging, since value numbers are never
    // reassigned. A step that reads one value twice counts as two reads.
    std::vector<int> reads(values, 0);
    for (const DenseStep& s : steps) {
        ++reads[s.in];
        if (s.other >= 0) ++reads[s.other];
    }
    std::vector<DenseStep> fused;
    for (const DenseStep& s : steps) {
        // Only the latest fused step can grow, so a chain merges only when its ops were recorded
        // back to back. A product, bias and activation as ops 0, 1 and 2 become one step with
        // first_op 0, op_count 3, in 0 and out 3.
        if (!fused.empty() && fused.back().kind == StepKind::dense) {
            DenseStep& last = fused.back();
            // A value merged away has no tensor in the program afterwards, so it must have a
            // single reader and must not be the result.
            const bool last_private = reads[last.out] == 1 && last.out != output_value;
            // The residual is added last, so a step that already has one takes nothing more.
            const bool open = last.other < 0;
            if (s.kind == StepKind::dense && s.in == last.out && last_private && open) {
                // The bias is applied before the activation, so it fits only while both slots are
                // empty and a product is there to add to.
                const bool bias_fits = s.bias != nullptr && last.weights != nullptr &&
                                       last.bias == nullptr && last.act == Activation::none;
                const bool act_fits =
                    s.weights == nullptr && s.bias == nullptr && last.act == Activation::none;
                if (bias_fits || act_fits) {
                    if (bias_fits) last.bias = s.bias;
                    if (act_fits) {
                        last.act = s.act;
                        last.alpha = s.alpha;
                    }
                    // The merged op directly follows the ones the step already covers, which keeps
                    // first_op + i in line with written[i].
                    last.written[last.op_count++] = s.written[0];
                    last.out = s.out;
                    last.out_width = s.out_width;
                    continue;
                }
            }
            // The add may have the product on either side. Its other operand is already computed
            // when the merged step runs: it was written before the add, and it cannot be a value
            // inside this step, as those have no second reader.
            const bool reads_last = s.in == last.out || s.other == last.out;
            if (s.kind == StepKind::add && reads_last && s.in != s.other && last_private && open &&
                last.weights != nullptr && last.act == Activation::none) {
                // a + b and b + a are the same bits.
                last.other = s.in == last.out ? s.other : s.in;
                last.other_width = last.out_width;
                last.written[last.op_count++] = s.written[0];
                last.out = s.out;
                continue;
            }
        }
        fused.push_back(s);
    }
    return fused;
}

}  // namespace

Lowering DenseProgram::lower(const std::vector<std::shared_ptr<Op>>& ops, Tensor* input,
                             const Tensor* output, Index traced_rows, Index traced_cols,
                             std::shared_ptr<const void> keep) {
    Lowering result;
    Lowerer lowerer(ops, input);
    std::vector<DenseStep> steps;
    int output_value = 0;
    bool ok = true;
    // Checked first because the lowerer took its rows and width from the input's present shape;
    // after a change in Python, every later check would be made against the wrong extents.
    if (input->data.rows() != traced_rows || input->data.cols() != traced_cols) {
        ok = lowerer.refuse(LoweringRefusal::shape,
                            "the forward pass changed its input from shape " +
                                shape_text(traced_rows, traced_cols) + " to " +
                                shape_text(input->data) +
                                " in Python; only ops are replayed, so such a change is not");
    }
    ok = ok && lowerer.lower_ops(steps);
    if (ok) {
        // The lookup gives the last value written to the output tensor. A forward pass that
        // returns its input unchanged finds value 0 and lowers to a program without steps.
        const auto found = lowerer.value_of_.find(output);
        if (found == lowerer.value_of_.end()) {
            ok = lowerer.refuse(LoweringRefusal::uncomputed_value,
                                "the forward pass returned a tensor that no recorded op "
                                "computed; values computed in Python are not replayed");
        } else if (output->data.rows() != lowerer.rows_ ||
                   output->data.cols() != lowerer.widths_[found->second]) {
            ok = lowerer.refuse(LoweringRefusal::shape,
                                "the forward pass returned shape " + shape_text(output->data) +
                                    " where its last op wrote " +
                                    shape_text(lowerer.rows_, lowerer.widths_[found->second]));
        } else {
            output_value = found->second;
        }
    }
    if (!ok) {
        result.refusal = lowerer.refusal_;
        result.why = lowerer.why_;
        return result;
    }
    std::shared_ptr<DenseProgram> program(new DenseProgram());
    program->ops_ = ops;
    program->keep_ = std::move(keep);
    program->input_ = input;
    program->output_ = output;
    program->output_value_ = output_value;
    // Fusion and the tensor table both need the number of values, so widths_ is moved out only
    // after them.
    program->steps_ = fuse(steps, lowerer.widths_.size(), output_value);
    program->tensors_.assign(lowerer.widths_.size(), nullptr);
    program->tensors_[0] = input;
    for (const DenseStep& s : program->steps_) program->tensors_[s.out] = s.output();
    program->widths_ = std::move(lowerer.widths_);
    result.program = std::move(program);
    return result;
}

// For in 3 and other 1, a dense step gives {1, 3} and an add gives {3, 1}. With a single value the
// second slot is -1, which must not be used as an index.
int DenseStep::reads(std::array<int, 2>& values) const {
    if (other < 0) {
        values = {in, -1};
        return 1;
    }
    if (kind == StepKind::dense) {
        values = {other, in};
        return 2;
    }
    values = {in, other};
    return 2;
}

// The test for an empty program comes first because the later use of the last step needs one to
// exist.
std::string DenseProgram::training_refusal() const {
    if (steps_.empty()) return "the forward pass records no op";
    std::vector<int> readers(widths_.size(), 0);
    for (const DenseStep& s : steps_) {
        // Backward tells a leaky rectifier's sign from its output, which shows the
        // input's sign only for a slope of 0 or more.
        if (s.act == Activation::leaky_relu && !(s.alpha >= 0.0f)) {
            // Nothing fuses after an activation, so the step's last op is the rectifier itself. A
            // slope of -0.5 turns an input of -2 into 1, which looks like a positive input. The
            // negated comparison also refuses a slope that is not a number.
            return op_label(s.first_op + s.op_count - 1, *ops_[s.first_op + s.op_count - 1]) +
                   " has a negative slope";
        }
        std::array<int, 2> read{};
        for (int i = 0, n = s.reads(read); i < n; ++i) ++readers[read[i]];
    }
    if (steps_.back().out != output_value_)
        return "the forward pass returns a value its last step does not write";
    // Runs after all readers are counted, over fused steps only, so values merged inside a step
    // are not mistaken for unread ones.
    for (const DenseStep& s : steps_) {
        if (s.out != output_value_ && readers[s.out] == 0) {
            return op_label(s.first_op + s.op_count - 1, *ops_[s.first_op + s.op_count - 1]) +
                   " writes a value that nothing reads";
        }
    }
    return {};
}

}  // namespace zorvane::core
