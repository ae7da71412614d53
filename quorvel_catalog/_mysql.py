"""MySQL and MariaDB: databases are namespaces."""
from __future__ import annotations

import re
from typing import Any, Dict, Iterable, Set, Tuple

from ._rows import CatalogRows, Connection, add_namespace, column_row, empty_rows, fetch, fetch_named, fk_row

_CURRENT = "SELECT DATABASE()"
_TABLES = (
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_schema = %s AND table_type = 'BASE TABLE' ORDER BY table_name"
)
_COLUMNS = (
    "SELECT table_name, column_name, data_type, column_type, is_nullable, column_key "
    "FROM information_schema.columns WHERE table_schema = %s ORDER BY table_name, ordinal_position"
)
# Keys of one column: no other column belongs to the same constraint.
_FKS = """
SELECT k.table_name, k.column_name, k.referenced_table_name, k.referenced_column_name
FROM information_schema.key_column_usage k
WHERE k.table_schema = %s AND k.referenced_table_name IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM information_schema.key_column_usage o
                  WHERE o.constraint_schema = k.constraint_schema AND o.table_name = k.table_name
                    AND o.constraint_name = k.constraint_name AND o.ordinal_position > 1)
ORDER BY k.table_name, k.constraint_name
"""
# MariaDB's JSON is LONGTEXT with this check on the column.
_CHECKS = "SELECT * FROM information_schema.check_constraints WHERE constraint_schema = %s"
_JSON_CHECK = re.compile(r"json_valid\(`((?:[^`]|``)+)`\)")

# MySQL declares BOOLEAN as tinyint(1) and reports nothing else.
_BOOLEAN_COLUMN_TYPE = "tinyint(1)"


def read_mysql(conn: Connection, namespaces: Iterable[str] | None = None) -> CatalogRows:
    """Reads the catalogue of a PyMySQL (or other MySQL driver) connection.

    `namespaces` names the databases to read; by default the current one.
    Tables of the current database carry no namespace."""
    ((current,),) = fetch(conn, _CURRENT)
    if namespaces is None:
        if current is None:
            raise ValueError("the connection has no current database: name the databases to read")
        namespaces = [current]
    out = empty_rows()
    for ns in namespaces:
        tables = [_text(name) for (name,) in fetch(conn, _TABLES, (ns,))]
        json_columns = _json_columns(conn, ns)
        columns = [
            column_row(_text(table), _text(name), _column_type(table, name, data_type, column_type, json_columns),
                       _text(nullable) == "NO", _text(key) == "PRI")
            for table, name, data_type, column_type, nullable, key in fetch(conn, _COLUMNS, (ns,))
        ]
        fks = [fk_row(*(_text(v) for v in row)) for row in fetch(conn, _FKS, (ns,))]
        add_namespace(out, None if ns == _text(current) else ns, tables, columns, fks)
    return out


def _text(v: Any) -> Any:
    # Some server versions report catalogue names as bytes.
    return v.decode() if isinstance(v, (bytes, bytearray)) else v


def _column_type(table: Any, name: Any, data_type: Any, column_type: Any, json_columns: Set[Tuple[str, str]]) -> str:
    if (_text(table), _text(name)) in json_columns:
        return "json"
    if _text(column_type).lower() == _BOOLEAN_COLUMN_TYPE:
        return "boolean"
    return str(_text(data_type))


def _json_columns(conn: Connection, namespace: str) -> Set[Tuple[str, str]]:
    """(table, column) of MariaDB's JSON columns; MySQL's own JSON type needs
    no check and its check table has no table name."""
    names, rows = fetch_named(conn, _CHECKS, (namespace,))
    if "TABLE_NAME" not in names:
        return set()
    found: Set[Tuple[str, str]] = set()
    for row in rows:
        values: Dict[str, Any] = dict(zip(names, row))
        match = _JSON_CHECK.fullmatch(_text(values["CHECK_CLAUSE"]))
        if match:
            found.add((_text(values["TABLE_NAME"]), match.group(1).replace("``", "`")))
    return found
