"""Helpers shared by the test folders.

tests/conftest.py puts the tests/ directory on sys.path, so every test module
imports these as `support.<module>` whatever folder it sits in:

  gradcheck  finite-difference reference for the engine's gradients
  models     small models built by hand (parameter holders, layer stacks)
  mt19937    reference Mersenne Twister and the dense-layer weight rule
  process    running Python code in a child process
  project    paths into the checkout, skipping what a source archive leaves out
  threads    the engine thread counts expected under this process's environment
  weights    an independent weights-file encoder and bit-exact comparisons
"""
