"""scikit-learn's own estimator checks, run on MLPClassifier and MLPRegressor."""

import pytest

pytest.importorskip("sklearn")

from sklearn.utils.estimator_checks import parametrize_with_checks

from tarvok import MLPClassifier, MLPRegressor


# The checks train on a few dozen rows for the default 200 epochs without aiming
# at convergence, so the estimators' ConvergenceWarning is expected there.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@parametrize_with_checks(
    [
        MLPClassifier(),
        MLPRegressor(),
        # tarvok's extra schedule: clone, get_params, pickling and the rest handle it.
        MLPClassifier(learning_rate="cosine"),
        MLPRegressor(solver="sgd", learning_rate="cosine"),
        MLPClassifier(solver="adamw"),
        MLPRegressor(solver="adamw"),
        # The layers beyond scikit-learn's: dropout, batch normalisation, skip connections.
        MLPClassifier(hidden_layer_sizes=(16, 16), dropout=0.2, batch_norm=True, residual=True),
        MLPRegressor(hidden_layer_sizes=(64, 64), dropout=[0.1, 0.3], residual=True),
        MLPRegressor(solver="lbfgs", batch_norm=True),
    ],
    expected_failed_checks=lambda estimator: {
        # The network computes in float32: a fit with weight 2 and one with the row
        # repeated agree to float32 rounding, tighter than these checks allow.
        # tests/estimators/test_mlp_drop_in.py checks the equivalence at float32 tolerance.
        "check_sample_weight_equivalence_on_dense_data": "float32 arithmetic",
        "check_sample_weight_equivalence_on_sparse_data": "float32 arithmetic",
    },
)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
