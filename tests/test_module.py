import importlib

import quorvel


def test_version_and_reimport():
    assert quorvel.__version__ == "3.8.27"
    assert importlib.import_module("quorvel") is quorvel
