"""Catalogue readers for quorvel_py: read the tables, columns and foreign keys
of an existing SQL database through a DB-API connection, in the row shape
that ``Registry.schema_from_rows`` derives schema definitions from.

    rows = quorvel_catalog.read_sqlite(conn)
    defs = reg.merge_schema(reg.schema_from_rows(rows, "sqlite"), overlay)
    for d in defs:
        reg.register(d)

Names are passed to the catalogue queries as parameters; nothing is spliced
into their text.
"""
from ._mysql import read_mysql
from ._postgres import read_postgres
from ._rows import CatalogRows, ColumnRow, ForeignKeyRow, TableRow
from ._sqlite import read_sqlite

__all__ = ["CatalogRows", "ColumnRow", "ForeignKeyRow", "TableRow", "read_mysql", "read_postgres", "read_sqlite"]
