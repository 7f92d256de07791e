"""The Python surface of tarvok_core: names, order, bases, docstrings, argument rules."""

import re

import numpy as np
import pytest

import tarvok_core as tc

REGISTRATION_ORDER = [
    "set_seed",
    "Tensor",
    "Op",
    "Tape",
    "Layer",
    "Module",
    "DataLoader",
    "Loss",
    "MSELoss",
    "SoftmaxCrossEntropyLoss",
    "Regularizer",
    "L2Regularizer",
    "Optimizer",
    "SGD",
    "Adam",
    "DenseLayer",
    "ReLULayer",
    "LeakyReLULayer",
    "JITGraph",
    # Added later, after the original groups.
    "set_num_threads",
    "get_num_threads",
    "InferenceGraph",
    # The estimators' group, registered after the five core groups.
    "TanhLayer",
    "SigmoidLayer",
    "BinaryCrossEntropyLoss",
    "PoissonLoss",
    "SquaredErrorLoss",
    "WeightL2Regularizer",
    "MomentumSGD",
    "ScaledStepAdam",
    "FullBatchObjective",
    "IndexedDataLoader",
    "SideBySideTrainer",
    "StochasticEpochs",
    # The layers called with two inputs, after everything else.
    "AddLayer",
    "ConcatLayer",
    # The estimators' end-of-epoch rules, after everything else.
    "EpochBook",
    "DropoutLayer",
    "BatchNormLayer",
    "LayerNormLayer",
    # The robust regression loss, after everything else.
    "HuberLoss",
    # The learning-rate schedules, after everything else.
    "LearningRateSchedule",
    "ConstantSchedule",
    "StepSchedule",
    "CosineSchedule",
    "OneCycleSchedule",
    # Adam with decoupled weight decay, after everything else.
    "AdamW",
    # The self-gated activations, after everything else.
    "GELULayer",
    "SiLULayer",
    # The embeddings of tabular features, after everything else.
    "EmbeddingLayer",
    "PeriodicEmbeddingLayer",
    "PiecewiseLinearEmbeddingLayer",
    # Graphs trained on shared batches.
    "LockstepTrainer",
]

ENGINE_BASE = {
    "Tensor": None,
    "Op": None,
    "Tape": None,
    "Layer": None,
    "Module": "Layer",
    "DataLoader": None,
    "Loss": None,
    "MSELoss": "Loss",
    "SoftmaxCrossEntropyLoss": "Loss",
    "Regularizer": None,
    "L2Regularizer": "Regularizer",
    "Optimizer": None,
    "SGD": "Optimizer",
    "Adam": "Optimizer",
    "DenseLayer": "Layer",
    "ReLULayer": "Layer",
    "LeakyReLULayer": "Layer",
    "JITGraph": None,
    "TanhLayer": "Layer",
    "SigmoidLayer": "Layer",
    "BinaryCrossEntropyLoss": "Loss",
    "PoissonLoss": "Loss",
    "SquaredErrorLoss": "Loss",
    "WeightL2Regularizer": "Regularizer",
    "MomentumSGD": "Optimizer",
    "ScaledStepAdam": "Optimizer",
    "FullBatchObjective": None,
    "IndexedDataLoader": "DataLoader",
    "SideBySideTrainer": None,
    "StochasticEpochs": None,
    "AddLayer": "Layer",
    "ConcatLayer": "Layer",
    "EpochBook": None,
    "HuberLoss": "Loss",
    "LearningRateSchedule": None,
    "ConstantSchedule": "LearningRateSchedule",
    "StepSchedule": "LearningRateSchedule",
    "CosineSchedule": "LearningRateSchedule",
    "OneCycleSchedule": "LearningRateSchedule",
    "AdamW": "Adam",
    "GELULayer": "Layer",
    "SiLULayer": "Layer",
    "BatchNormLayer": "Layer",
    "LayerNormLayer": "Layer",
    "EmbeddingLayer": "Layer",
    "PeriodicEmbeddingLayer": "Layer",
    "PiecewiseLinearEmbeddingLayer": "Layer",
    "LockstepTrainer": None,
}

FORWARD_RETURNS = "\n\nReturns:\n  A Tensor owned by the tape, not the caller.\n"

