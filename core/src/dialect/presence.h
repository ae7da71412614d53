// The presence list: the "__present" column of every stored table names the
// fields the stored document has, as ",a,b,". Conditions test an entry, and
// writes edit the list; both write field names into SQL string literals, so
// both go through the one escaping here.
#pragma once

#include <string>
#include <string_view>

#include "dialect/backend.h"
#include "error.h"

namespace quorvel {

// The select item that returns the main table's ("t") presence list under
// its own name, for row restoration.
inline constexpr std::string_view kMainPresenceItem = "t.__present AS __present";

// Refuses a name that no literal of `backend` can carry exactly: a NUL byte,
// a backslash where the server decides how it reads, or a comma (the list's
// separator, which would make the name match two neighbouring entries).
Status check_presence_name(Backend backend, std::string_view field);

// "COALESCE({alias}.__present, ',') LIKE '%,{field},%'": the stored document
// of the row under `alias` has `field`.
Result<std::string> presence_test(Backend backend, std::string_view alias, std::string_view field);

// The string literal ',{field},': one entry of the list.
Result<std::string> presence_entry_literal(Backend backend, std::string_view field);

// The list expression `list` without, and with, the entry of `field`:
// "REPLACE({list}, ',{field},', ',')" and `list` concatenated with the entry.
Result<std::string> presence_without(Backend backend, std::string_view list, std::string_view field);
Result<std::string> presence_with(Backend backend, std::string_view list, std::string_view field);

}  // namespace quorvel
