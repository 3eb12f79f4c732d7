import logging

import pytest


@pytest.fixture
def records(caplog):
    """Log records of the lifecycle thread, debug lines included."""
    lg = logging.getLogger("Main.VelkornDLMCheck")
    old = lg.level
    lg.setLevel(logging.DEBUG)
    caplog.set_level(logging.DEBUG)
    yield caplog
    lg.setLevel(old)
