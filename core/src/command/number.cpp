#include "command/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "unicode_trim.h"

namespace quorvel {

namespace {

bool is_signed_digits(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return true;  // a lone sign takes the integer path and fails there
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

double parse_integer_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return static_cast<double>(n);
}

// Decimal floating-point text as a number, "inf" and "nan" spellings
// included; anything else (hex, inner spaces) is unparsable.
double parse_float_text(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.size() < s.size() && !body.empty() && (body[0] == '+' || body[0] == '-')) return 0.0;
  if (body.empty()) return 0.0;
  double d = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (end != body.data() + body.size()) return 0.0;
  if (ec == std::errc::result_out_of_range) {
    // Valid text beyond the double range: let strtod round it to ±inf or ±0.
    d = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return 0.0;
  }
  return std::isnan(d) ? 0.0 : d;
}

double string_to_number(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.empty()) return 0.0;
  if (is_signed_digits(s)) return parse_integer_text(s);
  return parse_float_text(s);
}

}  // namespace

double to_number(const Value* value) {
  if (!value) return 0.0;
  switch (value->kind()) {
    case Kind::Bool: return value->as_bool() ? 1.0 : 0.0;
    case Kind::UInt: return static_cast<double>(value->as_uint());
    case Kind::Int: return static_cast<double>(value->as_int());
    case Kind::Double: {
      const double d = value->as_double();
      return std::isnan(d) ? 0.0 : std::trunc(d);
    }
    case Kind::String: return string_to_number(value->as_string());
    case Kind::Null:
    case Kind::Array:
    case Kind::Object: break;
  }
  return 0.0;
}

}  // namespace quorvel
