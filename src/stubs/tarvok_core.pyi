# Generated from the built extension by scripts/generate_stubs.py; edit that script, not this file.
"""
C++ Core Engine for Tarvok
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import os
import typing
class Tensor:
    """
    Dense value-and-gradient container exposed to Python as float32 NumPy arrays.
    
    The data and grad properties are backed by Eigen row-major storage and map to
    NumPy ndarray objects with dtype float32.
    """
    def __repr__(self) -> str:
        """
        Return a compact debugging representation.
        """
    @property
    def data(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Forward value as a float32 NumPy ndarray with row-major layout.
        
        Returns:
          A view-compatible ndarray backed by Eigen storage.
        """
    @data.setter
    def data(self, arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], /) -> None:
        ...
    @property
    def grad(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        Gradient buffer as a float32 NumPy ndarray with row-major layout.
        
        Returns:
          A view-compatible ndarray backed by Eigen storage.
        """
    @grad.setter
    def grad(self, arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], /) -> None:
        ...
    @property
    def requires_grad(self) -> bool:
        """
        Whether the tensor participates in gradient recording.
        """
    @requires_grad.setter
    def requires_grad(self, arg1: bool, /) -> None:
        ...
class Op:
    """
    Base class for custom differentiable primitives.
    
    Python users can subclass Op to define custom forward and backward passes.
    """
    def __init__(self) -> None:
        ...
    def backward(self) -> None:
        """
        Execute the backward pass for the primitive.
        """
    def forward(self) -> None:
        """
        Execute the forward pass for the primitive.
        """
    @property
    def training(self) -> bool:
        """
        Whether the op runs in a training step (True) or evaluates (False).
        
        A runtime sets it before it runs the op: training steps train; predict, evaluate,
        the validation pass of fast_fit and InferenceGraph evaluate. An op whose forward
        differs between the two (dropout, say) reads it in forward.
        """
class Tape:
    """
    Arena allocator and replay log for autograd tensors and ops.
    
    Allocated tensors are owned by the tape and reused across replayed batches.
    """
    def __init__(self, record_ops: bool = True) -> None:
        """
        Create a tape that optionally records ops for replay.
        
        Args:
          record_ops: Whether to store ops for backward replay.
        """
    def alloc_tensor(self, rows: typing.SupportsInt | typing.SupportsIndex, cols: typing.SupportsInt | typing.SupportsIndex, requires_grad: bool = True) -> Tensor:
        """
        Allocate a tensor from tape-owned storage.
        
        Args:
          rows: Number of rows.
          cols: Number of columns.
          requires_grad: Whether the tensor participates in autograd.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def backward(self) -> None:
        """
        Replay the recorded backward pass.
        """
    def push_tensor(self, data: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], requires_grad: bool = True) -> Tensor:
        """
        Copy a dense matrix into tape-owned storage.
        
        Args:
          data: Input matrix to materialize as a tensor.
          requires_grad: Whether the resulting tensor requires gradients.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def record_op(self, op: Op) -> None:
        """
        Append a differentiable primitive to the replay log.
        """
    def reset(self) -> None:
        """
        Clear recorded ops and rewind arena allocation.
        """
    @property
    def record_ops(self) -> bool:
        """
        Whether ops are recorded for replay.
        """
    @record_ops.setter
    def record_ops(self, arg1: bool, /) -> None:
        ...
    @property
    def training(self) -> bool:
        """
        Whether the ops built on this tape train (True) or evaluate (False).
        
        A tape that records trains and one that records nothing (the one predict uses)
        evaluates; the runtimes that replay a tape set it for each replay. A layer
        written in Python reads it to build ops that behave differently in evaluation.
        """
class Layer:
    """
    Abstract building block for differentiable model components.
    """
    def __call__(self, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def forward(self, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Run the layer on tape-owned input storage.
        
        Args:
          tape: Autograd tape that owns intermediate tensors.
          input: Input tensor to transform.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def parameters(self) -> list[Tensor]:
        """
        Return mutable parameter tensors owned by the layer.
        """
class Module(Layer):
    """
    Composite layer with parameter collection and weight persistence helpers.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __getstate__(self) -> typing.Any:
        """
        Refuse to be pickled or copied: a model's weights go through save_weights and
        load_weights instead.
        """
    def __init__(self) -> None:
        """
        Create an empty module container.
        """
    def add_module(self, layer: Layer) -> Layer:
        """
        Register a child layer and retain shared ownership.
        
        Args:
          layer: Layer to append to the module hierarchy.
        
        Returns:
          The same layer object for fluent model construction.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Run the model's forward pass.
        """
    def load_weights(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """
        Load model parameters from a binary .tvk file in native C++ code.
        
        Args:
          filepath: Source path for the serialized weights.
        
        Notes:
          The deserialization work executes in C++ with the GIL released.
        """
    def parameters(self) -> list[Tensor]:
        """
        Return mutable parameter tensors owned by child modules.
        """
    def predict(self, X: typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]", "flags.c_contiguous"], /) -> typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]:
        """
        Run inference without recording autograd operations.
        
        Args:
          X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.
        
        Returns:
          A float32 NumPy ndarray containing predictions.
        """
    def save_weights(self, filepath: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> None:
        """
        Serialize model parameters to a binary .tvk file in native C++ code.
        
        Args:
          filepath: Destination path for the serialized weights.
        
        Notes:
          The serialization work executes in C++ with the GIL released.
        """
class DataLoader:
    """
    Mini-batch iterator over dense feature and target matrices.
    """
    def __init__(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], batch_size: typing.SupportsInt | typing.SupportsIndex, shuffle: bool = True, drop_last: bool = False, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"] | None = None) -> None:
        """
        Create a mini-batch loader from in-memory matrices.
        
        Args:
          X: Feature matrix with samples in rows.
          y: Target matrix with matching row count.
          batch_size: Number of samples per batch.
          shuffle: Whether to shuffle rows at epoch boundaries.
          drop_last: Whether to drop the final partial batch.
        """
    def __iter__(self) -> DataLoader:
        """
        Start a new epoch (as reset does, reshuffling if enabled) and return the loader.
        
        A loop over the loader yields the epoch's batches, as next() does.
        """
    def __next__(self) -> tuple[numpy.typing.NDArray[numpy.float32], ...]:
        """
        Serve the next batch of the epoch.
        
        Returns:
          A tuple (X, y) of new float32 arrays holding the batch's rows, or
          (X, y, sample_weight) when the loader has sample weights, the weights as one
          column.
        
        Raises:
          StopIteration: when the epoch has no batch left (until the next reset).
        """
    def reset(self) -> None:
        """
        Reset iteration and reshuffle if enabled.
        """
class Loss:
    """
    Base class for scalar objective functions.
    """
    def forward(self, predictions: Tensor, targets: Tensor) -> float:
        """
        Evaluate the loss and seed the prediction gradient.
        
        Args:
          predictions: Model outputs.
          targets: Reference targets.
        
        Returns:
          Scalar loss value for the current batch.
        """
    def forward_weighted(self, predictions: Tensor, targets: Tensor, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"]) -> float:
        """
        Evaluate the loss as a weighted mean over rows and seed the prediction gradient.
        
        Args:
          predictions: Model outputs.
          targets: Reference targets.
          sample_weight: One weight per row of the batch.
        
        Returns:
          Scalar loss value for the current batch.
        """
class MSELoss(Loss):
    """
    Mean-squared-error loss for regression.
    """
    def __init__(self) -> None:
        """
        Create an MSE loss object.
        """
class SoftmaxCrossEntropyLoss(Loss):
    """
    Numerically stable softmax cross-entropy loss for classification.
    """
    def __init__(self, *, label_smoothing: typing.SupportsFloat | typing.SupportsIndex = 0.0, class_weight: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None) -> None:
        """
        Create a softmax cross-entropy loss object.
        
        Args:
          label_smoothing: Share of each target row spread evenly over the C classes, in
            [0, 1): the row t becomes (1 - label_smoothing) t + label_smoothing / C.
          class_weight: Optional weight of each class, one per prediction column, finite
            and non-negative, not all 0. Each class's terms are multiplied by its weight,
            and the batch loss is divided by the targets' total weight (before smoothing)
            instead of the row count: for one-hot targets, by the sum of the weights of the
            rows' classes, as PyTorch's weight= does for class indices. A sample weight
            multiplies its row's terms and its row's part of that total alike.
        """
class Regularizer:
    """
    Base class for parameter penalties.
    """
class L2Regularizer(Regularizer):
    """
    L2 weight decay regularizer.
    """
    def __init__(self, l2: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05) -> None:
        """
        Create an L2 regularizer.
        
        Args:
          l2: Penalty coefficient.
        """
class Optimizer:
    """
    Base class for update rules.
    """
    @property
    def learning_rate(self) -> float:
        """
        Step size of the next update; may be changed between steps without re-tracing.
        """
    @learning_rate.setter
    def learning_rate(self, arg1: typing.SupportsFloat | typing.SupportsIndex, /) -> None:
        ...
    @property
    def max_grad_norm(self) -> float | None:
        """
        Limit on the global 2-norm of the gradients, or None (the default) for none.
        
        Before each update, the gradients of the parameters the optimizer steps (a
        tensor the model uses twice counted once) are multiplied by
        min(1, max_grad_norm / (norm + 1e-6)), where norm is their total 2-norm, as
        torch.nn.utils.clip_grad_norm_ does. May be changed between steps without
        re-tracing; a value that is not a positive finite number raises ValueError.
        """
    @max_grad_norm.setter
    def max_grad_norm(self, arg1: typing.SupportsFloat | typing.SupportsIndex | None, /) -> None:
        ...
class SGD(Optimizer):
    """
    Plain stochastic gradient descent optimizer.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.009999999776482582) -> None:
        """
        Create an SGD optimizer.
        
        Args:
          learning_rate: Step size used for updates.
        """
class Adam(Optimizer):
    """
    Adam optimizer with bias-corrected first and second moments.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.0010000000474974513) -> None:
        """
        Create an Adam optimizer.
        
        Args:
          learning_rate: Step size used for updates.
        """
    def get_state(self) -> tuple[int, list[typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]], list[typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]]]:
        """
        Copy the optimizer's state.
        
        Returns:
          Tuple of the step count and the lists of first and second moments, one
          float32 array per bound parameter, shaped like it.
        """
    def set_state(self, step: typing.SupportsInt | typing.SupportsIndex, m: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"]], v: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"]]) -> None:
        """
        Restore a state returned by get_state.
        
        The optimizer must be bound to parameters of the same shapes (trace a batch with
        it first); the state is checked whole before anything changes.
        
        Args:
          step: Steps taken, at least 0.
          m: First moments, one array per bound parameter.
          v: Second moments, one array per bound parameter, none negative.
        """
