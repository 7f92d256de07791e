"""PyTorch with torch.compile (inductor) on the forward+loss and the optimizer step."""

from engines import torch_engine
from engines.torch_engine import setup as _setup


def setup(threads):
    info = _setup(threads)
    info["mode"] = "torch.compile(default): forward+loss and Adam step compiled"
    return info


class Trainer(torch_engine.Trainer):
    compiled = True


make_trainer = Trainer
# Inference is compared against eager PyTorch only.
make_predictor = None
