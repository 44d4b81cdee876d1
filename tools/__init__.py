"""The project's tools; the Python ones run as modules from the top of the checkout (python3 -m tools.…)."""
