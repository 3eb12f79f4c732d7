# Shared pytest set-up: the built server modules live in one folder that the
# launcher and the tests put on sys.path.
import os
import sys

import pytest

_ROOT = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.environ.get("VK_MODULE_DIR") or os.path.join(_ROOT, "build", "modules")
if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)
# Python helpers shared by the tests (database access and the like).
_TESTS = os.path.join(_ROOT, "tests")
if _TESTS not in sys.path:
    sys.path.insert(1, _TESTS)

ARCHIV_VAR = "velkorn-archiv"


@pytest.fixture
def archiv_dir(tmp_path, monkeypatch):
    """An installation folder named by the velkorn-archiv variable."""
    inst = tmp_path / "inst"
    (inst / "bin").mkdir(parents=True)
    monkeypatch.setenv(ARCHIV_VAR, str(inst))
    return inst


@pytest.fixture
def no_archiv(monkeypatch):
    monkeypatch.delenv(ARCHIV_VAR, raising=False)