CLASS_DOCS = {
    "Tensor": "\nDense value-and-gradient container exposed to Python as float32 NumPy arrays.\n"
    "\nThe data and grad properties are backed by Eigen row-major storage and map to\n"
    "NumPy ndarray objects with dtype float32.\n",
    "Op": "\nBase class for custom differentiable primitives.\n\n"
    "Python users can subclass Op to define custom forward and backward passes.\n",
    "Tape": "\nArena allocator and replay log for autograd tensors and ops.\n\n"
    "Allocated tensors are owned by the tape and reused across replayed batches.\n",
    "Layer": "\nAbstract building block for differentiable model components.\n",
    "DenseLayer": "\nFully connected affine layer.\n",
    "ReLULayer": "\nElementwise rectified linear activation layer.\n",
    "LeakyReLULayer": "\nElementwise leaky rectified linear activation layer.\n",
    "TanhLayer": "\nElementwise hyperbolic tangent activation layer.\n",
    "SigmoidLayer": "\nElementwise logistic sigmoid activation layer.\n",
    "GELULayer": (
        "\nElementwise Gaussian error linear unit activation layer (the exact erf form).\n"
    ),
    "SiLULayer": "\nElementwise sigmoid linear unit activation layer, x * sigmoid(x).\n",
    "Module": "\nComposite layer with parameter collection and weight persistence helpers.\n",
    "DataLoader": "\nMini-batch iterator over dense feature and target matrices.\n",
    "JITGraph": "\nJIT training loop that traces one batch and replays it efficiently.\n",
    "AddLayer": (
        "\nElementwise sum of two tensors of the same shape, as in a residual connection.\n"
    ),
    "ConcatLayer": "\nColumn concatenation of two tensors with the same number of rows.\n",
    "AdamW": "\nAdam optimizer with decoupled weight decay.\n",
    "SquaredErrorLoss": (
        "\nHalf the squared error averaged over samples and outputs, seeding the gradient\n"
        "of its per-sample sum over outputs (scikit-learn's scaling).\n"
    ),
}

PROPERTY_DOCS = {
    ("Tensor", "data"): "\nForward value as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    ("Tensor", "grad"): "\nGradient buffer as a float32 NumPy ndarray with row-major layout.\n\n"
    "Returns:\n  A view-compatible ndarray backed by Eigen storage.\n",
    ("Tensor", "requires_grad"): "\nWhether the tensor participates in gradient recording.\n",
    ("Tape", "record_ops"): "Whether ops are recorded for replay.",
    ("Optimizer", "learning_rate"): "\nStep size of the next update; may be changed between steps "
    "without re-tracing.\n",
    ("Optimizer", "max_grad_norm"): "\nLimit on the global 2-norm of the gradients, or None (the "
    "default) for none.\n\nBefore each update, the gradients of the parameters the optimizer "
    "steps (a\ntensor the model uses twice counted once) are multiplied by\n"
    "min(1, max_grad_norm / (norm + 1e-6)), where norm is their total 2-norm, as\n"
    "torch.nn.utils.clip_grad_norm_ does. May be changed between steps without\n"
    "re-tracing; a value that is not a positive finite number raises ValueError.\n",
}

