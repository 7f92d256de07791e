// The registration functions, one file per rung of the engine. A file binds the
// whole Python surface of each of its classes; a rung whose classes Python sees
// at more than one place in the module has one function per place. The module
// entry (module_entry.cpp) calls them in the order Python sees the classes.
#pragma once

#include <pybind11/pybind11.h>

namespace zorvane::bindings {

// register_kernels.cpp: set_num_threads, get_num_threads.
void register_threads(pybind11::module_& m);

// register_autograd.cpp: Tensor, Op, Tape.
void register_autograd(pybind11::module_& m);

// register_models.cpp: Layer, Module.
void register_models(pybind11::module_& m);

// register_data.cpp: set_seed; DataLoader; IndexedDataLoader.
void register_set_seed(pybind11::module_& m);
void register_data_loader(pybind11::module_& m);
void register_indexed_data_loader(pybind11::module_& m);

// register_objectives.cpp: Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer,
// L2Regularizer; then BinaryCrossEntropyLoss, PoissonLoss, SquaredErrorLoss,
// WeightL2Regularizer; then HuberLoss.
void register_objectives(pybind11::module_& m);
void register_estimator_objectives(pybind11::module_& m);
void register_huber_loss(pybind11::module_& m);

// register_optimizers.cpp: Optimizer, SGD, Adam; then MomentumSGD, ScaledStepAdam;
// then LearningRateSchedule, ConstantSchedule, StepSchedule, CosineSchedule,
// OneCycleSchedule; then AdamW.
void register_optimizers(pybind11::module_& m);
void register_estimator_optimizers(pybind11::module_& m);
void register_learning_rate_schedules(pybind11::module_& m);
void register_adamw(pybind11::module_& m);

// register_layers.cpp: DenseLayer, ReLULayer, LeakyReLULayer; then TanhLayer,
// SigmoidLayer; then AddLayer, ConcatLayer; then DropoutLayer, BatchNormLayer,
// LayerNormLayer; then GELULayer, SiLULayer.
void register_layers(pybind11::module_& m);
void register_smooth_activation_layers(pybind11::module_& m);
void register_join_layers(pybind11::module_& m);
void register_mode_layers(pybind11::module_& m);
void register_self_gated_activation_layers(pybind11::module_& m);
// Then EmbeddingLayer, PeriodicEmbeddingLayer, PiecewiseLinearEmbeddingLayer.
void register_embedding_layers(pybind11::module_& m);

// register_training.cpp: JITGraph; FullBatchObjective; EpochBook.
void register_training(pybind11::module_& m);
void register_full_batch_objective(pybind11::module_& m);
void register_epoch_book(pybind11::module_& m);

// register_inference.cpp: InferenceGraph.
void register_inference(pybind11::module_& m);

// register_side_by_side.cpp: SideBySideTrainer, StochasticEpochs.
void register_side_by_side(pybind11::module_& m);

// register_lockstep.cpp: LockstepTrainer.
void register_lockstep_trainer(pybind11::module_& m);

}  // namespace zorvane::bindings
