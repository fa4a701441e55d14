"""End-to-end example of what quorvel does so far."""
import quorvel

print(f"quorvel {quorvel.__version__} imported")
