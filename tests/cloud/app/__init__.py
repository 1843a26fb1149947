"""The phone app's side of the P2P viewing sessions, for the tests: the
records and frames it sends and reads on a session's channels (formats.py),
and the shim that runs the P2P library in the caller role (shim.py)."""
