"""What every engine is asked to do: the data, the models and the step counts.

Shared by the driver (bench.py) and the per-engine workers (worker.py). Nothing
here imports an engine, so the driver stays light and the workers start clean.
"""

import math

import numpy as np

SEED = 20240611
LEARNING_RATE = 1e-3
LOSS_CHECK_STEPS = 5

# Layer widths, input first. Every hidden layer is followed by a ReLU; the last
# layer outputs raw class scores.
ARCHITECTURES = {
    "small": [64, 128, 10],
    "medium": [64, 256, 256, 10],
    "large": [784, 512, 512, 512, 10],
}

# Models that are not one chain: name -> (kind, dense layers as (fan_in, fan_out)
# in the order of their parameters, so the flat weight list is W, b of each in
# turn). "residual": a stem with a ReLU, then blocks of two layers (the first
# followed by a ReLU, the second's output plus the block's input, nothing after
# the sum), then the class scores. "concat": every layer but the last reads the
# input and is followed by a ReLU; their outputs side by side, in order, feed the
# last layer.
GRAPHS = {
    "residual": ("residual", [(784, 512)] + [(512, 512)] * 4 + [(512, 10)]),
    "concat": ("concat", [(784, 256), (784, 256), (512, 10)]),
}

# The tabular models, trained on make_classification's rows with AdamW and a
# cosine schedule rather than Adam at a fixed rate. "mlp": dense layers of the
# widths, each hidden one followed by a ReLU, then (if asked) a batch norm and a
# dropout. "resnet": a dense stem (no activation), blocks of batch norm, dense to
# `hidden`, ReLU, dropout, dense back to `width`, dropout, plus the block's
# input; then batch norm, ReLU and a dense layer to the classes.
TUNED_WIDTHS = [50, 256, 256, 256, 2]
TABULAR = {
    "tuned": {"kind": "mlp", "widths": TUNED_WIDTHS, "dropout": 0.1, "batch_norm": False},
    "tuned-plain": {"kind": "mlp", "widths": TUNED_WIDTHS, "dropout": 0.0, "batch_norm": False},
    "tuned-bn": {"kind": "mlp", "widths": TUNED_WIDTHS, "dropout": 0.0, "batch_norm": True},
    "resnet-mlp": {
        "kind": "resnet",
        "input": 50,
        "width": 256,
        "hidden": 512,
        "blocks": 3,
        "classes": 2,
        "dropout": 0.1,
    },
}

# The tabular data: make_classification's rows, standardised, in one fixed
# shuffled order like the digits.
TABULAR_ROWS, TABULAR_FEATURES, TABULAR_INFORMATIVE = 50000, 50, 30

# AdamW and its schedule, the same in every engine: decoupled weight decay on
# every parameter, a linear warm-up from 0 over WARMUP_FRACTION of the run's
# updates, then a cosine down to MIN_RATE at the last one.
WEIGHT_DECAY = 0.01
WARMUP_FRACTION = 0.05
MIN_RATE = 0.0
BATCH_NORM_MOMENTUM, BATCH_NORM_EPSILON = 0.1, 1e-5

# name -> (architecture, batch size, timed epochs in a full run). The epoch
# counts keep the fastest engine's timed part at tens of milliseconds or more
# (the clock resolves nanoseconds) and the slowest peers' at a few seconds;
# every engine runs the same number of steps unless STEP_DIVISORS says otherwise.
TRAINING = {
    "W1 b32": ("small", 32, 30),
    "W1 b1": ("small", 1, 2),
    "W2 b128": ("medium", 128, 12),
    "W3 b256": ("large", 256, 3),
    "W6 residual b256": ("residual", 256, 3),
    "W7 concat b256": ("concat", 256, 6),
    "T1 tuned b256": ("tuned", 256, 3),
    "T1 no-dropout b256": ("tuned-plain", 256, 3),
    "T1 batch-norm b256": ("tuned-bn", 256, 3),
    "T2 resnet b256": ("resnet-mlp", 256, 1),
}

