"""Limits of the native code: an allocation that fails, and native stack that
runs out, raise Python errors and leave the process alive. Each case runs in
a child interpreter, so that a crash shows as a failure of its test."""
import os
import textwrap

import pytest

from child_process import outcome_on_small_stack, run_child

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any useful limit")
def test_failed_allocation_raises_memory_error_and_the_process_goes_on():
    out = run_child("""
        import resource
        import quorvel_py
        reg = quorvel_py.Registry()
        values = [0] * 20_000_000  # held cheaply by the interpreter; the core's copy does not fit
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2 ** 20, hard))
        try:
            reg.dialect_translate("sqlite", {"kind": "find", "collection": "t", "filter": {"v": {"$in": values}}})
            print("returned")
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        del values
        print(reg.merge_federated({"sources": [{"key": "root"}]}, [[{"a": 1}]]) == [{"a": 1}])
    """)
    assert out == ["MemoryError", "True"]


# A callback that calls back into its own Registry, without end, at the
# bottom of a deep recursion: each nesting stacks the whole recursion again.
# Pure Python would end such a host bug with RecursionError; so must the module.
REENTRY_CASES = {
    "compute callback 100 relation levels down": """
        import quorvel_py
        reg = quorvel_py.Registry()
        reg.register({"name": "Node", "collection": "nodes", "fields": {"n": "int", "up": "string"},
                      "relations": {"kid": {"model": "Node", "foreignField": "up", "type": "one"}},
                      "computes": {"c": {"fn": True, "depends": ["n"]}}})
        levels = 100
        gql = "Node " + "{ n kid " * levels + "{ n c }" + " }" * levels
        doc = {"n": 0}
        for k in range(levels):
            doc = {"n": k, "kid": doc}
        reg.set_fn("c", lambda d: reg.process_node(gql, doc)["doc"]["n"])
        reg.process_node(gql, doc)
    """,
    "key str() of a restored row calls restore_rows": """
        import quorvel_py
        reg = quorvel_py.Registry()
        shape = {"columns": [{"alias": "_id", "path": ["_id"]}, {"alias": "p", "path": ["p"]}]}

        class Key:
            def __str__(self):
                reg.restore_rows(shape, rows)
                return "k"

        rows = [{"_id": 1, "p": {Key(): 1}}]
        reg.restore_rows(shape, rows)
    """,
}


def expecting_recursion_error(code):
    body = textwrap.indent(textwrap.dedent(code), "    ")
    return f"try:\n{body}\n    print('returned')\nexcept RecursionError:\n    print('RecursionError')\n"


@pytest.mark.parametrize("code", REENTRY_CASES.values(), ids=REENTRY_CASES.keys())
def test_endless_reentry_from_deep_down_raises_recursion_error(code):
    assert run_child(expecting_recursion_error(code)) == ["RecursionError"]


SMALL_THREAD_CASES = {
    "a value nested 800 deep": """
        value = []
        for _ in range(800):
            value = [value]
        call = lambda: reg.merge_federated({"sources": [{"key": "root"}]}, [[value]])
    """,
    "a selection nested 1000 deep": """
        reg.register({"name": "Node", "collection": "nodes", "fields": {"n": "int", "up": "string"},
                      "relations": {"kid": {"model": "Node", "foreignField": "up", "type": "one"}}})
        call = lambda: reg.plan_query("Node " + "{ n kid " * 1000 + "{ n }" + " }" * 1000)
    """,
}


@pytest.mark.parametrize("case", SMALL_THREAD_CASES.values(), ids=SMALL_THREAD_CASES.keys())
def test_deep_input_on_a_small_thread_stack_raises_recursion_error(case):
    setup = textwrap.dedent("""
        import quorvel_py
        reg = quorvel_py.Registry()
    """) + textwrap.dedent(case)
    assert outcome_on_small_stack(setup, "call()", 256 * 1024) == "RecursionError"


# restore_rows pauses the cyclic collector while it builds the documents. A
# failed allocation may strike anywhere in it, in the interpreter or in the
# C++ code between the pause and the resume; wherever it does, the collector
# must run again afterwards. The address-space limit steps through the call's
# peak so that the failure lands at many different points.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer reserves more address space than any useful limit")
def test_a_failed_allocation_leaves_the_collector_running():
    out = run_child("""
        import gc
        import resource
        import quorvel_py
        reg = quorvel_py.Registry()
        shape = {"columns": [{"alias": "_id", "path": ["_id"]}, {"alias": "a", "path": ["a"]}]}
        rows = (["_id", "a"], [(i, i) for i in range(300_000)])
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        failed = stopped = 0
        for step in range(0, 160):
            gc.collect()
            with open("/proc/self/statm") as f:
                used = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (used + step * 2 ** 19, hard))
            try:
                reg.restore_rows(shape, rows)
                done = True
            except MemoryError:
                done = False
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            if done:
                break
            failed += 1
            stopped += not gc.isenabled()
            gc.enable()
        print(failed > 0, stopped)
    """)
    assert out == ["True", "0"]
