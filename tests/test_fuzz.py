"""Fuzzing every Registry method's value arguments and the query texts.

The property: a call returns, or raises one of the module's documented
errors; it never crashes the process nor raises anything else (a SystemError,
a KeyError, ...). The default run is short and deterministic (a fixed
derandomized search plus the corpus in fuzz_corpus/); scripts/fuzz.sh runs
the same properties long, with fresh random seeds."""
import json
import os
import pathlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_hostile_inputs import GQL, VALID, methods, new_registry, valid_args

DOCUMENTED = (RuntimeError, TypeError, ValueError, RecursionError, MemoryError)
CORPUS = pathlib.Path(__file__).parent / "fuzz_corpus"
LONG = os.environ.get("QUORVEL_FUZZ_EXAMPLES")

FUZZ = settings(
    max_examples=int(LONG) if LONG else 150,
    derandomize=not LONG,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)

# Words the module gives meaning to, so that generated values reach past the
# first type check.
WORDS = [
    "_id", "name", "age", "meta", "meta.a", "posts", "User", "users", "root", "p", "createdBy",
    "$and", "$or", "$nor", "$not", "$in", "$nin", "$eq", "$ne", "$gt", "$lt", "$gte", "$lte", "$exists",
    "$regex", "$options", "$size", "$all", "$elemMatch", "$expr", "$count", "$sum", "$set", "$unset", "$inc",
    "$push", "$match", "$lookup", "$limit", "$skip", "$sort", "$condition", "@c", "@n", "{{phase1.ids}}",
    "kind", "find", "aggregate", "insert", "update", "delete", "count", "collection", "filter", "pipeline",
    "fields", "relations", "computes", "read", "write", "type", "model", "foreignField", "localField",
    "columns", "alias", "path", "isArray", "present", "__present", "sources", "join", "edges", "rel", "key",
    "local", "foreign", "cardinality", "many", "one", "string", "int", "object", "array", "creator", "admin",
    "userId", "roles", "internal", "returnNew", "upsert", "multi", "whole", "fn", "asyncFn", "depends",
]

keys = st.one_of(st.sampled_from(WORDS), st.text(max_size=6))
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(2 ** 70), max_value=2 ** 70), st.floats(),
    st.text(max_size=8), st.sampled_from(WORDS), st.sampled_from([0, 1, -1, 2 ** 63, 2 ** 64 - 1, 1e308]),
)
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(keys, inner, max_size=4)),
    max_leaves=24,
)


def mutated(data, value, depth=0):
    """A valid value with one part changed: replaced, dropped, or grown."""
    choice = data.draw(st.integers(0, 3))
    if choice == 0 or depth > 8:
        return data.draw(values)
    if isinstance(value, dict) and value:
        value = dict(value)
        key = data.draw(st.sampled_from(sorted(value, key=str)))
        if choice == 1:
            del value[key]
        elif choice == 2:
            value[data.draw(keys)] = data.draw(values)
        else:
            value[key] = mutated(data, value[key], depth + 1)
        return value
    if isinstance(value, list) and value:
        value = list(value)
        i = data.draw(st.integers(0, len(value) - 1))
        if choice == 1:
            del value[i]
        elif choice == 2:
            value.insert(i, data.draw(values))
        else:
            value[i] = mutated(data, value[i], depth + 1)
        return value
    return data.draw(values)


def survives(call):
    """None when the call returns or raises a documented error, else what it raised."""
    try:
        call()
    except DOCUMENTED:
        pass
    except BaseException as exc:  # noqa: BLE001 - anything else is the finding
        return exc
    return None


METHODS = methods()
GQL_METHODS = [m for m in METHODS if "gql" in valid_args(new_registry(), m)]


@FUZZ
@given(data=st.data())
def test_fuzzed_arguments_give_results_or_documented_errors(data):
    reg = new_registry()
    method = data.draw(st.sampled_from(METHODS), label="method")
    args = valid_args(reg, method)
    for slot in sorted(args):
        how = data.draw(st.sampled_from(["keep", "mutate", "replace"]), label=slot)
        if how == "mutate":
            args[slot] = mutated(data, args[slot])
        elif how == "replace":
            args[slot] = data.draw(values)
    assert survives(lambda: getattr(reg, method)(**args)) is None, (method, args)


# Query texts: runs of the language's tokens, some of them malformed.
TOKENS = ["User", "posts", "name", "age", "meta", "wc", "later", "n", "{", "}", "(", ")", ":", ",", "@c", "@n",
          "$condition", "$limit", "$skip", "$sort", "$ctx", ".", "a", "...", "#", "\"", "'", "1", "-1", "\n", "\\"]
query_texts = st.one_of(
    st.lists(st.one_of(st.sampled_from(TOKENS), st.text(max_size=3)), max_size=30).map(" ".join),
    st.lists(st.sampled_from(TOKENS), max_size=30).map("".join),
    st.text(max_size=40),
)


@FUZZ
@given(data=st.data(), gql=query_texts)
def test_fuzzed_query_texts_give_results_or_documented_errors(data, gql):
    reg = new_registry()
    method = data.draw(st.sampled_from(GQL_METHODS), label="method")
    args = dict(valid_args(reg, method), gql=gql)
    assert survives(lambda: getattr(reg, method)(**args)) is None, (method, gql)


def corpus():
    """Cases kept from earlier findings: {"method", "args"} per line of calls.jsonl
    (unnamed arguments keep their valid value), one text per line of queries.jsonl."""
    calls = [json.loads(line) for line in (CORPUS / "calls.jsonl").read_text().splitlines() if line.strip()]
    texts = [json.loads(line) for line in (CORPUS / "queries.jsonl").read_text().splitlines() if line.strip()]
    return calls, texts


CALLS, TEXTS = corpus()


@pytest.mark.parametrize("case", CALLS, ids=[f"{c['method']}-{i}" for i, c in enumerate(CALLS)])
def test_corpus_calls(case):
    reg = new_registry()
    args = dict(valid_args(reg, case["method"]), **case["args"])
    assert survives(lambda: getattr(reg, case["method"])(**args)) is None


@pytest.mark.parametrize("method", GQL_METHODS)
def test_corpus_query_texts(method):
    reg = new_registry()
    found = {}
    for gql in TEXTS:
        if (exc := survives(lambda: getattr(reg, method)(**dict(valid_args(reg, method), gql=gql)))) is not None:
            found[gql] = repr(exc)
    assert found == {}
