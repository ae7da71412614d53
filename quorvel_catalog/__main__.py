"""Prints the schema definitions derived from a database's catalogue as JSON,
optionally with an overlay laid over them, for a user to see and edit:

    python -m quorvel_catalog sqlite app.db [--attach NAME=PATH] [--overlay overlay.json]
    python -m quorvel_catalog postgres "host=... dbname=..." [--namespace NAME] [--overlay ...]
    python -m quorvel_catalog mysql --database app [--host H] [--port P] [--user U] [--socket S] [--namespace NAME]

The overlay file holds a JSON array of schema definitions.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import os
import pathlib
import sqlite3
import sys
from typing import Any, Iterator, List, Sequence

from ._mysql import read_mysql
from ._postgres import read_postgres
from ._rows import CatalogRows
from ._sqlite import DEFAULT_NAMESPACE, read_sqlite


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        overlay = _load_overlay(args.overlay) if args.overlay else None
        rows = args.read(args)
        import quorvel_py

        reg = quorvel_py.Registry()
        defs: List[Any] = reg.schema_from_rows(rows, args.engine)
        if overlay is not None:
            defs = reg.merge_schema(defs, overlay)
    except Exception as exc:  # a bad path, a refused connection, a bad overlay: said, not traced
        parser.exit(1, f"{parser.prog}: error: {exc}\n")
    sys.stdout.write(json.dumps(defs, ensure_ascii=False, indent=2) + "\n")
    return 0


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m quorvel_catalog", description=__doc__.split("\n\n")[0])
    engines = parser.add_subparsers(dest="engine", required=True)

    sqlite = engines.add_parser("sqlite", help="an SQLite database file, opened read-only")
    sqlite.add_argument("path")
    sqlite.add_argument("--attach", action="append", default=[], metavar="NAME=PATH",
                        help="also read this database file, as namespace NAME")
    sqlite.set_defaults(read=_read_sqlite)

    postgres = engines.add_parser("postgres", help="a PostgreSQL database (needs psycopg)")
    postgres.add_argument("conninfo", help="libpq connection string or URI")
    postgres.set_defaults(read=_read_postgres)

    mysql = engines.add_parser("mysql", help="a MySQL or MariaDB database (needs PyMySQL)")
    for option in ("--host", "--user", "--socket", "--database"):
        mysql.add_argument(option)
    mysql.add_argument("--port", type=int, default=3306)
    mysql.add_argument("--password", help="default: the environment variable MYSQL_PWD")
    mysql.set_defaults(read=_read_mysql)

    for engine in (postgres, mysql):
        engine.add_argument("--namespace", action="append", metavar="NAME",
                            help="read this schema (database on MySQL) instead of the current one; repeatable")
    for engine in (sqlite, postgres, mysql):
        engine.add_argument("--overlay", metavar="FILE", help="JSON array of definitions to lay over the result")
    return parser


def _load_overlay(path: str) -> List[Any]:
    overlay = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    if not isinstance(overlay, list):
        raise ValueError(f"the overlay in {path} must be a JSON array of schema definitions")
    return overlay


def _read_sqlite(args: argparse.Namespace) -> CatalogRows:
    with contextlib.closing(_open_read_only(args.path)) as conn:
        names = [DEFAULT_NAMESPACE]
        for item in args.attach:
            name, sep, path = item.partition("=")
            if not sep or not name:
                raise ValueError(f"--attach takes NAME=PATH, not {item!r}")
            conn.execute("ATTACH DATABASE ? AS ?", (_read_only_uri(path), name))
            names.append(name)
        return read_sqlite(conn, names)


def _open_read_only(path: str) -> sqlite3.Connection:
    # Read-only also keeps a mistyped path from creating an empty database.
    return sqlite3.connect(_read_only_uri(path), uri=True)


def _read_only_uri(path: str) -> str:
    # as_uri escapes the characters that mean something in a URI ("?", "#", "%").
    return pathlib.Path(path).resolve().as_uri() + "?mode=ro"


def _read_postgres(args: argparse.Namespace) -> CatalogRows:
    import psycopg

    with psycopg.connect(args.conninfo) as conn:
        return read_postgres(conn, args.namespace)


def _read_mysql(args: argparse.Namespace) -> CatalogRows:
    # Imported by name: the driver ships no type information.
    pymysql: Any = importlib.import_module("pymysql")

    password = args.password if args.password is not None else os.environ.get("MYSQL_PWD", "")
    with contextlib.closing(pymysql.connect(host=args.host, port=args.port, user=args.user, password=password,
                                            unix_socket=args.socket, database=args.database)) as conn:
        return read_mysql(conn, args.namespace)


if __name__ == "__main__":
    sys.exit(main())
