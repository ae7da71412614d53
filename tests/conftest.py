import importlib.util
import pathlib
import sys

import pytest

import quorvel_py


@pytest.fixture
def reg():
    return quorvel_py.Registry()


def copy_through_core(reg, value):
    """Sends a value into the core and back: a one-unit merge returns its documents."""
    return reg.merge_federated({"sources": [{"key": "root"}]}, [[value]])[0]


# The execution harness over the four engines (see engines.py); its
# comparison helper asserts, so pytest rewrites it for readable diffs.
pytest.register_assert_rewrite("engines")
from engines import engine, shared_engine, sql_engine  # noqa: E402,F401
from sql_engines import mariadb_server, pg_server  # noqa: E402,F401

# The catalogue readers from this checkout when no installed copy is found.
if importlib.util.find_spec("quorvel_catalog") is None:
    sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent))
