"""Model selection with tarvok MLPs trained side by side.

Drop-in replacements for scikit-learn's ``GridSearchCV``, ``RandomizedSearchCV``
and ``cross_validate``: the same parameters, attributes and results, with every
candidate x fold fit of a tarvok MLP (solver ``sgd`` or ``adam``) trained in a
group with the others instead of one fit at a time. Needs scikit-learn.
"""

from tarvok.model_selection._search import GridSearchCV, RandomizedSearchCV
from tarvok.model_selection._validation import cross_validate

__all__ = ["GridSearchCV", "RandomizedSearchCV", "cross_validate"]