# Workloads only some engines run: T1's variants without dropout and with batch
# norm in its place measure what those layers cost tarvok, against T1 itself.
ONLY_ENGINES = {"T1 no-dropout b256": ("tarvok",), "T1 batch-norm b256": ("tarvok",)}

# name -> the workload it is timed against, tarvok in the same round: what a
# layer costs is the step time over the step time without it, less one.
COST_BASELINE = {
    "T1 tuned b256": "T1 no-dropout b256",
    "T1 batch-norm b256": "T1 no-dropout b256",
}

# Workloads whose GFLOP/s is compared with another workload's, the same engine
# in the same round: W6 and W7 are to run the products as fast as W3's chain.
GFLOPS_REFERENCE = {"W6 residual b256": "W3 b256", "W7 concat b256": "W3 b256"}

# name -> (architecture, batch size, timed calls in a full run). Every call is
# timed on its own; p50 and p99 are over those calls.
INFERENCE = {
    "W4 W1-model b1": ("small", 1, 10000),
    "W4 W1-model b1797": ("small", 1797, 200),
    "W4 W3-model b1": ("large", 1, 2000),
    "W4 W3-model b1797": ("large", 1797, 8),
}

# scikit-learn's per-call validation makes batch-1 partial_fit slow enough that
# the full epoch count would dominate the whole benchmark; it runs half of
# the steps there (steps per second is still what is compared).
STEP_DIVISORS = {("sklearn", "W1 b1"): 2}

# Warm-up steps before the clock starts: enough for compilation, allocator and
# cache warm-up, without an entire batch-1 epoch for the slow peers. tarvok's
# warm-up is trace_batch plus fast_loop over the rest of the first epoch.
WARMUP_STEPS = 256


def warmup_steps(batch_count, record):
    """At most one epoch, at most WARMUP_STEPS, never fewer than the loss check needs."""
    return max(record, min(batch_count, WARMUP_STEPS))


# Scale factors for shorter runs: (training epochs, inference calls).
MODES = {
    "full": {"rounds": 7, "train": 1.0, "infer": 1.0, "import_repeats": 10},
    "quick": {"rounds": 3, "train": 0.34, "infer": 0.25, "import_repeats": 3},
    "smoke": {"rounds": 1, "train": 0.0, "infer": 0.02, "import_repeats": 2},
}


def kind(arch):
    if arch in TABULAR:
        return TABULAR[arch]["kind"]
    return GRAPHS[arch][0] if arch in GRAPHS else "chain"


def is_tabular(arch):
    return arch in TABULAR


def runs_on(engine, name):
    """Whether `engine` is asked to run the training workload `name`."""
    return engine in ONLY_ENGINES.get(name, (engine,))


def parameter_shapes(layout):
    """A tabular model's parameterised layers in the order of its parameters:
    ("dense", fan_in, fan_out) holds W (fan_in, fan_out) and b (1, fan_out),
    ("batch_norm", features) its scale and shift, each (1, features)."""
    if layout["kind"] == "mlp":
        widths = layout["widths"]
        shapes = []
        for i, (fan_in, fan_out) in enumerate(zip(widths[:-1], widths[1:])):
            shapes.append(("dense", fan_in, fan_out))
            if layout["batch_norm"] and i < len(widths) - 2:
                shapes.append(("batch_norm", fan_out))
        return shapes
    width, hidden = layout["width"], layout["hidden"]
    shapes = [("dense", layout["input"], width)]
    for _ in range(layout["blocks"]):
        shapes += [("batch_norm", width), ("dense", width, hidden), ("dense", hidden, width)]
    return [*shapes, ("batch_norm", width), ("dense", width, layout["classes"])]


def dense_layers(arch):
    """(fan_in, fan_out) of every dense layer, in the order of the parameters."""
    if arch in TABULAR:
        return [s[1:] for s in parameter_shapes(TABULAR[arch]) if s[0] == "dense"]
    if arch in GRAPHS:
        return list(GRAPHS[arch][1])
    widths = ARCHITECTURES[arch]
    return list(zip(widths[:-1], widths[1:]))


