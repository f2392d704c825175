"""Fits the scikit-learn classifier on the iris data, with a few features missing, and scores it
on held-out rows."""
import numpy as np
from sklearn.datasets import load_iris
from sklearn.model_selection import train_test_split

from tarvel.integrations.sklearn.vornsklearn import VORNClassifier

X, y = load_iris(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=0,
                                                    stratify=y)
X_train[::7, 1] = np.nan  # missing features are NaN, in fit and in predict
X_test[::5, 2] = np.nan

clf = VORNClassifier(hilbert_space_dim=4, epochs=100, random_state=1, batch_size=32)
clf.fit(X_train, y_train)
print("classes:", clf.classes_.tolist())
print("held-out accuracy:", round(clf.score(X_test, y_test), 3))
