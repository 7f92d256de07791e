"""One module per engine, each with the same small surface used by worker.py.

Every module defines:
  setup(threads) -> dict            versions and the thread settings it applied
  make_trainer(widths, weights, X, Y, batch, lr) -> object with
      warmup(record) -> first `record` per-step losses; starts from the initial
                        weights and runs workloads.warmup_steps steps
                        (compilation happens here)
      run(epochs) -> steps            the timed part, synchronised at the end
  make_graph_trainer(kind, layers, weights, X, Y, batch, lr) -> the same, for a
      model of workloads.GRAPHS ("residual" or "concat", its dense layers as
      (fan_in, fan_out) in parameter order); optional: an engine without it
      skips those workloads, and tarvok's trainer reports its replay path
  make_tabular_trainer(layout, weights, X, Y, batch, lr, epochs) -> the same, for
      a model of workloads.TABULAR (`layout` is its entry there), trained with
      AdamW and the cosine schedule over the warm-up epoch and `epochs` timed
      ones (workloads.schedule_steps); its early losses are those of the same
      model without dropout; optional, as make_graph_trainer is
  make_predictor(widths, weights) -> object with
      prepare(X) -> engine-native input, made outside the timed loop
      __call__(native) -> output, finished when it returns
      to_numpy(output) -> float32 ndarray
  thread_report() -> dict           what the engine says it is using

`weights` is the flat list [W1 (in, out), b1 (1, out), W2, b2, ...] in float32
(a tabular model's batch norms put their scale and shift, each (1, features),
in their place: workloads.parameter_shapes); either factory may be None where
the engine has no such path.
"""

# Display name -> module in this package. Order is the order of the tables.
ENGINES = {
    "tarvok": "tarvok_engine",
    "tarvok.graph": "tarvok_graph_engine",
    "tarvok.mlp": "tarvok_mlp_engine",
    "numpy": "numpy_engine",
    "torch": "torch_engine",
    "torch.compile": "torch_compile_engine",
    "jax": "jax_engine",
    "sklearn": "sklearn_engine",
    "onnxruntime": "onnx_engine",
}