class DenseLayer(Layer):
    """
    Fully connected affine layer.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, arg0: typing.SupportsInt | typing.SupportsIndex, arg1: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """
        Create a dense layer.
        
        Args:
          input_dim: Number of input features.
          output_dim: Number of output features.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply the affine transform and record the corresponding tape ops.
        
        Args:
          tape: Autograd tape that owns intermediate tensors.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    def get_bias(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]:
        """
        Return the current bias matrix as a float32 NumPy ndarray.
        """
    def get_weights(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]:
        """
        Return the current weight matrix as a float32 NumPy ndarray.
        """
class ReLULayer(Layer):
    """
    Elementwise rectified linear activation layer.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create a ReLU layer.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply ReLU to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class LeakyReLULayer(Layer):
    """
    Elementwise leaky rectified linear activation layer.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        ...
    def __init__(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 0.009999999776482582) -> None:
        """
        Create a leaky ReLU layer.
        
        Args:
          alpha: Slope applied to negative activations.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply leaky ReLU to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class JITGraph:
    """
    JIT training loop that traces one batch and replays it efficiently.
    """
    def __init__(self, model: Layer, optimizer: Optimizer, loss_fn: Loss, regularizer: Regularizer | None = None) -> None:
        """
        Create a compiled training graph.
        
        Args:
          model: Differentiable network to optimize.
          optimizer: Update rule applied after each batch.
          loss_fn: Loss function used for supervision.
          regularizer: Optional regularization term.
        """
    def describe(self) -> dict[str, typing.Any]:
        """
        Describe how the traced graph replays.
        
        Returns:
          A dict: "path" is "fused" when the trace runs as a program of fused dense
          steps and "ops" when its recorded ops are replayed one by one; "reason" says
          why not fused (None when fused); "steps" is the number of fused steps;
          "steps_by_ops" lists the steps that run their own ops because Python still
          holds one of their inner tensors.
        """
    def evaluate(self, dataloader: DataLoader) -> float:
        """
        Evaluate the traced graph without parameter updates.
        
        Args:
          dataloader: Batch source to consume.
        
        Returns:
          Average loss over the available batches.
        """
    @typing.overload
    def fast_fit(self, dataloader: DataLoader, val_dataloader: DataLoader | None, epochs: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05, n_iter_no_change: typing.SupportsInt | typing.SupportsIndex = 10, verbose: bool = True) -> None:
        """
        Train for multiple epochs with optional validation and early stopping.
        
        Args:
          dataloader: Training batch source.
          val_dataloader: Optional validation batch source.
          epochs: Number of epochs to run.
          tol: Minimum improvement required to reset the early-stopping window.
          n_iter_no_change: Number of epochs without improvement before stop.
          verbose: Whether to print progress updates.
        
        Notes:
          The traced training loop and validation pass execute natively in C++ with
          the GIL released.
        """
    @typing.overload
    def fast_fit(self, dataloader: DataLoader, val_dataloader: DataLoader | None = None, *, epochs: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05, n_iter_no_change: typing.SupportsInt | typing.SupportsIndex = 10, verbose: bool = True) -> None:
        """
        Train for multiple epochs with optional validation and early stopping.
        
        Args:
          dataloader: Training batch source.
          val_dataloader: Optional validation batch source.
          epochs: Number of epochs to run.
          tol: Minimum improvement required to reset the early-stopping window.
          n_iter_no_change: Number of epochs without improvement before stop.
          verbose: Whether to print progress updates.
        
        Notes:
          The traced training loop and validation pass execute natively in C++ with
          the GIL released.
        """
    def fast_loop(self, dataloader: DataLoader) -> tuple[float, int]:
        """
        Replay the traced graph for the remaining batches in an epoch.
        
        Args:
          dataloader: Batch source to consume.
        
        Returns:
          Tuple of total loss and number of processed batches.
        """
    def trace_batch(self, dataloader: DataLoader) -> float:
        """
        Trace one batch, record the tape, and perform the first update.
        
        Args:
          dataloader: Batch source used for tracing.
        
        Returns:
          Loss value for the traced batch.
        """
    @property
    def history(self) -> dict[str, typing.Any] | None:
        """
        What the last fast_fit measured, or None before the first.
        
        A dict: "train_loss" lists the mean training batch loss of each epoch run,
        "val_loss" the validation loss of each epoch (None without a validation
        loader), "best_epoch" is the epoch whose weights fast_fit put back (None when
        it put back none: no epoch improved, or the run was interrupted), and
        "learning_rate" lists the rate in force at the end of each epoch (the one the
        next step would take, as learning_rate reads it then). An interrupted run
        keeps the epochs it completed.
        """
    @property
    def learning_rate(self) -> float:
        """
        Step size the next optimizer step will take.
        
        The schedule's rate at step_count, or the optimizer's learning_rate when the
        graph has no schedule.
        """
    @property
    def schedule(self) -> LearningRateSchedule | None:
        """
        Learning-rate schedule of the graph's optimizer steps, or None (the default).
        
        Every step of trace_batch, fast_loop and fast_fit takes the schedule's rate at
        step_count, worked out natively from the optimizer's learning_rate, which keeps
        the value it was given: the schedule's base rate. Setting the property, to None
        too, starts step_count again from 0; it cannot be set while the graph runs.
        """
    @schedule.setter
    def schedule(self, arg1: LearningRateSchedule | None, /) -> None:
        ...
    @property
    def step_count(self) -> int:
        """
        Optimizer steps this graph has taken since it was made or its schedule was set.
        
        trace_batch's update counts; a step that raised does not. It may be set (an
        integer of at least 0) to go on with a schedule where an earlier run stopped.
        """
    @step_count.setter
    def step_count(self, arg1: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        ...
class InferenceGraph:
    """
    Compiled inference: traces a model's forward pass once and replays it natively.
    
    Tracing freezes what the forward pass did on the traced rows: the ops it recorded
    and the layers they belong to. Python logic in forward, and values computed in
    Python outside ops, are not run again; Python-defined ops are (with the GIL taken
    for each call). Parameter values are read at every call, so training or
    load_weights between calls is seen. A model that registers another layer or
    changes a parameter's shape is refused until it is traced again.
    """
    def __init__(self, model: Layer) -> None:
        """
        Create an inference graph for a model.
        
        Args:
          model: Layer or Module whose forward pass is traced on the first prediction.
        """
    def describe(self) -> dict[str, typing.Any]:
        """
        Describe the traced graph.
        
        Returns:
          A dict with the recorded ops in order (kind, input and output tensor names),
          the name of the output tensor, the input and output widths, whether the
          graph runs compiled (True) or replays its tape op by op (False), the reason
          when it does not run compiled ("reason", else None) and its kind
          ("refusal": "opaque_op", "uncomputed_value", "shape" or "not_dense", else
          None), whether the trace was refused ("refused": predict raises), and the
          compiled program's fused steps ("steps": each
          with its kind ("dense", "add" or "concat", or a kind run by its layer's op such
          as "dropout" or "batch_norm") and the ONNX operator of a kind that
          is one ("onnx_operator", else None), its input, second input ("other": an
          add's or a concatenation's second operand, or a residual a dense step adds last,
          else None), output, weights and bias tensor names, activation (with the ONNX
          operator computing it, "onnx_activation", None for one an export writes as
          several operators), slope and widths; a step its op runs also has the tensor
          it trains ("parameter", else None), its layer's parameter names
          ("parameters"), copies of its saved state ("state", float32 arrays), the op's
          settings ("attributes": lists of numbers by name, such as the input columns an
          embedding reads) and, for a normalisation, its "epsilon"; empty when not
          compiled).
        """
    def lower(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> dict[str, typing.Any]:
        """
        Trace the model on the first rows of X and describe the result.
        
        Args:
          X: Input matrix with samples in rows.
        
        Returns:
          The dict of describe(). A trace that cannot be replayed (a value computed in
          Python, a tensor reshaped in Python) is not raised here: "refused" is True and
          "reason" says why; predict then traces again and raises.
        """
    def predict(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> numpy.typing.NDArray[numpy.float32]:
        """
        Predict every row of X with the traced graph.
        
        Args:
          X: Input matrix with samples in rows, converted to float32.
        
        Returns:
          A float32 NumPy ndarray with one row of predictions per input row.
        
        Notes:
          The first call traces the model on X's first rows. Rows are computed in fixed
          blocks, in parallel on large inputs, with the GIL released; each row's result
          depends on that row alone and repeats bit for bit across calls and thread
          counts.
        """
    def trace(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None:
        """
        Trace the model's forward pass again on the first rows of X.
        
        Args:
          X: Input matrix with samples in rows; later inputs need the same columns.
        """
class TanhLayer(Layer):
    """
    Elementwise hyperbolic tangent activation layer.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create a tanh layer.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply tanh to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class SigmoidLayer(Layer):
    """
    Elementwise logistic sigmoid activation layer.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create a logistic sigmoid layer.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply the logistic sigmoid to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class BinaryCrossEntropyLoss(Loss):
    """
    Numerically stable binary cross-entropy on logits, one logistic unit per column.
    """
    def __init__(self, *, pos_weight: collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex] | None = None) -> None:
        """
        Create a binary cross-entropy loss object.
        
        Args:
          pos_weight: Optional weight of the positive term of each column, one per
            prediction column, finite and non-negative: a column's loss becomes
            -pos_weight t log(sigmoid z) - (1 - t) log(1 - sigmoid z).
        """
class PoissonLoss(Loss):
    """
    Poisson deviance loss on log-rate predictions (log link) for count regression.
    """
    def __init__(self) -> None:
        """
        Create a Poisson loss object.
        """
class SquaredErrorLoss(Loss):
    """
    Half the squared error averaged over samples and outputs, seeding the gradient
    of its per-sample sum over outputs (scikit-learn's scaling).
    """
    def __init__(self) -> None:
        """
        Create a halved squared-error loss object.
        """
class WeightL2Regularizer(Regularizer):
    """
    L2 penalty on selected parameters, divided by the batch's weight.
    """
    def __init__(self, alpha: typing.SupportsFloat | typing.SupportsIndex, positions: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> None:
        """
        Create a batch-scaled L2 penalty.
        
        Args:
          alpha: Penalty coefficient, divided by the batch's row count or weight sum.
          positions: Indices into the model's parameter list of the tensors to penalise;
            a tensor listed at two of them (a layer the model uses twice) is penalised once.
        """
class MomentumSGD(Optimizer):
    """
    Stochastic gradient descent with classical or Nesterov momentum.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.009999999776482582, momentum: typing.SupportsFloat | typing.SupportsIndex = 0.8999999761581421, nesterov: bool = True) -> None:
        """
        Create a momentum SGD optimizer.
        
        Args:
          learning_rate: Step size used for updates.
          momentum: Decay of the velocity, in [0, 1].
          nesterov: Whether to apply Nesterov's look-ahead update.
        """
    def get_state(self) -> tuple[list[typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]]]:
        """
        Copy the optimizer's state.
        
        Returns:
          One-element tuple holding the list of velocities, one float32 array per bound
          parameter, shaped like it.
        """
    def set_state(self, velocities: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"]]) -> None:
        """
        Restore a state returned by get_state.
        
        The optimizer must be bound to parameters of the same shapes (trace a batch with
        it first); the state is checked whole before anything changes.
        
        Args:
          velocities: One array per bound parameter.
        """
class ScaledStepAdam(Optimizer):
    """
    Adam with the bias corrections folded into the step size.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.0010000000474974513, beta_1: typing.SupportsFloat | typing.SupportsIndex = 0.8999999761581421, beta_2: typing.SupportsFloat | typing.SupportsIndex = 0.9990000128746033, epsilon: typing.SupportsFloat | typing.SupportsIndex = 9.99999993922529e-09) -> None:
        """
        Create an Adam optimizer whose epsilon is added to the raw second-moment root.
        
        Args:
          learning_rate: Step size used for updates.
          beta_1: Decay of the first-moment estimate, in [0, 1).
          beta_2: Decay of the second-moment estimate, in [0, 1).
          epsilon: Added to the root of the second moment.
        """
    def get_state(self) -> tuple[int, list[typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]], list[typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]]]:
        """
        Copy the optimizer's state.
        
        Returns:
          Tuple of the step count and the lists of first and second moments, one
          float32 array per bound parameter, shaped like it.
        """
    def set_state(self, step: typing.SupportsInt | typing.SupportsIndex, m: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"]], v: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"]]) -> None:
        """
        Restore a state returned by get_state.
        
        The optimizer must be bound to parameters of the same shapes (trace a batch with
        it first); the state is checked whole before anything changes.
        
        Args:
          step: Steps taken, at least 0.
          m: First moments, one array per bound parameter.
          v: Second moments, one array per bound parameter, none negative.
        """
class FullBatchObjective:
    """
    Loss and flat gradient over a whole data set, for quasi-Newton solvers.
    """
    def __init__(self, model: Layer, loss_fn: Loss, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], regularizer: Regularizer | None = None, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"] | None = None) -> None:
        """
        Trace the model once on all rows.
        
        Args:
          model: Differentiable network whose parameters are optimized.
          loss_fn: Loss function used for supervision.
          X: Feature matrix with samples in rows.
          y: Target matrix with matching row count.
          regularizer: Optional regularization term, given the whole data set as its batch.
          sample_weight: Optional per-row weights for the loss (a weighted mean).
        """
    def describe(self) -> dict[str, typing.Any]:
        """
        Describe how the traced forward pass replays.
        
        Returns:
          The same dict as JITGraph.describe: "path" ("fused" or "ops"), "reason",
          "steps" and "steps_by_ops".
        """
    def get_parameters(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Return the model's parameters as one flat float64 vector.
        
        Returns:
          The parameters in the model's order, each flattened in row-major order; a
          tensor the model lists twice (a layer it uses twice) is one variable, at its
          first place.
        """
    def loss_and_gradient(self, params: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[float, numpy.typing.NDArray[numpy.float64]]:
        """
        Set the parameters from a flat vector and evaluate the loss and its gradient.
        
        Args:
          params: Flat parameter vector in the order of get_parameters.
        
        Returns:
          Tuple of the loss (with penalty) and the flat float64 gradient.
        """
    @property
    def size(self) -> int:
        """
        Number of values in the flat parameter vector.
        """
class IndexedDataLoader(DataLoader):
    """
    Mini-batch iterator that serves chosen rows of dense matrices in a given order.
    """
    def __init__(self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], y: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"], batch_size: typing.SupportsInt | typing.SupportsIndex, sample_weight: typing.Annotated[numpy.typing.ArrayLike, numpy.float32, "[m, n]"] | None = None) -> None:
        """
        Create a loader that serves every row in order until rows are selected.
        
        Args:
          X: Feature matrix with samples in rows.
          y: Target matrix with matching row count.
          batch_size: Number of samples per batch.
          sample_weight: Optional per-row weights for the loss (a weighted mean).
        """
    def select(self, rows: typing.Annotated[numpy.typing.ArrayLike, numpy.int64]) -> None:
        """
        Serve the given rows, in this order, from the start of a new epoch.
        
        Args:
          rows: One-dimensional integer array of row indices; repeats are allowed.
        
        Notes:
          The selection is kept for the loader's lifetime and batches gather its rows
          as they are served, so a new selection every epoch allocates nothing once the
          longest has been seen; reset rewinds to the start of the current selection.
        """
class SideBySideTrainer:
    """
    Many traced training graphs trained one epoch at a time, side by side.
    """
    def __init__(self, graphs: collections.abc.Sequence[JITGraph]) -> None:
        """
        Create a group of traced graphs to train together.
        
        Args:
          graphs: Traced JITGraph objects, each with its own model, optimizer and loaders.
        
        Notes:
          Each member trains exactly as its own fast_loop would, so a network trained in
          a group is bit for bit the one trained alone. The members are shared out to the
          allowed threads (see tarvok.set_num_threads), one thread per member at a time.
        """
    def __len__(self) -> int:
        ...
    def raise_failure(self, member: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Raise the failure a member met in the last train_epoch, if any.
        
        Args:
          member: The member's position in the group.
        """
    def train_epoch(self, parts: list[list[tuple[DataLoader, numpy.ndarray | None]]], *, keep_failures: bool = False) -> list[list[tuple[float, int]]]:
        """
        Train every member on its parts of one epoch.
        
        Args:
          parts: One list per member of (loader, rows) pairs, trained in order: rows is
            None to train the loader from where it stands, or an array of row indices that
            an IndexedDataLoader selects first. An empty list leaves the member alone.
          keep_failures: Whether a member's failure is kept for raise_failure instead of
            raised, so that the other members' results still come back.
        
        Returns:
          One list per member of (total loss, batch count) pairs, one per part, as
          JITGraph.fast_loop returns them; empty for a member that failed.
        
        Notes:
          Runs natively with the GIL released. A loader may serve one member only. When
          a member fails, the others still finish the epoch; then the first failure is
          raised, unless keep_failures. Ctrl-C is raised either way.
        """
class StochasticEpochs:
    """
    The epochs of an estimator's stochastic fit after its first, run natively.
    """
    @staticmethod
    def run_in_lockstep(groups: collections.abc.Sequence[collections.abc.Sequence[StochasticEpochs]], epochs: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
        """
        Run groups of fits in lockstep: each group's members share their batches.
        
        Args:
          groups: Lists of StochasticEpochs objects. The members of one group read the
            same rows in the same order: one loader, one order, one generator state, the
            same parts, shuffle and full_batch. No two members share a graph or a model,
            and no two groups share a loader.
          epochs: The most epochs each group runs in this call; 0 runs every group to
            its end.
        
        Notes:
          Runs natively with the GIL released; the groups are shared out to the allowed
          threads (see tarvok.set_num_threads), each on one thread. A group draws each
          epoch's order once and selects each part's rows from its loader once; small
          members then train each batch in turn (the batch copied from the loader
          once), larger ones each part in turn, and each member runs exactly as its own
          run would.
          A member that stops leaves the group at the end of its epoch; one that fails
          keeps its failure (see raise_failure) and leaves at once, and the others go
          on. Members that have left stay out of later calls, so a group can be run a
          few epochs at a time as it is. Ctrl-C stops the group on the calling thread
          at its next batch and the others at the end of their epoch, and raises
          KeyboardInterrupt.
        """
    @staticmethod
    def run_side_by_side(members: collections.abc.Sequence[StochasticEpochs]) -> None:
        """
        Run many fits' epochs to their ends, side by side.
        
        Args:
          members: StochasticEpochs objects, none sharing a graph, a loader or a model.
        
        Notes:
          Runs natively with the GIL released; the members are shared out to the
          allowed threads (see tarvok.set_num_threads), each on one thread, and each runs
          exactly as its own run would. A member that fails keeps its failure (see
          raise_failure) and the others go on; Ctrl-C stops every member at the end of
          its epoch and raises KeyboardInterrupt.
        """
    def __init__(self, graph: JITGraph, loader: IndexedDataLoader, order: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], parts: collections.abc.Sequence[tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]], *, shuffle: bool, full_batch: bool, rng_key: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32], rng_position: typing.SupportsInt | typing.SupportsIndex, tol: typing.SupportsFloat | typing.SupportsIndex, n_iter_no_change: typing.SupportsInt | typing.SupportsIndex, max_iter: typing.SupportsInt | typing.SupportsIndex, schedule: str, learning_rate_init: typing.SupportsFloat | typing.SupportsIndex, power_t: typing.SupportsFloat | typing.SupportsIndex, n_iter: typing.SupportsInt | typing.SupportsIndex, t: typing.SupportsInt | typing.SupportsIndex, best_loss: typing.SupportsFloat | typing.SupportsIndex, no_improvement_count: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Continue a stochastic fit natively from the end of an epoch.
        
        Args:
          graph: The fit's traced JITGraph (its model, optimizer and loss).
          loader: An IndexedDataLoader holding the fit's rows; kept alive by this object.
          order: The rows' order the last epoch drew; each epoch shuffles it again.
          parts: (first, last) ranges of positions in the order, trained one after the
            other each epoch, as loaders of their own would be.
          shuffle: Whether each epoch draws a new order.
          full_batch: Whether an epoch is one batch of every row, served in their own
            order (the order is still drawn).
          rng_key: The 624 words of the fit's MT19937 state (RandomState.get_state).
          rng_position: That state's position.
          tol: Improvement below which an epoch counts as not improving.
          n_iter_no_change: Epochs without improvement tolerated.
          max_iter: The epoch at which the fit ends, at least 1.
          schedule: "constant", "invscaling" or "adaptive": how the step changes.
          learning_rate_init: The first step size (for "invscaling").
          power_t: The exponent of "invscaling".
          n_iter: Epochs run so far, at least 0 and below max_iter.
          t: Rows trained on so far.
          best_loss: The lowest epoch loss so far.
          no_improvement_count: Epochs in a row without improvement so far.
        
        Notes:
          Each epoch is booked as the estimators book one in Python, in the same double
          arithmetic, so the fit ends bit for bit the same.
        """
    def raise_failure(self) -> None:
        """
        Raise the failure this member met in run_side_by_side or run_in_lockstep, if any.
        """
    def run(self) -> None:
        """
        Run epochs until a stopping rule ends the fit.
        
        Notes:
          Runs natively with the GIL released. An interrupted run keeps the epochs it
          completed (Ctrl-C raises KeyboardInterrupt).
        """
    @property
    def best_loss(self) -> float:
        """
        The lowest epoch loss so far.
        """
    @property
    def losses(self) -> list[float]:
        """
        The loss of every epoch run here, in order.
        """
    @property
    def n_iter(self) -> int:
        """
        Epochs run so far, those before this object included.
        """
    @property
    def no_improvement_count(self) -> int:
        """
        Epochs in a row without improvement.
        """
    @property
    def order(self) -> numpy.typing.NDArray[numpy.int64]:
        """
        The rows' order the last epoch drew; the next epoch shuffles it again.
        """
    @property
    def rng_key(self) -> numpy.typing.NDArray[numpy.uint32]:
        """
        The 624 words of the generator's state now.
        """
    @property
    def rng_position(self) -> int:
        """
        The generator state's position now.
        """
    @property
    def running(self) -> bool:
        """
        Whether no stopping rule has ended the fit yet.
        """
    @property
    def stopped(self) -> str:
        """
        Why the fit ended: "no_improvement", "max_iter", or "" while running.
        """
    @property
    def t(self) -> int:
        """
        Rows trained on so far.
        """
class AddLayer(Layer):
    """
    Elementwise sum of two tensors of the same shape, as in a residual connection.
    """
    def __call__(self, arg0: Tape, arg1: Tensor, arg2: Tensor, /) -> Tensor:  # type: ignore[override]
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create an add layer.
        """
    def forward(self, arg0: Tape, arg1: Tensor, arg2: Tensor, /) -> Tensor:  # type: ignore[override]
        """
        Add two tensors of the same shape elementwise and record the tape op.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          a: First input tensor.
          b: Second input tensor, of the same shape as a.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class ConcatLayer(Layer):
    """
    Column concatenation of two tensors with the same number of rows.
    """
    def __call__(self, arg0: Tape, arg1: Tensor, arg2: Tensor, /) -> Tensor:  # type: ignore[override]
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create a concatenation layer.
        """
    def forward(self, arg0: Tape, arg1: Tensor, arg2: Tensor, /) -> Tensor:  # type: ignore[override]
        """
        Concatenate two tensors column-wise, a's columns first, and record the tape op.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          a: Input tensor whose columns come first.
          b: Input tensor with as many rows as a, whose columns follow.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class EpochBook:
    """
    The end-of-epoch rules of an estimator's stochastic fit, with its counters.
    """
    class Outcome:
        """
        What booking one epoch decided.
        """
        @property
        def improved(self) -> bool:
            """
            Whether the watched value beat the best by more than tol, which starts the
            count of epochs without improvement over.
            """
        @property
        def learning_rate(self) -> float:
            """
            The step for the next epoch, as the optimizer holds it.
            """
        @property
        def loss(self) -> float:
            """
            The epoch's loss.
            """
        @property
        def new_best(self) -> bool:
            """
            Whether the watched value is the best so far.
            """
        @property
        def patience(self) -> str:
            """
            What the no-improvement rule did: "" while the epochs without improvement are
            within n_iter_no_change, else "stop", "step_too_small" (the adaptive step is at
            its floor of 1e-6, so the fit stops) or "step_divided" (the adaptive step was
            divided by 5 and the count starts over).
            """
        @property
        def stopped(self) -> str:
            """
            Why the fit ends here: "no_improvement", "max_iter", or "" to go on.
            """
    def __init__(self, rows: typing.SupportsInt | typing.SupportsIndex, *, tol: typing.SupportsFloat | typing.SupportsIndex, n_iter_no_change: typing.SupportsInt | typing.SupportsIndex, max_iter: typing.SupportsInt | typing.SupportsIndex, schedule: str, learning_rate_init: typing.SupportsFloat | typing.SupportsIndex, power_t: typing.SupportsFloat | typing.SupportsIndex, watch: str, n_iter: typing.SupportsInt | typing.SupportsIndex, t: typing.SupportsInt | typing.SupportsIndex, best: typing.SupportsFloat | typing.SupportsIndex, no_improvement_count: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Start booking a stochastic fit's epochs from where the fit stands.
        
        Args:
          rows: The rows an epoch trains on, at least 1.
          tol: Improvement below which an epoch counts as not improving.
          n_iter_no_change: Epochs without improvement tolerated.
          max_iter: The epoch at which the fit ends.
          schedule: "constant", "invscaling" or "adaptive": how the step changes.
          learning_rate_init: The first step size (for "invscaling").
          power_t: The exponent of "invscaling".
          watch: "training_loss" (lower is better) or "validation_score" (higher is
            better): what an epoch is judged by.
          n_iter: Epochs run so far.
          t: Rows trained on so far.
          best: The best watched value so far.
          no_improvement_count: Epochs in a row without improvement so far.
        
        Notes:
          The native epochs (StochasticEpochs) book through the same rules, in the same
          double arithmetic, so a fit booked here ends bit for bit as one run natively.
        """
    def book(self, accumulated_loss: typing.SupportsFloat | typing.SupportsIndex, learning_rate: typing.SupportsFloat | typing.SupportsIndex) -> EpochBook.Outcome:
        """
        Count an epoch and judge it by its loss, as the native epochs do.
        
        Args:
          accumulated_loss: The sum over the epoch's batches of loss x rows.
          learning_rate: The optimizer's step now.
        
        Returns:
          An EpochBook.Outcome.
        """
    def count(self, accumulated_loss: typing.SupportsFloat | typing.SupportsIndex) -> float:
        """
        Count an epoch: its number, the rows trained on and its loss.
        
        Args:
          accumulated_loss: The sum over the epoch's batches of loss x rows.
        
        Returns:
          The epoch's loss: accumulated_loss over the rows.
        
        Notes:
          Raises RuntimeError while the last epoch counted waits for judge.
        """
    def judge(self, value: typing.SupportsFloat | typing.SupportsIndex, learning_rate: typing.SupportsFloat | typing.SupportsIndex) -> EpochBook.Outcome:
        """
        Judge the epoch just counted: the stopping rules and the step schedule.
        
        Args:
          value: What the epoch is judged by: its loss, or its validation score.
          learning_rate: The optimizer's step now.
        
        Returns:
          An EpochBook.Outcome.
        
        Notes:
          Raises RuntimeError when no epoch waits for a judgement (see count).
        """
    @property
    def best(self) -> float:
        """
        The best watched value so far.
        """
    @property
    def losses(self) -> list[float]:
        """
        The loss of every epoch counted here, in order.
        """
    @property
    def n_iter(self) -> int:
        """
        Epochs counted so far, those before this object included.
        """
    @property
    def no_improvement_count(self) -> int:
        """
        Epochs in a row without improvement.
        """
    @property
    def rows(self) -> int:
        """
        The rows an epoch trains on.
        """
    @property
    def t(self) -> int:
        """
        Rows trained on so far.
        """
class DropoutLayer(Layer):
    """
    Inverted dropout: zeroes each value with probability p in training steps.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, p: typing.SupportsFloat | typing.SupportsIndex = 0.5, seed: typing.SupportsInt | typing.SupportsIndex | None = None) -> None:
        """
        Create a dropout layer.
        
        Args:
          p: Probability of zeroing each value, in [0, 1]. Kept values are scaled by
            1 / (1 - p), so that evaluating needs no rescaling.
          seed: Seed of a random generator of the layer's own for its masks, so that
            models trained at once on several threads each draw their own sequence;
            None (the default) draws from the engine random generator, which set_seed
            seeds.
        
        Raises:
          ValueError: if p is not in [0, 1] or seed not in [0, 2**32 - 1].
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply dropout to the incoming activation tensor and record the tape op.
        
        In a training step each value is zeroed with probability p, from a fresh mask
        drawn from the engine random generator every step (so set_seed repeats a run,
        whatever the thread count); when the runtime evaluates (predict, evaluate,
        validation, a tape that does not train) the values pass through unchanged.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    @property
    def p(self) -> float:
        """
        Probability of zeroing each value.
        """
class BatchNormLayer(Layer):
    """
    Batch normalisation: normalises each column, then scales and shifts it.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, features: typing.SupportsInt | typing.SupportsIndex, momentum: typing.SupportsFloat | typing.SupportsIndex = 0.10000000149011612, epsilon: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-06) -> None:
        """
        Create a batch normalisation layer.
        
        Its parameters are the scale (initially 1) and the shift (initially 0), one of
        each per column, in that order; the running mean (initially 0) and running
        variance (initially 1) are saved with the weights but never trained.
        
        Args:
          features: Number of input columns, at least 1.
          momentum: Weight of each training batch in the running statistics, in [0, 1]:
            running = (1 - momentum) * running + momentum * batch.
          epsilon: Positive number added to each variance before its square root.
        
        Raises:
          ValueError: if features is below 1, momentum is not in [0, 1] or epsilon is not
            a positive finite number.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Normalise each column of the incoming activation tensor and record the tape op.
        
        In a training step each column is normalised by the batch's mean and biased
        variance, and the running statistics move towards the batch's (the running
        variance towards the unbiased variance); a training batch needs at least 2 rows.
        When the runtime evaluates (predict, evaluate, validation, a tape that does not
        train) the running statistics are used and left unchanged. Either way the result
        is multiplied by the scale and the shift is added.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor with `features` columns.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    @property
    def epsilon(self) -> float:
        """
        Number added to each variance before its square root.
        """
    @property
    def features(self) -> int:
        """
        Number of columns normalised.
        """
    @property
    def momentum(self) -> float:
        """
        Weight of each training batch in the running statistics.
        """
    @property
    def running_mean(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]:
        """
        Copy of the running mean as a float32 NumPy ndarray of shape (1, features).
        """
    @property
    def running_var(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float32], "[m, n]"]:
        """
        Copy of the running variance as a float32 NumPy ndarray of shape (1, features).
        """
class LayerNormLayer(Layer):
    """
    Layer normalisation: normalises each row over its columns, then scales and shifts it.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, features: typing.SupportsInt | typing.SupportsIndex, epsilon: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-06) -> None:
        """
        Create a layer normalisation layer.
        
        Its parameters are the scale (initially 1) and the shift (initially 0), one of
        each per column, in that order.
        
        Args:
          features: Number of input columns, at least 1.
          epsilon: Positive number added to each variance before its square root.
        
        Raises:
          ValueError: if features is below 1 or epsilon is not a positive finite number.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Normalise each row of the incoming activation tensor and record the tape op.
        
        Each row is normalised by the mean and biased variance of its values, the same
        way in training steps and when the runtime evaluates, then multiplied by the
        scale and the shift is added.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor with `features` columns.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
    @property
    def epsilon(self) -> float:
        """
        Number added to each variance before its square root.
        """
    @property
    def features(self) -> int:
        """
        Number of columns each row is normalised over.
        """
class HuberLoss(Loss):
    """
    Huber loss for regression: quadratic for small errors, linear for large ones,
    averaged over every element.
    """
    def __init__(self, delta: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> None:
        """
        Create a Huber loss object.
        
        Args:
          delta: Positive error size at which the loss turns from quadratic to linear:
            an error x costs x * x / 2 within delta and delta * (abs(x) - delta / 2) beyond.
        """
class LearningRateSchedule:
    """
    Base class for learning-rate schedules.
    """
    def rate(self, step: typing.SupportsInt | typing.SupportsIndex, base_rate: typing.SupportsFloat | typing.SupportsIndex) -> float:
        """
        Return the learning rate of a step.
        
        Args:
          step: Optimizer steps taken before this one, at least 0 (the first is 0).
          base_rate: The optimizer's learning_rate, taken as a 32-bit float.
        
        Returns:
          The rate a JITGraph with this schedule steps by at that step: computed in
          double precision and rounded to a 32-bit float.
        """
class ConstantSchedule(LearningRateSchedule):
    """
    Learning-rate schedule that keeps the base rate at every step.
    """
    def __init__(self) -> None:
        """
        Create a constant schedule.
        """
class StepSchedule(LearningRateSchedule):
    """
    Learning-rate schedule that multiplies the rate by gamma every step_size steps.
    """
    def __init__(self, step_size: typing.SupportsInt | typing.SupportsIndex, gamma: typing.SupportsFloat | typing.SupportsIndex = 0.1) -> None:
        """
        Create a step decay schedule: base_rate * gamma ** (step // step_size).
        
        Args:
          step_size: Steps between two decays, at least 1.
          gamma: Factor of each decay, in (0, 1].
        """
    @property
    def gamma(self) -> float:
        """
        Factor of each decay.
        """
    @property
    def step_size(self) -> int:
        """
        Steps between two decays.
        """
class CosineSchedule(LearningRateSchedule):
    """
    Learning-rate schedule with a linear warm-up and a cosine decay.
    """
    def __init__(self, total_steps: typing.SupportsInt | typing.SupportsIndex, warmup_steps: typing.SupportsInt | typing.SupportsIndex = 0, min_rate: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Create a cosine schedule.
        
        The rate rises linearly from 0 to the base rate over the first warmup_steps
        steps, then follows half a cosine from the base rate down to min_rate, which
        it reaches at step total_steps and keeps from there on.
        
        Args:
          total_steps: Step at which the decay ends, at least 1.
          warmup_steps: Steps of linear warm-up, in [0, total_steps).
          min_rate: Rate at the end of the decay, at least 0.
        """
    @property
    def min_rate(self) -> float:
        """
        Rate at the end of the decay.
        """
    @property
    def total_steps(self) -> int:
        """
        Step at which the decay ends.
        """
    @property
    def warmup_steps(self) -> int:
        """
        Steps of linear warm-up.
        """
class OneCycleSchedule(LearningRateSchedule):
    """
    One-cycle learning-rate schedule: up to the base rate, then down, on cosines.
    """
    def __init__(self, total_steps: typing.SupportsInt | typing.SupportsIndex, pct_start: typing.SupportsFloat | typing.SupportsIndex = 0.3, div_factor: typing.SupportsFloat | typing.SupportsIndex = 25.0, final_div_factor: typing.SupportsFloat | typing.SupportsIndex = 10000.0) -> None:
        """
        Create a one-cycle schedule whose peak is the base rate.
        
        The rate rises from base_rate / div_factor to the base rate over the first
        pct_start of total_steps, then falls to base_rate / div_factor /
        final_div_factor at the last step, and keeps that rate after it.
        
        Args:
          total_steps: Steps of the cycle, at least 1.
          pct_start: Share of the cycle spent rising, in [0, 1].
          div_factor: Base rate over the starting rate, above 0.
          final_div_factor: Starting rate over the final rate, above 0.
        """
    @property
    def div_factor(self) -> float:
        """
        Base rate over the starting rate.
        """
    @property
    def final_div_factor(self) -> float:
        """
        Starting rate over the final rate.
        """
    @property
    def pct_start(self) -> float:
        """
        Share of the cycle spent rising.
        """
    @property
    def total_steps(self) -> int:
        """
        Steps of the cycle.
        """
class AdamW(Adam):
    """
    Adam optimizer with decoupled weight decay.
    """
    def __init__(self, learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.0010000000474974513, beta1: typing.SupportsFloat | typing.SupportsIndex = 0.8999999761581421, beta2: typing.SupportsFloat | typing.SupportsIndex = 0.9990000128746033, epsilon: typing.SupportsFloat | typing.SupportsIndex = 9.99999993922529e-09, weight_decay: typing.SupportsFloat | typing.SupportsIndex = 0.009999999776482582) -> None:
        """
        Create an AdamW optimizer.
        
        Each step first multiplies every parameter it updates by
        1 - learning_rate * weight_decay, then takes Adam's step from the result.
        
        Args:
          learning_rate: Step size used for updates, at least 0.
          beta1: Decay of the first-moment estimate, in [0, 1).
          beta2: Decay of the second-moment estimate, in [0, 1).
          epsilon: Added to the root of the bias-corrected second moment, above 0.
          weight_decay: Decoupled weight decay coefficient, at least 0.
        """
class GELULayer(Layer):
    """
    Elementwise Gaussian error linear unit activation layer (the exact erf form).
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create a GELU layer.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply GELU to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class SiLULayer(Layer):
    """
    Elementwise sigmoid linear unit activation layer, x * sigmoid(x).
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self) -> None:
        """
        Create a SiLU layer.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Apply SiLU to the incoming activation tensor.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        """
class EmbeddingLayer(Layer):
    """
    Embedding of category codes: each code is looked up in one trained table.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, categories: typing.SupportsInt | typing.SupportsIndex, dim: typing.SupportsInt | typing.SupportsIndex, columns: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | None = None) -> None:
        """
        Create an embedding layer.
        
        Args:
          categories: Number of categories, the rows of the table; the codes are the
            integers 0 to categories - 1.
          dim: Number of values each code is embedded into, the columns of the table.
          columns: Input columns holding codes, one per embedded feature, in the order
            their embeddings are written; None (the default) embeds every column. A
            model whose input also holds numbers embeds the codes with this layer and
            the numeric columns with another layer given their columns (or passes them
            through a DenseLayer), and joins the results with ConcatLayer.
        
        Raises:
          ValueError: if categories or dim is below 1, or columns is empty or lists a
            negative or repeated column.
        
        Notes:
          The table is drawn from the standard normal distribution with the engine
          random generator (seeded by set_seed), as torch.nn.Embedding initialises its
          weights.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Look up the codes of the incoming tensor and record the tape op.
        
        The codes are integers held in float32 values. Feature j (the j-th listed
        column, or column j) writes output columns j * dim to (j + 1) * dim - 1, the
        table row of its code; the output has dim columns per feature. The table's
        gradient adds up the output gradient's rows for each code, rows in order. The
        codes take no gradient: an input that requires one receives nothing from this
        layer.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input tensor holding category codes in the embedded columns.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        
        Raises:
          ValueError: if an embedded value is not a code (a fraction, a negative or too
            large number, NaN or an infinity); the message names the value, its row and
            its column. Every runtime refuses it the same way before reading the table
            for it: training steps, predict and InferenceGraph alike.
          RuntimeError: if the input lacks a listed column.
        """
    @property
    def categories(self) -> int:
        """
        Number of categories, the rows of the table.
        """
    @property
    def columns(self) -> list[int] | None:
        """
        Input columns holding codes, or None when every column does.
        """
    @property
    def dim(self) -> int:
        """
        Number of values each code is embedded into.
        """
class PeriodicEmbeddingLayer(Layer):
    """
    Periodic embedding of numeric features: cosines and sines of trained frequencies.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, features: typing.SupportsInt | typing.SupportsIndex, frequencies: typing.SupportsInt | typing.SupportsIndex, sigma: typing.SupportsFloat | typing.SupportsIndex, columns: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | None = None) -> None:
        """
        Create a periodic embedding layer.
        
        Args:
          features: Number of numeric features embedded.
          frequencies: Number of trained coefficients per feature.
          sigma: Standard deviation of the coefficients' initial distribution, the
            normal N(0, sigma^2), drawn with the engine random generator; positive.
          columns: Input columns read, one per feature, in the order their embeddings
            are written; None (the default) reads an input of exactly `features`
            columns.
        
        Raises:
          ValueError: if features or frequencies is below 1, sigma is not positive and
            finite, or columns is empty, lists a negative or repeated column or does not
            list one column per feature.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Embed each feature of the incoming tensor and record the tape op.
        
        Feature j, with value x and coefficients c_1 to c_k (k = frequencies), writes
        2k output columns from column 2k * j on: cos(2 pi c_1 x) to cos(2 pi c_k x),
        then sin(2 pi c_1 x) to sin(2 pi c_k x). The output has 2k columns per feature.
        Gradients flow into the coefficients and, when it requires one, the input.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        
        Raises:
          RuntimeError: if the input lacks a listed column, or has another width than
            features when no columns were given.
        """
    @property
    def columns(self) -> list[int] | None:
        """
        Input columns read, or None when the input holds exactly the features.
        """
    @property
    def features(self) -> int:
        """
        Number of numeric features embedded.
        """
    @property
    def frequencies(self) -> int:
        """
        Number of trained coefficients per feature.
        """
    @property
    def sigma(self) -> float:
        """
        Standard deviation the coefficients were drawn with.
        """