# None: the method has no docstring of its own, only the signature.
METHOD_DOCS = {
    (None, "set_seed"): "\nSeed the shared engine RNG.\n\nArgs:\n"
    "  seed: Seed value used for layer initialization and dataloader "
    "shuffling.\n",
    ("Tensor", "__repr__"): "Return a compact debugging representation.",
    ("Op", "__init__"): None,
    ("Op", "forward"): "\nExecute the forward pass for the primitive.\n",
    ("Op", "backward"): "\nExecute the backward pass for the primitive.\n",
    ("Tape", "__init__"): "\nCreate a tape that optionally records ops for replay.\n\nArgs:\n"
    "  record_ops: Whether to store ops for backward replay.\n",
    ("Tape", "alloc_tensor"): "\nAllocate a tensor from tape-owned storage.\n\nArgs:\n"
    "  rows: Number of rows.\n  cols: Number of columns.\n"
    "  requires_grad: Whether the tensor participates in autograd." + FORWARD_RETURNS,
    ("Tape", "push_tensor"): "\nCopy a dense matrix into tape-owned storage.\n\nArgs:\n"
    "  data: Input matrix to materialize as a tensor.\n"
    "  requires_grad: Whether the resulting tensor requires gradients." + FORWARD_RETURNS,
    ("Tape", "record_op"): "\nAppend a differentiable primitive to the replay log.\n",
    ("Tape", "backward"): "\nReplay the recorded backward pass.\n",
    ("Tape", "reset"): "\nClear recorded ops and rewind arena allocation.\n",
    ("Layer", "parameters"): "Return mutable parameter tensors owned by the layer.",
    ("Layer", "forward"): "\nRun the layer on tape-owned input storage.\n\nArgs:\n"
    "  tape: Autograd tape that owns intermediate tensors.\n"
    "  input: Input tensor to transform." + FORWARD_RETURNS,
    ("Layer", "__call__"): "Alias for forward.",
    ("DenseLayer", "__init__"): "\nCreate a dense layer.\n\nArgs:\n"
    "  input_dim: Number of input features.\n"
    "  output_dim: Number of output features.\n",
    ("DenseLayer", "forward"): "\nApply the affine transform and record the corresponding "
    "tape ops.\n\nArgs:\n"
    "  tape: Autograd tape that owns intermediate tensors.\n"
    "  input: Input activation tensor." + FORWARD_RETURNS,
    ("DenseLayer", "__call__"): "Alias for forward.",
    ("DenseLayer", "get_weights"): "\nReturn the current weight matrix as a float32 NumPy "
    "ndarray.\n",
    ("DenseLayer", "get_bias"): "\nReturn the current bias matrix as a float32 NumPy ndarray.\n",
    ("ReLULayer", "__init__"): "Create a ReLU layer.",
    ("ReLULayer", "forward"): "\nApply ReLU to the incoming activation tensor.\n\nArgs:\n"
    "  tape: Autograd tape that owns the output tensor.\n"
    "  input: Input activation tensor." + FORWARD_RETURNS,
    ("ReLULayer", "__call__"): "Alias for forward.",
    ("LeakyReLULayer", "__init__"): "\nCreate a leaky ReLU layer.\n\nArgs:\n"
    "  alpha: Slope applied to negative activations.\n",
    ("LeakyReLULayer", "forward"): "\nApply leaky ReLU to the incoming activation tensor.\n\n"
    "Args:\n  tape: Autograd tape that owns the output tensor.\n"
    "  input: Input activation tensor." + FORWARD_RETURNS,
    ("LeakyReLULayer", "__call__"): None,
    ("Module", "__init__"): "Create an empty module container.",
    ("Module", "forward"): "Run the model's forward pass.",
    ("Module", "__call__"): "Alias for forward.",
    ("Module", "predict"): "\nRun inference without recording autograd operations.\n\nArgs:\n"
    "  X: Input matrix. Eigen row-major float32 storage is exposed as a NumPy ndarray.\n\n"
    "Returns:\n  A float32 NumPy ndarray containing predictions.\n",
    ("Module", "parameters"): "Return mutable parameter tensors owned by child modules.",
    ("Module", "save_weights"): "\nSerialize model parameters to a binary .tvk file in native "
    "C++ code.\n\nArgs:\n  filepath: Destination path for the serialized weights.\n\n"
    "Notes:\n  The serialization work executes in C++ with the GIL released.\n",
    ("Module", "load_weights"): "\nLoad model parameters from a binary .tvk file in native C++ "
    "code.\n\nArgs:\n  filepath: Source path for the serialized weights.\n\n"
    "Notes:\n  The deserialization work executes in C++ with the GIL released.\n",
    ("Module", "add_module"): "\nRegister a child layer and retain shared ownership.\n\nArgs:\n"
    "  layer: Layer to append to the module hierarchy.\n\nReturns:\n"
    "  The same layer object for fluent model construction.\n",
    ("DataLoader", "__init__"): "\nCreate a mini-batch loader from in-memory matrices.\n\nArgs:\n"
    "  X: Feature matrix with samples in rows.\n  y: Target matrix with matching row count.\n"
    "  batch_size: Number of samples per batch.\n"
    "  shuffle: Whether to shuffle rows at epoch boundaries.\n"
    "  drop_last: Whether to drop the final partial batch.\n",
    ("DataLoader", "reset"): "Reset iteration and reshuffle if enabled.",
    ("JITGraph", "__init__"): "\nCreate a compiled training graph.\n\nArgs:\n"
    "  model: Differentiable network to optimize.\n"
    "  optimizer: Update rule applied after each batch.\n"
    "  loss_fn: Loss function used for supervision.\n"
    "  regularizer: Optional regularization term.\n",
    ("JITGraph", "trace_batch"): "\nTrace one batch, record the tape, and perform the first "
    "update.\n\nArgs:\n  dataloader: Batch source used for tracing.\n\nReturns:\n"
    "  Loss value for the traced batch.\n",
    ("JITGraph", "fast_loop"): "\nReplay the traced graph for the remaining batches in an "
    "epoch.\n\nArgs:\n  dataloader: Batch source to consume.\n\nReturns:\n"
    "  Tuple of total loss and number of processed batches.\n",
    ("JITGraph", "evaluate"): "\nEvaluate the traced graph without parameter updates.\n\n"
    "Args:\n  dataloader: Batch source to consume.\n\nReturns:\n"
    "  Average loss over the available batches.\n",
    ("JITGraph", "fast_fit"): "\nTrain for multiple epochs with optional validation and early "
    "stopping.\n\nArgs:\n  dataloader: Training batch source.\n"
    "  val_dataloader: Optional validation batch source.\n"
    "  epochs: Number of epochs to run.\n"
    "  tol: Minimum improvement required to reset the early-stopping window.\n"
    "  n_iter_no_change: Number of epochs without improvement before stop.\n"
    "  verbose: Whether to print progress updates.\n\nNotes:\n"
    "  The traced training loop and validation pass execute natively in C++ with\n"
    "  the GIL released.\n",
    (None, "set_num_threads"): "\nLimit the threads of the engine's parallel matrix products.\n\n"
    "The limit holds for every thread of the process; the calling thread's OpenMP\n"
    "thread count is set to it as well.\n\nArgs:\n"
    "  threads: Most threads one product may use, at least 1; a count above 16 per\n"
    "    processor is taken as 16 per processor.\n",
    (None, "get_num_threads"): "\nThreads a matrix product started on the calling thread may "
    "use.\n\nReturns:\n  The smallest of the set_num_threads limit, the OpenMP runtime's "
    "thread count\n  for the calling thread (OMP_NUM_THREADS, or one per core) and 16 per "
    "processor\n  the process may run on.\n",
    ("AddLayer", "__init__"): "Create an add layer.",
    ("AddLayer", "forward"): "\nAdd two tensors of the same shape elementwise and record the "
    "tape op.\n\nArgs:\n  tape: Autograd tape that owns the output tensor.\n"
    "  a: First input tensor.\n  b: Second input tensor, of the same shape as a." + FORWARD_RETURNS,
    ("AddLayer", "__call__"): "Alias for forward.",
    ("ConcatLayer", "__init__"): "Create a concatenation layer.",
    ("ConcatLayer", "forward"): "\nConcatenate two tensors column-wise, a's columns first, and "
    "record the tape op.\n\nArgs:\n  tape: Autograd tape that owns the output tensor.\n"
    "  a: Input tensor whose columns come first.\n"
    "  b: Input tensor with as many rows as a, whose columns follow." + FORWARD_RETURNS,
    ("ConcatLayer", "__call__"): "Alias for forward.",
    ("AdamW", "__init__"): "\nCreate an AdamW optimizer.\n\nEach step first multiplies every "
    "parameter it updates by\n1 - learning_rate * weight_decay, then takes Adam's step from the "
    "result.\n\nArgs:\n  learning_rate: Step size used for updates, at least 0.\n"
    "  beta1: Decay of the first-moment estimate, in [0, 1).\n"
    "  beta2: Decay of the second-moment estimate, in [0, 1).\n"
    "  epsilon: Added to the root of the bias-corrected second moment, above 0.\n"
    "  weight_decay: Decoupled weight decay coefficient, at least 0.\n",
    ("Adam", "get_state"): "\nCopy the optimizer's state.\n\nReturns:\n"
    "  Tuple of the step count and the lists of first and second moments, one\n"
    "  float32 array per bound parameter, shaped like it.\n",
    ("Adam", "set_state"): "\nRestore a state returned by get_state.\n\n"
    "The optimizer must be bound to parameters of the same shapes (trace a batch with\n"
    "it first); the state is checked whole before anything changes.\n\nArgs:\n"
    "  step: Steps taken, at least 0.\n  m: First moments, one array per bound parameter.\n"
    "  v: Second moments, one array per bound parameter, none negative.\n",
}


