"""The training pipeline of the two networks: run its scripts from the top of the checkout as
`python3 -m tools.train.NAME` (README.md)."""
