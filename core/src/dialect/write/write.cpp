/*
 * Routes a write call to its translator through a fixed table of kind names and function pointers;
 * a kind missing from the table fails with an error that carries the kind.
 */
#include "dialect/write/write.h"

#include <array>

#include "dialect/translate.h"

namespace quorvel {

namespace {

using WriteTranslator = Status (*)(Backend, const Value&, const Target&, Translation&);

struct WriteKind {
  std::string_view kind;
  WriteTranslator translate;
};

constexpr std::array<WriteKind, 5> kWriteKinds = {{
    {"insertOne", translate_insert_one},
    {"insertMany", translate_insert_many},
    {"updateMany", translate_update_many},
    {"deleteMany", translate_delete_many},
    {"findOneAndUpdate", translate_find_one_and_update},
}};

}  // namespace

Status translate_write(const KindCall& call, Translation& out) {
  // A linear scan over five distinct names, so at most one entry matches.
  for (const WriteKind& k : kWriteKinds)
    if (k.kind == call.kind) return k.translate(call.backend, call.command, call.target, out);
  return Err("translate: 未知写命令 kind = " + std::string(call.kind));
}

}  // namespace quorvel
