#include "pipeline/directive.h"

namespace quorvel {

const Value* directive_value(const DirectiveMap& directives, std::string_view key, const Object& params) {
  auto it = directives.find(key);
  if (it == directives.end() || it->second.empty()) return nullptr;
  const std::string& text = it->second;
  // The sigil is one character; a multi-byte first character leaves no name.
  std::string_view name = static_cast<unsigned char>(text[0]) < 0x80 ? std::string_view(text).substr(1)
                                                                      : std::string_view();
  const Value* v = params.find(name);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace quorvel