def describe(arch):
    """How the reports name a model: a chain's widths joined by dashes; a graph's
    in the same style, its blocks or branches in parentheses."""
    if arch in TABULAR:
        return describe_tabular(TABULAR[arch])
    if arch not in GRAPHS:
        return "-".join(str(w) for w in ARCHITECTURES[arch])
    layers = dense_layers(arch)
    if kind(arch) == "residual":
        (fan_in, width), blocks = layers[0], (len(layers) - 2) // 2
        inner = "-".join(str(b) for _, b in layers[1:3])
        return f"{fan_in}-{width}-{blocks}×({inner} residual)-{layers[-1][1]}"
    branches = ", ".join(str(b) for _, b in layers[:-1])
    return f"{layers[0][0]}-({branches} concatenated)-{layers[-1][1]}"


def parameter_count(arch):
    """How many weight arrays the model has: two per dense layer or batch norm."""
    if arch in TABULAR:
        return 2 * len(parameter_shapes(TABULAR[arch]))
    return 2 * len(dense_layers(arch))


def input_width(arch):
    return dense_layers(arch)[0][0]


def weighted_sum(arch):
    """Sum over the dense layers of fan_in * fan_out."""
    return sum(a * b for a, b in dense_layers(arch))


def weight_bytes(arch):
    """Bytes of float32 weights and biases a forward pass of `arch` reads."""
    return 4 * sum(a * b + b for a, b in dense_layers(arch))


def describe_tabular(layout):
    extras = []
    if layout.get("batch_norm"):
        extras.append("batch norm")
    if layout["dropout"]:
        extras.append("dropout {:g}".format(layout["dropout"]))
    if layout["kind"] == "mlp":
        return "-".join(str(w) for w in layout["widths"]) + "".join(", " + e for e in extras)
    block = ["batch norm", "{0}-{1}-{0}".format(layout["width"], layout["hidden"]), *extras]
    return "{}-{}-{}×({}, residual)-batch norm-{}".format(
        layout["input"], layout["width"], layout["blocks"], ", ".join(block), layout["classes"]
    )


def training_flop(arch, batch):
    # Forward, input gradient and weight gradient: three GEMMs of 2*B*in*out each.
    # No engine computes the gradient of the model's input; the tabular models'
    # rate leaves that product out (the older workloads still count it, so their
    # rates stay comparable with earlier runs). Batch norm, dropout and the sums
    # are not counted.
    flop = 6.0 * batch * weighted_sum(arch)
    if arch in TABULAR:
        fan_in, fan_out = dense_layers(arch)[0]
        flop -= 2.0 * batch * fan_in * fan_out
    return flop


def inference_flop(arch, batch):
    return 2.0 * batch * weighted_sum(arch)


def load_data():
    """Digits scaled to [0, 1], rows in one fixed shuffled order, one-hot targets;
    and the tabular rows.

    Returns {"X64": (1797, 64), "X784": (1797, 784), "Y": (1797, 10)} and
    load_tabular()'s "X50" and "Y2", all float32 and C-contiguous. The 784-wide
    inputs are the 8x8 images upsampled to 28x28: each pixel is blown up 7x7 with
    np.kron and every second row and column of the 56x56 result is kept, a
    nearest-neighbour 3.5x enlargement.
    """
    from sklearn.datasets import load_digits

    digits = load_digits()
    order = np.random.default_rng(SEED).permutation(len(digits.target))
    images = (digits.images[order] / 16.0).astype(np.float32)  # (1797, 8, 8)
    labels = digits.target[order]
    block = np.ones((7, 7), dtype=np.float32)
    big = np.stack([np.kron(image, block)[::2, ::2] for image in images])  # (1797, 28, 28)
    return {
        "X64": np.ascontiguousarray(images.reshape(len(images), 64)),
        "X784": np.ascontiguousarray(big.reshape(len(images), 784)),
        "Y": np.eye(10, dtype=np.float32)[labels],
        **load_tabular(),
    }


