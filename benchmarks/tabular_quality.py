"""Held-out accuracy of the tabular models T1 and T2, tarvok beside PyTorch.

Both libraries train the benchmark's T1 (the tuned MLP, with dropout) and T2
(the ResNet-MLP, with batch norm, dropout and skips) to the end of a fixed
number of epochs, with AdamW and the cosine schedule over the whole run, on
40,000 rows of the benchmark's make_classification data, and are scored on the
10,000 rows held out (standardised by the training rows' statistics). Each seed
sets the library's own initialisation, dropout masks and batch order (batches
of 256, reshuffled every epoch, the partial last one dropped); the model is then
evaluated as the library evaluates: dropout off, batch norm's running
statistics. For each model the table gives each library's accuracy over the
seeds (mean, min..max) and whether tarvok's mean lies within PyTorch's spread.
With --shared-init both start each seed from the same weights (tarvok's), so
that only the arithmetic, the masks and the batch order differ.

    python benchmarks/tabular_quality.py [--models T1 T2] [--seeds 5]
        [--epochs 20] [--engines tarvok torch] [--threads 1] [--shared-init]

Run it in the benchmark's environment (benchmarks/.venv, which has PyTorch);
about ten minutes at the defaults on one thread.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import workloads  # noqa: E402

MODELS = {"T1": "tuned", "T2": "resnet-mlp"}
ENGINES = ("tarvok", "torch")
TRAIN_ROWS = 40000
BATCH = 256


def split():
    """(X_train, Y_train one-hot, X_test, labels_test), float32 but the labels."""
    X, labels = workloads.tabular_rows()
    order = np.random.default_rng(workloads.SEED).permutation(len(labels))
    train, test = order[:TRAIN_ROWS], order[TRAIN_ROWS:]
    X_train = workloads.standardise(X[train])
    X_test = workloads.standardise(X[test], X[train])
    Y_train = np.eye(2, dtype=np.float32)[labels[train]]
    return X_train, Y_train, X_test, labels[test]


def schedule(epochs):
    return workloads.schedule_for(epochs * (TRAIN_ROWS // BATCH))


def fit_tarvok(layout, seed, data, epochs, shared_init):
    """Held-out accuracy of tarvok's model after `epochs` of JITGraph.fast_loop."""
    from engines import tarvok_engine

    import tarvok_core as tc

    X, Y, X_test, labels = data
    if shared_init:
        # Drawing the shared weights seeds the engine generator.
        model = tarvok_engine.tabular_model(layout, shared_weights(layout, seed))
    else:
        tc.set_seed(seed)
        model = tarvok_engine.TABULAR_NETS[layout["kind"]](layout)
    graph = tarvok_engine.tabular_graph(model, workloads.LEARNING_RATE, *schedule(epochs))
    loader = tc.DataLoader(X, Y, BATCH, shuffle=True, drop_last=True)
    for epoch in range(epochs):
        loader.reset()
        if epoch == 0:
            graph.trace_batch(loader)
        graph.fast_loop(loader)
    return accuracy(model.predict(X_test), labels)


def fit_torch(layout, seed, data, epochs, shared_init):
    """Held-out accuracy of the same model in PyTorch, from PyTorch's own
    initialisation (or tarvok's), trained the usual way: an optimizer step and a
    scheduler step a batch."""
    import torch
    import torch.nn.functional as F
    from engines import torch_engine

    X, Y, X_test, labels = data
    torch.manual_seed(seed)
    weights = shared_weights(layout, seed) if shared_init else torch_initial_weights(layout)
    model = torch_engine.tabular_model(layout, weights)
    optimizer, scheduler = torch_engine.tabular_optimizer(
        model, workloads.LEARNING_RATE, *schedule(epochs)
    )
    X, Y = torch.from_numpy(X), torch.from_numpy(Y)
    order = torch.Generator().manual_seed(seed)
    model.train()
    for _ in range(epochs):
        rows = torch.randperm(len(X), generator=order)
        for k in range(len(X) // BATCH):
            batch = rows[k * BATCH : (k + 1) * BATCH]
            optimizer.zero_grad(set_to_none=True)
            F.cross_entropy(model(X[batch]), Y[batch]).backward()
            optimizer.step()
            scheduler.step()
    model.eval()
    with torch.no_grad():
        return accuracy(model(torch.from_numpy(X_test)).numpy(), labels)


def torch_initial_weights(layout):
    """What freshly made nn.Linear layers hold, in the benchmark's weight layout;
    batch norms at scale 1, shift 0 (nn.BatchNorm1d's own start)."""
    import torch

    weights = []
    for shape in workloads.parameter_shapes(layout):
        if shape[0] == "dense":
            linear = torch.nn.Linear(*shape[1:])
            weights.append(linear.weight.detach().numpy().T.copy())
            weights.append(linear.bias.detach().numpy().reshape(1, -1).copy())
        else:
            weights += [np.ones((1, shape[1]), np.float32), np.zeros((1, shape[1]), np.float32)]
    return weights


def shared_weights(layout, seed):
    from engines import tarvok_engine

    return tarvok_engine.initial_tabular_weights(layout, seed)


FITS = {"tarvok": fit_tarvok, "torch": fit_torch}


def accuracy(scores, labels):
    return float((np.asarray(scores).argmax(axis=1) == labels).mean())


def set_threads(engines, threads):
    if "tarvok" in engines:
        import tarvok_core as tc

        tc.set_num_threads(threads)
    if "torch" in engines:
        import torch

        torch.set_num_threads(threads)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", nargs="+", choices=list(MODELS), default=list(MODELS))
    parser.add_argument("--engines", nargs="+", choices=ENGINES, default=list(ENGINES))
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--epochs", type=int, default=20)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument(
        "--shared-init",
        action="store_true",
        help="start both libraries from tarvok's initial weights of each seed",
    )
    return parser.parse_args(argv)


def spread(values):
    return f"mean {float(np.mean(values)):.4f}  min..max {min(values):.4f}..{max(values):.4f}"


def main(argv=None):
    args = parse_args(argv)
    set_threads(args.engines, args.threads)
    data = split()
    print(
        "{:,} rows to train on, {:,} held out; {} epochs, batch {}, {} seed(s), "
        "{} thread(s), {} initial weights".format(
            len(data[0]),
            len(data[2]),
            args.epochs,
            BATCH,
            args.seeds,
            args.threads,
            "shared (tarvok's)" if args.shared_init else "each library's own",
        )
    )
    outside = []
    for model in args.models:
        arch = MODELS[model]
        layout = workloads.TABULAR[arch]
        print(f"\n{model} {workloads.describe(arch)}")
        scores = {}
        for engine in args.engines:
            started = time.perf_counter()
            scores[engine] = [
                FITS[engine](layout, seed, data, args.epochs, args.shared_init)
                for seed in range(args.seeds)
            ]
            each = " ".join(f"{s:.4f}" for s in scores[engine])
            seconds = time.perf_counter() - started
            print(f"  {engine:<7} {spread(scores[engine])}  ({each}; {seconds:.0f} s)")
        if len(scores) == len(ENGINES):
            mean, peer = float(np.mean(scores["tarvok"])), scores["torch"]
            within = min(peer) <= mean <= max(peer)
            print("  tarvok's mean within PyTorch's spread: " + ("yes" if within else "no"))
            if not within:
                outside.append(model)
    if len(args.engines) == len(ENGINES):
        print("\noutside PyTorch's spread: " + (", ".join(outside) or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