class PiecewiseLinearEmbeddingLayer(Layer):
    """
    Piecewise-linear encoding of numeric features over fixed bins.
    """
    def __call__(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Alias for forward.
        """
    def __init__(self, bins: collections.abc.Iterable[typing.Any], columns: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex] | None = None) -> None:
        """
        Create a piecewise-linear embedding layer.
        
        Args:
          bins: The bin edges of each feature, one increasing 1-D array per feature (as
            tarvok.piecewise_linear_bins computes them from training data); a feature
            with T + 1 edges has T bins. Taken as float32, in which the edges must
            still increase strictly. The edges are not trained; save_weights keeps them
            with the weights (as the layer's state) and load_weights restores them.
          columns: Input columns read, one per feature, in the order their encodings
            are written; None (the default) reads an input of exactly one column per
            feature.
        
        Raises:
          ValueError: if bins is empty, a feature has fewer than 2 edges, an edge is not
            finite or does not exceed the one before, or columns is empty, lists a
            negative or repeated column or does not list one column per feature.
        """
    def forward(self: Layer, arg0: Tape, arg1: Tensor, /) -> Tensor:
        """
        Encode each feature of the incoming tensor and record the tape op.
        
        A feature with edges b_0 < b_1 < ... < b_T writes T output columns, after those
        of the features before it; the output has one column per bin. Bin t writes
        (x - b_(t-1)) / (b_t - b_(t-1)), clipped to 0 where x < b_(t-1) and to 1 where
        x >= b_t, except that a feature's first bin is not clipped below and its last
        bin not above: values outside the edges go on linearly there. Gradients flow
        into an input that requires one, through the components that are not clipped.
        
        Args:
          tape: Autograd tape that owns the output tensor.
          input: Input activation tensor.
        
        Returns:
          A Tensor owned by the tape, not the caller.
        
        Raises:
          RuntimeError: if the input lacks a listed column, or has another width than
            the number of features when no columns were given.
        """
    @property
    def bins(self) -> list[numpy.typing.NDArray[numpy.float32]]:
        """
        The bin edges of each feature, a float32 array per feature (a copy).
        """
    @property
    def columns(self) -> list[int] | None:
        """
        Input columns read, or None when the input holds exactly the features.
        """
class LockstepTrainer:
    """
    Many traced training graphs trained on the same batches, in lockstep.
    """
    def __init__(self, graphs: collections.abc.Sequence[JITGraph]) -> None:
        """
        Create a group of traced graphs that train on the same batches.
        
        Args:
          graphs: Traced JITGraph objects, each with its own model and optimizer, and
            all traced on batches of the loader they will train on (the same features,
            targets and sample weights, or lack of them).
        
        Notes:
          fast_loop takes each batch from the loader once and trains every graph on it
          in turn, exactly as each graph's own fast_loop over the same batches would, so
          every network ends bit for bit as trained alone. What the group shares is what
          depends on the rows only: the loader's copies and the caches the batch sits in.
        """
    def __len__(self) -> int:
        ...
    def fast_loop(self, dataloader: DataLoader) -> list[tuple[float, int]]:
        """
        Train every graph on the loader's remaining batches.
        
        Args:
          dataloader: The loader all graphs train on; reset it for each epoch.
        
        Returns:
          One (total loss, batch count) pair per graph, as JITGraph.fast_loop returns it.
        
        Notes:
          Runs natively with the GIL released, on the calling thread. When a graph
          fails, the others still finish the pass; then the first failure is raised.
          Ctrl-C is raised at once.
        """
def get_num_threads() -> int:
    """
    Threads a matrix product started on the calling thread may use.
    
    Returns:
      The smallest of the set_num_threads limit, the OpenMP runtime's thread count
      for the calling thread (OMP_NUM_THREADS, or one per core) and 16 per processor
      the process may run on.
    """
def set_num_threads(threads: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Limit the threads of the engine's parallel matrix products.
    
    The limit holds for every thread of the process; the calling thread's OpenMP
    thread count is set to it as well.
    
    Args:
      threads: Most threads one product may use, at least 1; a count above 16 per
        processor is taken as 16 per processor.
    """
def set_seed(seed: typing.SupportsInt | typing.SupportsIndex) -> None:
    """
    Seed the shared engine RNG.
    
    Args:
      seed: Seed value used for layer initialization and dataloader shuffling.
    """
