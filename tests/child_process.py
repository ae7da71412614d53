"""Runs code in a child interpreter, so that a crash fails one test instead of
ending the whole run."""
import os
import subprocess
import sys
import textwrap


def run_child(code, timeout=120):
    """The words the child printed; fails the test when the child did not exit cleanly."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         env=env, timeout=timeout)
    assert run.returncode == 0, f"child ended with {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    return run.stdout.split()


def outcome_on_small_stack(setup, call, stack_size):
    """What the statement `call` does after `setup`, run on a thread whose stack
    is `stack_size` bytes: "returned" or "RecursionError"."""
    (outcome,) = run_child(textwrap.dedent(setup) + textwrap.dedent(f"""
        import threading
        outcome = []

        def run():
            try:
                {call}
                outcome.append("returned")
            except RecursionError:
                outcome.append("RecursionError")

        threading.stack_size({stack_size})
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(*outcome)
    """))
    return outcome