def _function(owner, name):
    if owner is None:
        return getattr(tc, name)
    return getattr(tc, owner).__dict__[name]  # the class's own binding, not an inherited one


def test_module_docstring():
    assert tc.__doc__ == "C++ Core Engine for Tarvok"


def test_registration_order():
    names = [n for n in vars(tc) if not n.startswith("__")]
    assert names == REGISTRATION_ORDER


@pytest.mark.parametrize("name", sorted(ENGINE_BASE))
def test_python_base_class(name):
    cls = getattr(tc, name)
    base = ENGINE_BASE[name]
    engine_bases = [b.__name__ for b in cls.__mro__[1:] if b.__module__ == "tarvok_core"]
    ancestors, ancestor = [], base  # the base, its base, and so on
    while ancestor is not None:
        ancestors.append(ancestor)
        ancestor = ENGINE_BASE[ancestor]
    assert engine_bases == ancestors
    if base is not None:
        assert cls.__bases__ == (getattr(tc, base),)


@pytest.mark.parametrize(
    "name", ["Tensor", "Layer", "Loss", "Regularizer", "Optimizer", "LearningRateSchedule"]
)
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined!"):
        getattr(tc, name)()


@pytest.mark.parametrize("name", sorted(CLASS_DOCS))
def test_class_docstring(name):
    assert getattr(tc, name).__doc__ == CLASS_DOCS[name]


