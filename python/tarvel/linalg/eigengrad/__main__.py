# Runs the module's self-check with this namespace as the program's globals, binding no name
# of its own here.
__import__("tarvel.linalg.eigengrad", fromlist=["_self_check"])._self_check()
