import sys
from pathlib import Path

import pytest

# The package under test is the one beside these tests, not an installed one.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import qir  # noqa: E402


@pytest.fixture
def reader():
    """The simulated reader on port 100, opened for one test."""
    with qir.open(port=100, simulate=True) as r:
        yield r
