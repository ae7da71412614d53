"""What a host does around planned writes, on any engine of the harness:
the owner probe, the archive flow of a remove, and the ordered steps of a
nested mutation with their id placeholders."""
import re

PLACEHOLDER = re.compile(r"^\{\{step\.(\d+)\._id\}\}$")


def probed(engine, reg, plan, *args, **kwargs):
    """Calls a probing planner, runs its probe when asked, and calls again
    with the outcome; returns the final plan (or raises the refusal). A
    probe outcome given by the caller is passed on as it is."""
    out = plan(*args, **kwargs)
    if "needsProbe" not in out:
        return out
    doc = engine.execute(reg, out["needsProbe"])
    return plan(*args, **kwargs, probe_found=doc is not None, probe_doc=doc)


def update(engine, reg, *args, **kwargs):
    """The updated document (or None) of a probed single update."""
    return engine.execute(reg, probed(engine, reg, reg.plan_update, *args, **kwargs)["command"])


def remove(engine, reg, model, condition, now=0, **kwargs):
    """Runs a remove with its archive flow; returns the number of documents deleted."""
    plan = probed(engine, reg, reg.plan_remove, model, condition, **kwargs)
    if plan["findCommand"] is not None:
        doomed = engine.execute(reg, plan["findCommand"])
        if doomed:
            engine.execute(reg, reg.plan_archive_docs(model, doomed, now)["command"])
    return engine.execute(reg, plan["deleteCommand"])["deleted"]


def fill_steps(value, ids):
    if isinstance(value, str):
        m = PLACEHOLDER.match(value)
        return ids[int(m.group(1))] if m else value
    if isinstance(value, list):
        return [fill_steps(v, ids) for v in value]
    if isinstance(value, dict):
        return {k: fill_steps(v, ids) for k, v in value.items()}
    return value


def written_id(result):
    return result["insertedId"] if "insertedId" in result else result["_id"]


def mutate(engine, reg, plan):
    """Runs the steps in order, each with the ids of the steps before it filled in."""
    ids = []
    for step in plan["steps"]:
        ids.append(written_id(engine.execute(reg, fill_steps(step["command"], ids))))
    return ids
