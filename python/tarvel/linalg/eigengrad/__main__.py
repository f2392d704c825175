from tarvel.linalg.eigengrad import _self_check

_self_check()