@pytest.mark.parametrize("owner, name", sorted(PROPERTY_DOCS))
def test_property_docstring(owner, name):
    prop = getattr(tc, owner).__dict__[name]
    assert isinstance(prop, property)
    assert prop.__doc__ == PROPERTY_DOCS[(owner, name)]


@pytest.mark.parametrize("owner, name", sorted(METHOD_DOCS, key=str))
def test_method_docstring(owner, name):
    # The binding layer writes the signature on the first line, then a blank line,
    # the docstring and a closing newline; a method without a docstring shows only
    # the signature line.
    text = _function(owner, name).__doc__
    signature, _, rest = text.partition("\n")
    assert signature.startswith(name + "(")
    doc = METHOD_DOCS[(owner, name)]
    assert rest == ("" if doc is None else "\n" + doc + "\n")


@pytest.mark.parametrize(
    "owner, name, fragment",
    [
        # A float32 default reaches Python widened: 0.01f is 0.009999999776482582.
        ("LeakyReLULayer", "__init__", r"alpha: [^,=)]+ = 0\.009999999776482582\)"),
        ("Tape", "__init__", r"record_ops: bool = True\)"),
        ("Tape", "alloc_tensor", r"rows: [^,]+, cols: [^,]+, requires_grad: bool = True\)"),
        ("Tape", "push_tensor", r"data: [^=]+, requires_grad: bool = True\)"),
        ("Tape", "record_op", r"op: tarvok_core\.Op\)"),
        (None, "set_seed", r"\(seed: [^=]+\)"),
        ("Module", "predict", r"\(self: tarvok_core\.Module, X: .+, /\) -> "),
        (
            "JITGraph",
            "fast_fit",
            r"\(self[^,]*, dataloader: [^,]+, val_dataloader: [^=]+ = None, epochs: [^,=]+, "
            r"tol: [^,=]+ = 9\.999999747378752e-05, n_iter_no_change: [^,=]+ = 10, "
            r"verbose: bool = True\) -> None$",
        ),
        (
            "SoftmaxCrossEntropyLoss",
            "__init__",
            r"\(self[^,]*, \*, label_smoothing: [^=]+ = 0\.0, class_weight: [^=]+ \| None = None\) "
            r"-> None$",
        ),
        ("BinaryCrossEntropyLoss", "__init__", r"\(self[^,]*, \*, pos_weight: [^=]+ = None\)"),
        ("HuberLoss", "__init__", r"\(self[^,]*, delta: [^=]+ = 1\.0\) -> None$"),
        (
            "AdamW",
            "__init__",
            r"learning_rate: [^,=]+ = 0\.0010000000474974513, beta1: [^,=]+ = 0\.8999999761581421, "
            r"beta2: [^,=]+ = 0\.9990000128746033, epsilon: [^,=]+ = 9\.99999993922529e-09, "
            r"weight_decay: [^,=]+ = 0\.009999999776482582\) -> None$",
        ),
        (
            "DataLoader",
            "__init__",
            r"batch_size: typing\.SupportsInt \| typing\.SupportsIndex, shuffle: bool = True, "
            r"drop_last: bool = False, sample_weight: .+ = None\) -> None$",
        ),
    ],
)
def test_signature_names_and_defaults(owner, name, fragment):
    signature = _function(owner, name).__doc__.partition("\n")[0]
    assert re.search(fragment, signature), signature


