"""scikit-learn's own estimator checks, run on MLPClassifier and MLPRegressor."""

import pytest

pytest.importorskip("sklearn")

from sklearn.utils.estimator_checks import parametrize_with_checks

from tarvok import MLPClassifier, MLPRegressor


# The checks train on a few dozen rows for the default 200 epochs without aiming
# at convergence, so the estimators' ConvergenceWarning is expected there.
@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@parametrize_with_checks([MLPClassifier(), MLPRegressor()])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
