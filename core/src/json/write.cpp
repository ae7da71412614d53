/*
 * Serializes a Value tree into compact JSON text, appending to a string the caller owns.
 * write_json switches on the value's kind and recurses into arrays and objects. It passes doubles
 * to write_double and strings, including object keys, to write_json_string. write_double takes the
 * shortest round-trip digits and the exponent from std::to_chars scientific output, then uses the
 * exponent to choose between a plain decimal layout and an exponent layout. quoted wraps a name in
 * quotes without escaping, while json_quoted escapes it.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace quorvel {

void write_double(double d, std::string& out) {
  if (d == 0.0) {
    out += "0.0";  // negative zero included: both are the number zero
    return;
  }
  // Scientific form gives the shortest round-trip digits and the exponent;
  // the layout is then chosen from the exponent.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as the same
  // double, e.g. 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  // Keeps only the significant digits, dropping the point: "1.2345" gives digits "12345", so n =
  // 5.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // atoi accepts the exponent's sign and leading zeros, so "+03" gives 3 and "-07" gives -7.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (negative) out.push_back('-');
  int n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 print without an exponent; 1e16 and 1.5e-7 fall outside this range and
  // take the layout at the end.
  if (exponent >= -5 && exponent <= 15) {
    // Value below 1: "0." then -exponent-1 zeros then the digits, so 1.5e-3 gives "0." + "00" +
    // "15" = 0.0015.
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      // The point falls inside the digits, after exponent+1 of them: 1.2345e+03 splits after 4
      // digits into 1234.5.
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exponent + 1));
    }
    return;
  }
  // A single digit gets no point: 1e16 prints as "1e16", while 1.5e-7 prints as "1.5e-7".
  // to_string drops the "+" and the leading zeros.
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out += std::to_string(exponent);
}

void write_json_string(std::string_view s, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of unescaped bytes
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than quote and backslash, are copied unchanged in runs. This
    // includes every byte of a multibyte UTF-8 sequence.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending run before the byte being escaped; the next run starts just after it.
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  // Flushes the final run; an empty input yields just the two quotes.
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

void write_json(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::UInt: out += std::to_string(v.as_uint()); break;
    case Kind::Int: out += std::to_string(v.as_int()); break;
    case Kind::Double: write_double(v.as_double(), out); break;
    case Kind::String: write_json_string(v.as_string(), out); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(e, out);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(k, out);
        out.push_back(':');
        write_json(e, out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string quoted(std::string_view name) {
  std::string s;
  s.reserve(name.size() + 2);
  s += '"';
  s += name;
  s += '"';
  return s;
}

std::string json_quoted(std::string_view s) {
  std::string out;
  write_json_string(s, out);
  return out;
}

}  // namespace quorvel
