"""Stand-in networks for the engine, the demo and the tests (make_standin)."""
