"""Instruction counts of the hot calls, for comparing two commits on a busy
machine where timings swing: counts barely move between runs.

    PYTHONPATH=build/python python3 bench/instructions.py [WORD ...]

WORD keeps the cases whose name contains it. Each case runs twice under
valgrind's callgrind, once doing its setup only and once doing the setup and
then N calls; the difference over N is printed as instructions per call (the
few hundred of the Python loop and call included). Needs valgrind (Debian:
apt-get install valgrind); without it the command says so and does nothing.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def plan_query_case():
    import bench_relations as r
    reg = r.registry()
    return lambda: reg.plan_query(r.GQL, r.PARAMS)


def fresh_plan_case():
    """plan_query with new parameter values on every call: never from the cache."""
    import bench_relations as r
    reg = r.registry()
    counter = iter(range(10**9))
    return lambda: reg.plan_query(r.GQL, {**r.PARAMS, "c": {"published": True, "views": {"$gte": next(counter)}}})


def translate_case():
    import bench_relations as r
    reg = r.registry()
    cmd = reg.plan_query(r.GQL, r.PARAMS)["commands"][0]
    return lambda: reg.dialect_translate("postgres", cmd)


def fresh_translate_case():
    """dialect_translate of a command with new values on every call: never from the cache."""
    import bench_relations as r
    reg = r.registry()
    commands = iter([reg.plan_query(r.GQL, {**r.PARAMS, "c": {"published": True, "views": {"$gte": i}}})["commands"][0]
                     for i in range(1000)])
    return lambda: reg.dialect_translate("postgres", next(commands))


def fresh_plan_query_sql_case():
    """plan_query_sql with new parameter values on every call: never from the cache."""
    import bench_relations as r
    reg = r.registry()
    counter = iter(range(10**9))
    return lambda: reg.plan_query_sql("postgres", r.GQL,
                                      {**r.PARAMS, "c": {"published": True, "views": {"$gte": next(counter)}}})


def plan_query_sql_case():
    import bench_relations as r
    reg = r.registry()
    return lambda: reg.plan_query_sql("postgres", r.GQL, r.PARAMS)


def prepare_query_case():
    import bench_query as q
    reg = q.registry()
    items = q.fetched_posts(1000)
    post = reg.plan_query("Post { title views words author { name } }")["postprocess"]
    return lambda: reg.prepare_query(post, items)


def restore_rows_case():
    import bench_dialect as d
    import quorvel_py
    reg = quorvel_py.Registry()
    rows = d.joined_rows(parents=1000)
    return lambda: reg.restore_rows(d.SHAPE, rows)


def merge_federated_case():
    import quorvel_py
    reg = quorvel_py.Registry()
    plan = {"sources": [{"key": "posts"}, {"key": "users"}],
            "join": {"edges": [{"rel": "author", "key": "users", "local": "authorId", "foreign": "_id",
                                "cardinality": "one"}]}}
    posts = [{"_id": f"p{i}", "title": f"post {i}", "authorId": f"u{i % 100}"} for i in range(1000)]
    users = [{"_id": f"u{i}", "name": f"user {i}"} for i in range(100)]
    return lambda: reg.merge_federated(plan, [posts, users])


# name -> (setup returning the call, calls counted)
CASES = {
    "plan_query (2 relations + agg, cached)": (plan_query_case, 200),
    "plan_query (2 relations + agg, fresh params)": (fresh_plan_case, 100),
    "dialect_translate (the same plan's command)": (translate_case, 200),
    "dialect_translate (fresh command)": (fresh_translate_case, 200),
    "plan_query_sql (the same query, postgres)": (plan_query_sql_case, 200),
    "plan_query_sql (fresh params, postgres)": (fresh_plan_query_sql_case, 100),
    "prepare_query (1000 docs, 1 fn compute)": (prepare_query_case, 5),
    "restore_rows (1000 parents x 10 children)": (restore_rows_case, 5),
    "merge_federated (1000 roots, one to-one edge)": (merge_federated_case, 10),
}


def child(name, calls):
    call = CASES[name][0]()
    call()  # the first call fills lazy state and caches; counting starts after it
    for _ in range(calls):
        call()


def instructions(name, calls):
    with tempfile.TemporaryDirectory() as tmp:
        run = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/out", sys.executable, __file__,
             "--child", name, str(calls)],
            capture_output=True, text=True, env=dict(os.environ, PYTHONHASHSEED="0"))
    found = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    if run.returncode != 0 or not found:
        raise SystemExit(f"{name}: callgrind failed\n{run.stderr[-2000:]}")
    return int(found.group(1))


def main(words):
    if shutil.which("valgrind") is None:
        print("valgrind not found: install it (Debian: apt-get install valgrind) to count instructions")
        return
    print(f"{'case':48} {'instructions per call':>22}")
    for name, (_, calls) in CASES.items():
        if words and not any(w in name for w in words):
            continue
        per_call = (instructions(name, calls) - instructions(name, 0)) / calls
        print(f"{name:48} {per_call:>22,.0f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main(sys.argv[1:])