@pytest.mark.parametrize(
    "layer",
    [tc.DenseLayer(2, 2), tc.ReLULayer(), tc.LeakyReLULayer()],
    ids=["dense", "relu", "leaky_relu"],
)
@pytest.mark.parametrize("method", ["forward", "__call__"])
@pytest.mark.parametrize("keywords", [("tape", "input"), ("input",)])
def test_layer_forward_arguments_are_positional_only(tape, layer, method, keywords):
    x = tape.push_tensor(np.ones((1, 2)))
    values = {"tape": tape, "input": x}
    positional = [values[k] for k in ("tape", "input") if k not in keywords]
    with pytest.raises(TypeError):
        getattr(layer, method)(*positional, **{k: values[k] for k in keywords})
    getattr(layer, method)(tape, x)  # the same call by position is accepted


@pytest.mark.parametrize("layer", [tc.AddLayer(), tc.ConcatLayer()], ids=["add", "concat"])
@pytest.mark.parametrize("method", ["forward", "__call__"])
@pytest.mark.parametrize("keywords", [("tape", "a", "b"), ("b",), ("a", "b")])
def test_two_input_forward_arguments_are_positional_only(tape, layer, method, keywords):
    x = tape.push_tensor(np.ones((1, 2)))
    values = {"tape": tape, "a": x, "b": x}
    positional = [values[k] for k in ("tape", "a", "b") if k not in keywords]
    with pytest.raises(TypeError):
        getattr(layer, method)(*positional, **{k: values[k] for k in keywords})
    getattr(layer, method)(tape, x, x)  # the same call by position is accepted


@pytest.mark.parametrize("kwargs", [{"input_dim": 2, "output_dim": 3}, {"output_dim": 3}])
def test_dense_layer_dimensions_are_positional_only(kwargs):
    args = [] if "input_dim" in kwargs else [2]
    with pytest.raises(TypeError):
        tc.DenseLayer(*args, **kwargs)


def test_named_arguments_accept_keywords(tape):
    assert tc.Tape(record_ops=False).record_ops is False
    assert tape.alloc_tensor(rows=1, cols=2, requires_grad=False).data.shape == (1, 2)
    assert tape.push_tensor(data=[[1.0]], requires_grad=False).requires_grad is False
    op = tc.Op()
    tape.record_op(op=op)
    out = tc.LeakyReLULayer(alpha=0.5)(tape, tape.push_tensor([[-2.0]]))
    assert out.data[0, 0] == -1.0
    tc.set_seed(seed=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.alloc_tensor(1, 2, grad=True),
        lambda t: t.push_tensor(matrix=[[1.0]]),
        lambda t: tc.LeakyReLULayer(slope=0.1),
        lambda t: tc.Tape(record=True),
        lambda t: tc.set_seed(s=1),
    ],
    ids=["alloc_tensor", "push_tensor", "leaky_relu", "tape", "set_seed"],
)
def test_unknown_keyword_is_refused(tape, call):
    with pytest.raises(TypeError):
        call(tape)
