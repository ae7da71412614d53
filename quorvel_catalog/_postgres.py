"""PostgreSQL: schemas are namespaces."""
from __future__ import annotations

from typing import Iterable

from ._rows import CatalogRows, Connection, add_namespace, column_row, empty_rows, fetch, fk_row

_CURRENT = "SELECT current_schema()"
_TABLES = (
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_schema = %s AND table_type = 'BASE TABLE' ORDER BY table_name"
)
# data_type names arrays "ARRAY", which the type mapping reads; the key
# flags come from pg_catalog, which shows them to readers with SELECT only.
_COLUMNS = """
SELECT c.table_name, c.column_name, c.data_type, c.is_nullable = 'NO' AS is_notnull,
       EXISTS (SELECT 1 FROM pg_catalog.pg_index i
               JOIN pg_catalog.pg_class t ON t.oid = i.indrelid
               JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace
               JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = ANY (i.indkey)
               WHERE i.indisprimary AND n.nspname = c.table_schema AND t.relname = c.table_name
                 AND a.attname = c.column_name) AS is_key
FROM information_schema.columns c
WHERE c.table_schema = %s
ORDER BY c.table_name, c.ordinal_position
"""
_FKS = """
SELECT t.relname AS table_name, a.attname AS column_name, r.relname AS ref_table, ra.attname AS ref_column
FROM pg_catalog.pg_constraint k
JOIN pg_catalog.pg_class t ON t.oid = k.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace
JOIN pg_catalog.pg_class r ON r.oid = k.confrelid
JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1]
JOIN pg_catalog.pg_attribute ra ON ra.attrelid = k.confrelid AND ra.attnum = k.confkey[1]
WHERE k.contype = 'f' AND cardinality(k.conkey) = 1 AND n.nspname = %s
ORDER BY t.relname, k.conname
"""


def read_postgres(conn: Connection, namespaces: Iterable[str] | None = None) -> CatalogRows:
    """Reads the catalogue of a psycopg (or psycopg2) connection.

    `namespaces` names the schemas to read; by default the current schema.
    Tables of the current schema carry no namespace."""
    ((current,),) = fetch(conn, _CURRENT)
    if namespaces is None:
        if current is None:
            raise ValueError("the connection has no current schema: name the schemas to read")
        namespaces = [current]
    out = empty_rows()
    for ns in namespaces:
        tables = [name for (name,) in fetch(conn, _TABLES, (ns,))]
        columns = [column_row(*row) for row in fetch(conn, _COLUMNS, (ns,))]
        fks = [fk_row(*row) for row in fetch(conn, _FKS, (ns,))]
        add_namespace(out, None if ns == current else ns, tables, columns, fks)
    return out
