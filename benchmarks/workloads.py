"""What every engine is asked to do: the data, the models and the step counts.

Shared by the driver (bench.py) and the per-engine workers (worker.py). Nothing
here imports an engine, so the driver stays light and the workers start clean.
"""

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
    return GRAPHS[arch][0] if arch in GRAPHS else "chain"


def dense_layers(arch):
    """(fan_in, fan_out) of every dense layer, in the order of the parameters."""
    if arch in GRAPHS:
        return list(GRAPHS[arch][1])
    widths = ARCHITECTURES[arch]
    return list(zip(widths[:-1], widths[1:]))


def describe(arch):
    """How the reports name a model: a chain's widths joined by dashes; a graph's
    in the same style, its blocks or branches in parentheses."""
    if arch not in GRAPHS:
        return "-".join(str(w) for w in ARCHITECTURES[arch])
    layers = dense_layers(arch)
    if kind(arch) == "residual":
        (fan_in, width), blocks = layers[0], (len(layers) - 2) // 2
        inner = "-".join(str(b) for _, b in layers[1:3])
        return f"{fan_in}-{width}-{blocks}×({inner} residual)-{layers[-1][1]}"
    branches = ", ".join(str(b) for _, b in layers[:-1])
    return f"{layers[0][0]}-({branches} concatenated)-{layers[-1][1]}"


def input_width(arch):
    return dense_layers(arch)[0][0]


def weighted_sum(arch):
    """Sum over the dense layers of fan_in * fan_out."""
    return sum(a * b for a, b in dense_layers(arch))


def weight_bytes(arch):
    """Bytes of float32 weights and biases a forward pass of `arch` reads."""
    return 4 * sum(a * b + b for a, b in dense_layers(arch))


def training_flop(arch, batch):
    # Forward, input gradient and weight gradient: three GEMMs of 2*B*in*out each.
    return 6.0 * batch * weighted_sum(arch)


def inference_flop(arch, batch):
    return 2.0 * batch * weighted_sum(arch)


def load_data():
    """Digits scaled to [0, 1], rows in one fixed shuffled order, one-hot targets.

    Returns {"X64": (1797, 64), "X784": (1797, 784), "Y": (1797, 10)}, all
    float32 and C-contiguous. The 784-wide inputs are the 8x8 images upsampled to
    28x28: each pixel is blown up 7x7 with np.kron and every second row and column
    of the 56x56 result is kept, a nearest-neighbour 3.5x enlargement.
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
    }


def inputs_for(data, arch):
    return data["X64"] if input_width(arch) == 64 else data["X784"]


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