def tabular_rows():
    """make_classification's rows and labels, in its own order, unscaled."""
    from sklearn.datasets import make_classification

    return make_classification(
        n_samples=TABULAR_ROWS,
        n_features=TABULAR_FEATURES,
        n_informative=TABULAR_INFORMATIVE,
        random_state=0,
    )


def standardise(X, reference=None):
    """X less the mean, over the standard deviation, of `reference` (X itself by
    default), column by column, as float32."""
    reference = X if reference is None else reference
    mean, std = reference.mean(axis=0), reference.std(axis=0)
    return ((X - mean) / np.where(std > 0, std, 1.0)).astype(np.float32)


def load_tabular():
    """{"X50": (50000, 50), "Y2": (50000, 2)}: standardised rows in a fixed
    shuffled order, one-hot targets of the two classes."""
    X, labels = tabular_rows()
    order = np.random.default_rng(SEED).permutation(len(labels))
    return {
        "X50": np.ascontiguousarray(standardise(X)[order]),
        "Y2": np.eye(2, dtype=np.float32)[labels[order]],
    }


DATA_KEYS = ("X64", "X784", "Y", "X50", "Y2")


def inputs_for(data, arch):
    return {50: data["X50"], 64: data["X64"]}.get(input_width(arch), data["X784"])


def targets_for(data, arch):
    return data["Y2"] if arch in TABULAR else data["Y"]


def schedule_steps(batch_count, epochs):
    """(updates, warm-up updates) of a tabular run: the warm-up epoch before the
    clock starts and `epochs` timed ones, every engine's schedule spanning both."""
    return schedule_for(batch_count * (1 + epochs))


def schedule_for(total):
    """(total, warm-up updates) of a schedule over `total` updates."""
    return total, max(1, round(WARMUP_FRACTION * total))


def cosine_rate(step, total, warmup, base, min_rate=MIN_RATE):
    """The learning rate of update `step` (0 for the first) out of `total`: from 0
    up a straight line to `base` at update `warmup`, then half a cosine down to
    `min_rate` at update `total`."""
    if step < warmup:
        return base * step / warmup
    progress = min(1.0, (step - warmup) / max(1, total - warmup))
    return min_rate + (base - min_rate) * 0.5 * (1.0 + math.cos(math.pi * progress))


def batches(X, Y, batch):
    """The epoch's batches in order; the partial last batch is dropped."""
    count = len(X) // batch
    return [(X[i * batch : (i + 1) * batch], Y[i * batch : (i + 1) * batch]) for i in range(count)]


def plan(mode):
    """Step counts for a mode: {"training": {name: epochs}, "inference": {name: calls}}."""
    scale = MODES[mode]
    training = {}
    for name, (_, _, epochs) in TRAINING.items():
        training[name] = max(1, round(epochs * scale["train"]))
    inference = {}
    for name, (_, batch, calls) in INFERENCE.items():
        floor = 50 if batch == 1 else 2
        inference[name] = max(floor, round(calls * scale["infer"]))
    return {"training": training, "inference": inference}


def select(mode_plan, wanted):
    """The plan cut down to the workloads named in `wanted`: full names, or a
    first word ("W4") for every workload that starts with it. "W5" is accepted
    too (bench.py runs it or not); anything else raises ValueError."""
    names = list(TRAINING) + list(INFERENCE)
    known = set(names) | {name.split()[0] for name in names} | {"W5"}
    unknown = [w for w in wanted if w not in known]
    if unknown:
        raise ValueError(
            "unknown workload(s): {}; known: {}".format(
                ", ".join(unknown), ", ".join(sorted(known))
            )
        )
    return {
        section: {n: v for n, v in steps.items() if n in wanted or n.split()[0] in wanted}
        for section, steps in mode_plan.items()
    }
