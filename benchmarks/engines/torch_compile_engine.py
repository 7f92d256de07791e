"""PyTorch with torch.compile (inductor) on the forward+loss and the optimizer step."""

from engines import torch_engine
from engines.torch_engine import setup as _setup

# The same threads as eager PyTorch: the compiled kernels run on its pool.
thread_report = torch_engine.thread_report


def setup(threads):
    info = _setup(threads)
    info["mode"] = "torch.compile(default): forward+loss and the Adam/AdamW step compiled"
    return info


class Trainer(torch_engine.Trainer):
    compiled = True


class GraphTrainer(torch_engine.GraphTrainer):
    compiled = True


class TabularTrainer(torch_engine.TabularTrainer):
    compiled = True


make_trainer = Trainer
make_graph_trainer = GraphTrainer
make_tabular_trainer = TabularTrainer
# Inference is compared against eager PyTorch only.
make_predictor = None
